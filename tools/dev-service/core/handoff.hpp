#pragma once
// The hand-off file that tells clients where the service listens and which bearer
// token to present, and the token itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/expected.hpp"

namespace tarnwick::devservice {

// `bytes` bytes from the system's secure random source, as lower-case hexadecimal.
Expected<std::string, std::string> random_hex(std::size_t bytes);

// Whether `presented` equals `expected`, in time that depends only on the lengths, so
// the reply time gives away nothing about how much of a guessed token was right.
bool tokens_equal(std::string_view presented, std::string_view expected) noexcept;

// {"baseUrl":"http://127.0.0.1:PORT","protocolVersion":1,"token":"…"}, canonical text.
std::string handoff_text(std::uint16_t port, std::string_view token);

// Writes handoff_text to `path` so that no reader ever sees a partial file: the text
// goes to a temporary file beside it, created with mode 0600 (only the owner may read
// the token), which is then renamed over `path`. The directory must exist.
Expected<void, std::string> write_handoff(const std::string& path, std::uint16_t port, std::string_view token);

}  // namespace tarnwick::devservice
