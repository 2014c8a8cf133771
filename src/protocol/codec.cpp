#include "protocol/codec.hpp"

#include <algorithm>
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

// The longest number text is 24 bytes; the layout moves below write up to 40 bytes past
// its first digit.
constexpr std::size_t kNumberBufferSize = kEcmaNumberCapacity;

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

#if defined(__GNUC__)
typedef unsigned char Block __attribute__((vector_size(16)));

// Whether any byte of `bytes` needs an escape: a control byte, a quotation mark or a
// reverse solidus. GCC and Clang compile this to a few SIMD instructions on x86-64
// and arm64 alike.
inline bool needs_escape(Block bytes) {
  const auto flags = (bytes == '"') | (bytes == '\\') | (bytes < 0x20);
  std::uint64_t halves[2];
  std::memcpy(halves, &flags, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Copies the bytes of `data` up to the first that needs an escape to `out`, which has
// room for `size` + 16 bytes, and returns how many that is (`size` when none does).
// Clean text moves 16 bytes at a time, each block tested as it is copied, its last
// few bytes through an overlapping block; bytes past the returned count may be
// written too. Texts under 16 bytes go byte by byte.
inline std::size_t copy_clean(const char* data, std::size_t size, char* out) {
  std::size_t i = 0;
  if (size >= 16) {
    Block block;
    for (; i + 16 <= size; i += 16) {
      std::memcpy(&block, data + i, sizeof block);
      std::memcpy(out + i, &block, sizeof block);
      if (needs_escape(block)) break;
    }
    if (i == size) return size;
    if (i + 16 > size) {
      std::memcpy(&block, data + size - 16, sizeof block);
      std::memcpy(out + size - 16, &block, sizeof block);
      if (!needs_escape(block)) return size;
    }
    // The block from `i` on holds the escape; its bytes before it are copied already.
    while (kEscape[static_cast<unsigned char>(data[i])] == 0) ++i;
    return i;
  }
  for (; i < size && kEscape[static_cast<unsigned char>(data[i])] == 0; ++i) out[i] = data[i];
  return i;
}
#else
inline std::size_t copy_clean(const char* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i < size && kEscape[static_cast<unsigned char>(data[i])] == 0; ++i) out[i] = data[i];
  return i;
}
#endif

// Writes the ECMAScript text of a finite double into `buf` (kNumberBufferSize bytes) and
// returns the end; the bytes past it are scratch.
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

// About the length of the text of `value`: exact for strings without escapes, an
// upper bound for numbers. Sizing the string once for it spares the regrowths (each a
// copy of all the text so far) of a body of tens of kilobytes.
std::size_t estimated_size(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return 4;
    case boost::json::kind::bool_: return 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return 20;
    case boost::json::kind::double_: return 24;
    case boost::json::kind::string: return value.get_string().size() + 2;
    case boost::json::kind::array: {
      // Strings inline: an array of hundreds of paths is the common large body.
      std::size_t size = 2;
      for (const auto& element : value.get_array()) {
        const boost::json::string* text = element.if_string();
        size += (text != nullptr ? text->size() + 2 : estimated_size(element)) + 1;
      }
      return size;
    }
    case boost::json::kind::object: {
      std::size_t size = 2;
      for (const auto& member : value.get_object()) size += member.key().size() + 4 + estimated_size(member.value());
      return size;
    }
  }
  return 0;
}

// Appends to a std::string through a raw cursor: the string is grown ahead of the
// writes and cut to the text once at the end, so that a value costs no capacity check
// per character. Every byte of the string is initialised (resize zero-fills), so the
// number layout may read and write its scratch bytes in place.
class Writer {
 public:
  // A greedy writer takes the whole capacity (and doubles it) whenever it needs room:
  // for a whole value. Otherwise it grows the string by what each write needs, which
  // keeps a short text appended to a long string from touching all its spare capacity.
  Writer(std::string& out, bool greedy) : out_(out), used_(out.size()), greedy_(greedy) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { out_.resize(used_); }

  // Room for `n` more bytes at the cursor.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void advance_to(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  template <class Integer>
  void integer(Integer value) {
    char* const at = room(kNumberBufferSize);
    advance_to(std::to_chars(at, at + kNumberBufferSize, value).ptr);
  }

  void number(double x) {
    // A double that is not finite stands for a number beyond the float range; such a
    // number is written as NaN, never as Infinity.
    if (!std::isfinite(x)) return put("NaN");
    advance_to(format_finite(x, room(kNumberBufferSize)));
  }

  void quoted(std::string_view text);
  void value(const boost::json::value& value);

 private:
  void grow(std::size_t n) {
    std::size_t size = used_ + n;
    if (greedy_) size = std::max(size, size <= out_.capacity() ? out_.capacity() : 2 * out_.capacity());
    out_.resize(size);
  }

  std::string& out_;
  std::size_t used_;
  bool greedy_;
};

void Writer::quoted(std::string_view text) {
  const char* data = text.data();
  std::size_t size = text.size();
  // Room for the text as it is, its quotation marks and the copy's overrun of up to a
  // block; each escape asks for more.
  char* p = room(size + 2 + 16);
  *p++ = '"';
  for (;;) {
    const std::size_t run = copy_clean(data, size, p);
    p += run;
    if (run == size) break;
    const auto byte = static_cast<unsigned char>(data[run]);
    data += run + 1;
    size -= run + 1;
    advance_to(p);
    p = room(6 + size + 1 + 16);
    const char escape = kEscape[byte];
    *p++ = '\\';
    if (escape == 'u') {
      const char sequence[5] = {'u', '0', '0', kLowerHex[byte >> 4], kLowerHex[byte & 0xF]};
      std::memcpy(p, sequence, sizeof sequence);
      p += sizeof sequence;
    } else {
      *p++ = escape;
    }
  }
  *p++ = '"';
  advance_to(p);
}

void Writer::value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return put("null");
    case boost::json::kind::bool_: return put(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64: return integer(value.get_int64());
    case boost::json::kind::uint64: return integer(value.get_uint64());
    case boost::json::kind::double_: return number(value.get_double());
    case boost::json::kind::string: return quoted(value.get_string());
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      put('[');
      bool first = true;
      for (const auto& element : array) {
        if (!first) put(',');
        first = false;
        if (const boost::json::string* text = element.if_string()) {
          quoted(*text);
        } else {
          this->value(element);
        }
      }
      return put(']');
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      put('{');
      bool first = true;
      for (const auto& member : object) {
        if (!first) put(',');
        first = false;
        quoted(member.key());
        put(':');
        this->value(member.value());
      }
      return put('}');
    }
  }
}

}  // namespace

std::string json_stringify(const boost::json::value& value) {
  std::string out;
  write_json(value, out);
  return out;
}

void write_json(const boost::json::value& value, std::string& out) {
  Writer writer(out, true);
  writer.room(estimated_size(value));
  writer.value(value);
}

std::string ecma_number(double x) {
  char buf[kNumberBufferSize];
  return std::string(buf, ecma_number(x, buf));
}

char* ecma_number(double x, char (&out)[kEcmaNumberCapacity]) { return format_number(x, out); }

void push_quoted(std::string_view text, std::string& out) { Writer(out, false).quoted(text); }

}  // namespace tarnwick::protocol
