#pragma once
// The hand-off file the main application writes: where its local service listens
// and the bearer token to present. Pure functions of the file's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/expected.hpp"

namespace tarnwick::finder {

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
