#pragma once
// The hand-off file the main application writes: where its local service listens
// and the bearer token to present. Reading the file (bounded, never blocking), then
// pure functions of its text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/expected.hpp"

namespace tarnwick::finder {

// The largest hand-off file that is read. The file holds a URL, a protocol version
// and a token, a few hundred bytes; anything far larger is not the application's
// file, and must not cost memory or time on every attempt to set up a session.
inline constexpr std::size_t kMaxHandoffBytes = 64 * 1024;

// The bytes of the hand-off file at `path`, or nullopt when there is no usable
// file there: missing, unreadable, not a regular file (a FIFO, socket, device or
// directory, also behind a symbolic link) or longer than kMaxHandoffBytes, also
// when it grows past that while being read. Symbolic links to a regular file are
// followed. It never waits for a writer, never reads more than kMaxHandoffBytes + 1
// bytes and never holds more than that; an empty file reads as "".
std::optional<std::string> read_handoff_file(const std::string& path);

// The hand-off file: one JSON object.
//
// Strictness: the whole text is one JSON value followed only by whitespace; a key
// given twice (at any depth) fails; keys other than the three below are skipped
// whatever their value; each of the three is required, "baseUrl" and "token" as
// strings, "protocolVersion" as a JSON integer 0..4294967295 (no fraction, no
// exponent). A failure is a message saying what was wrong.
struct Handoff {
  std::string base_url;
  std::uint32_t protocol_version = 0;
  std::string token;

  static Expected<Handoff, std::string> read(std::string_view text);
};

// The port named by a hand-off "baseUrl": exactly "http://127.0.0.1:" (byte for
// byte), then an optional single "+", one or more ASCII digits (leading zeros
// allowed) worth at most 65535, and nothing after. Anything else gives nullopt.
//
//   handoff_port("http://127.0.0.1:+0080") == 80
//   handoff_port("http://127.0.0.1:80/")   == nullopt
std::optional<std::uint16_t> handoff_port(std::string_view base_url);

}  // namespace tarnwick::finder
