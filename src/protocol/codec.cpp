#include "protocol/codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace tarnwick::protocol {
namespace {

// Room for the longest number text, "-0.00000" and 17 digits (25 bytes), and for the
// fixed-size moves that lay it out (up to 40 bytes).
constexpr std::size_t kNumberBufferSize = 64;

// Escape class of each byte: 0 copies as is, 'u' takes the six-character \u00XX form,
// anything else is the letter written after the reverse solidus.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kLowerHex[] = "0123456789abcdef";

// Whether any of the 16 bytes at `p` needs an escape: a control byte, a quotation mark
// or a reverse solidus. GCC and Clang compile the vector form to a few SIMD
// instructions on x86-64 and arm64 alike.
inline bool block_needs_escape(const char* p) {
#if defined(__GNUC__)
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  Bytes bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  const auto flags = (bytes == '"') | (bytes == '\\') | (bytes < 0x20);
  std::uint64_t halves[2];
  std::memcpy(halves, &flags, sizeof halves);
  return (halves[0] | halves[1]) != 0;
#else
  bool any = false;
  for (int i = 0; i < 16; ++i) any |= kEscape[static_cast<unsigned char>(p[i])] != 0;
  return any;
#endif
}

// Index of the first byte of `data` that needs an escape, or `size`. Clean text is
// skipped 16 bytes at a time, its last few bytes through an overlapping block; only the
// block that holds an escape is looked at byte by byte, and texts under 16 bytes are.
inline std::size_t first_escape(const char* data, std::size_t size) {
  std::size_t i = 0;
  if (size >= 16) {
    while (i + 16 <= size && !block_needs_escape(data + i)) i += 16;
    if (i + 16 > size && (i == size || !block_needs_escape(data + size - 16))) return size;
  }
  while (i < size && kEscape[static_cast<unsigned char>(data[i])] == 0) ++i;
  return i;
}

// Writes the ECMAScript text of a finite double into `buf` (kNumberBufferSize bytes, all
// initialised) and returns the end.
// std::to_chars in scientific form without a precision gives the shortest digits that
// read back as `x` (the nearest on ties), which is exactly the digit string that
// Number::toString asks for; only the layout differs, and it is fixed up in place:
// "d.ddde+XX" keeps its digits, loses the exponent's leading zero, or becomes plain
// digits, a decimal fraction or "0.000ddd".
char* format_finite(double x, char* buf) {
  if (x == 0) {  // both zeros
    *buf = '0';
    return buf + 1;
  }
  char* const end = std::to_chars(buf, buf + kNumberBufferSize, x, std::chars_format::scientific).ptr;
  char* const first = buf + (x < 0 ? 1 : 0);  // first digit, after any minus sign

  // The exponent has two digits, or three when the character before them is its sign
  // rather than a digit or the 'e'. Worked out without branches: the exponent's length
  // and sign vary from number to number and would be mispredicted.
  const int three = end[-4] < '0' ? 1 : 0;
  const int magnitude = (end[-1] - '0') + 10 * (end[-2] - '0') + three * 100 * (end[-3] - '0');
  char* const sign = end - 3 - three;
  const int exponent = *sign == '-' ? -magnitude : magnitude;
  // Digits: first[0], then first[2] .. up to the 'e' when there are more.
  const int span = static_cast<int>(sign - 1 - first);  // 1 for one digit, else digits + 1
  const int k = span - (span > 1 ? 1 : 0);
  const int n = exponent + 1;  // the decimal point sits after n digits

  if (n > 21 || n <= -6) {
    // Exponent form as it stands, but with no leading zero in the exponent ("e+05").
    const int leading_zero = sign[1] == '0' ? 1 : 0;
    sign[1] = sign[1 + leading_zero];
    return end - leading_zero;
  }

  // The plain layouts move the digits with fixed-size copies into the buffer's slack
  // (whatever lands past the returned end is not part of the text), so that nothing
  // loops or branches on the digit count.
  char digits[32];  // d1, d2, ... (the digits after the first), then the exponent and slack
  std::memcpy(digits, first + 2, sizeof digits);
  if (n >= k) {  // integral: the digits, then zeros up to the point
    std::memcpy(first + 1, digits, 16);
    std::memset(first + k, '0', 21);
    return first + n;
  }
  if (n > 0) {  // the point after n digits
    std::memcpy(first + 1, digits, 16);
    first[n] = '.';
    std::memcpy(first + n + 1, digits + n - 1, 16);
    return first + k + 1;
  }
  // "0.", -n zeros (at most five), then the digits.
  const int zeros = -n;
  const char d0 = first[0];
  std::memcpy(first, "0.00000", 7);
  first[2 + zeros] = d0;
  std::memcpy(first + 3 + zeros, digits, 16);
  return first + 2 + zeros + k;
}

// Any double, the non-finite ones by their ECMAScript names.
char* format_number(double x, char* buf) {
  std::string_view special;
  if (std::isnan(x)) {
    special = "NaN";
  } else if (std::isinf(x)) {
    special = x < 0 ? "-Infinity" : "Infinity";
  } else {
    return format_finite(x, buf);
  }
  for (char c : special) *buf++ = c;
  return buf;
}

template <class Integer>
void append_integer(Integer value, std::string& out) {
  char buf[kNumberBufferSize];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_double(double x, std::string& out) {
  // A double that is not finite stands for a number beyond the float range; such a
  // number is written as NaN, never as Infinity.
  if (!std::isfinite(x)) {
    out.append("NaN");
    return;
  }
  char buf[kNumberBufferSize] = {};
  out.append(buf, format_finite(x, buf));
}

}  // namespace

std::string json_stringify(const boost::json::value& value) {
  std::string out;
  // Bodies run from about a hundred bytes to tens of kilobytes; starting here skips the
  // smallest regrowths.
  out.reserve(256);
  write_json(value, out);
  return out;
}

void write_json(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: append_integer(value.get_int64(), out); return;
    case boost::json::kind::uint64: append_integer(value.get_uint64(), out); return;
    case boost::json::kind::double_: append_double(value.get_double(), out); return;
    case boost::json::kind::string: push_quoted(value.get_string(), out); return;
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& element : array) {
        if (!first) out.push_back(',');
        first = false;
        write_json(element, out);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& member : object) {
        if (!first) out.push_back(',');
        first = false;
        push_quoted(member.key(), out);
        out.push_back(':');
        write_json(member.value(), out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string ecma_number(double x) {
  char buf[kNumberBufferSize] = {};
  return std::string(buf, format_number(x, buf));
}

void push_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* data = text.data();
  std::size_t size = text.size();
  for (;;) {
    const std::size_t run = first_escape(data, size);
    out.append(data, run);
    if (run == size) break;
    const auto byte = static_cast<unsigned char>(data[run]);
    const char escape = kEscape[byte];
    if (escape == 'u') {
      const char sequence[6] = {'\\', 'u', '0', '0', kLowerHex[byte >> 4], kLowerHex[byte & 0xF]};
      out.append(sequence, sizeof sequence);
    } else {
      const char sequence[2] = {'\\', escape};
      out.append(sequence, sizeof sequence);
    }
    data += run + 1;
    size -= run + 1;
  }
  out.push_back('"');
}

}  // namespace tarnwick::protocol
