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

// What reading the hand-off file at a path found.
struct HandoffFile {
  // The file's bytes; nullopt when there is no usable file there.
  std::optional<std::string> text;
  // Why a file that stands there is not used, when a check of its owner or mode (or
  // its folder's) refused it: fit for a log line (it names no token and no path).
  // Empty when the file is used, or simply missing or unreadable.
  std::string refused;
  // The file is used, but users other than its owner may read it (and its token).
  bool readable_by_others = false;
};

// The hand-off file at `path`, checked as ssh checks the files it trusts, on the
// descriptors opened, so that nothing swapped in after a check slips past:
// - its folder is this user's (the effective uid's) or root's, and writable by no
//   group and no one else (a shared folder, sticky or not, lets others put a file
//   there first); the folder's own path may lead through symbolic links;
// - the file is no symbolic link, is a regular file of this user, not writable by
//   group or others, at most kMaxHandoffBytes long, also when it grows past that
//   while being read.
// Anything else is no usable file; a FIFO, socket, device or directory there, also.
// It never waits for a writer, never reads more than kMaxHandoffBytes + 1 bytes and
// never holds more than that; an empty file reads as "".
HandoffFile open_handoff_file(const std::string& path);

// open_handoff_file(path).text.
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
