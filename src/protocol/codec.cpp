#include "protocol/codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace tarnwick::protocol {
namespace {

// Room for the longest number text: "-0.00000" and 17 digits (25 bytes), or "-", 17 digits,
// ".", "e-" and three exponent digits (24 bytes).
constexpr std::size_t kNumberBufferSize = 32;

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

// Writes the ECMAScript text of a finite double into `buf` and returns the end. std::to_chars in scientific form without a precision gives the
// shortest digits that read back as `x` (nearest on ties), which is exactly the digit
// string Number::toString asks for; only the layout differs.
char* format_finite(double x, char* buf) {
  if (x == 0) {  // both zeros
    *buf = '0';
    return buf + 1;
  }
  char* out = buf;
  if (x < 0) {
    *out++ = '-';
    x = -x;
  }
  // Scientific text is d[.ddd]e±XX; collect the digits and the exponent.
  char sci[kNumberBufferSize];
  const auto result = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* const sci_end = result.ptr;
  char digits[20];
  int k = 0;
  const char* p = sci;
  digits[k++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[k++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p != sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  const int n = exponent + 1;  // position of the decimal point relative to the digits

  if (k <= n && n <= 21) {
    // Integral: the digits, then zeros up to the decimal point.
    for (int i = 0; i < k; ++i) *out++ = digits[i];
    for (int i = k; i < n; ++i) *out++ = '0';
  } else if (0 < n && n <= 21) {
    for (int i = 0; i < n; ++i) *out++ = digits[i];
    *out++ = '.';
    for (int i = n; i < k; ++i) *out++ = digits[i];
  } else if (-6 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = n; i < 0; ++i) *out++ = '0';
    for (int i = 0; i < k; ++i) *out++ = digits[i];
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      for (int i = 1; i < k; ++i) *out++ = digits[i];
    }
    *out++ = 'e';
    const int e = n - 1;
    *out++ = e < 0 ? '-' : '+';
    out = std::to_chars(out, buf + kNumberBufferSize, e < 0 ? -e : e).ptr;
  }
  return out;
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
  char buf[kNumberBufferSize];
  out.append(buf, format_finite(x, buf));
}

}  // namespace

std::string json_stringify(const boost::json::value& value) {
  std::string out;
  write_json(value, out);
  return out;
}

void write_json(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      append_integer(value.get_int64(), out);
      return;
    case boost::json::kind::uint64:
      append_integer(value.get_uint64(), out);
      return;
    case boost::json::kind::double_:
      append_double(value.get_double(), out);
      return;
    case boost::json::kind::string:
      push_quoted(value.get_string(), out);
      return;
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
  char buf[kNumberBufferSize];
  return std::string(buf, format_number(x, buf));
}

void push_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char escape = kEscape[static_cast<unsigned char>(data[i])];
    if (escape == 0) continue;
    out.append(data + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(data[i]);
      const char sequence[6] = {'\\', 'u', '0', '0', kLowerHex[byte >> 4], kLowerHex[byte & 0xF]};
      out.append(sequence, sizeof sequence);
    } else {
      const char sequence[2] = {'\\', escape};
      out.append(sequence, sizeof sequence);
    }
  }
  out.append(data + run_start, size - run_start);
  out.push_back('"');
}

}  // namespace tarnwick::protocol
