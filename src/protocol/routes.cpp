/*
 * Percent-encodes text in one pass, looking up each byte in a table built at compile time: marked
 * bytes are copied, others become three-character escapes.
 */
#include "protocol/routes.hpp"

#include <array>
#include <cstddef>

namespace tarnwick::protocol {
namespace {

// The bytes that encodeURIComponent leaves alone: ASCII letters, digits and nine marks.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!'()*-._~")) table[c] = true;
  return table;
}();

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be signed, and a byte above 0x7F would then be a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (kUnreserved[byte]) {
      out.push_back(c);
    } else {
      // "/" is 0x2F: its high half gives 2, its low half F, hence "%2F".
      const char escape[3] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  return out;
}

}  // namespace tarnwick::protocol
