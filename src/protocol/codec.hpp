#pragma once
// Canonical JSON text: the one writer of every body this client sends.
//
// The text is compact and fully determined by the value: no whitespace, object
// members in the value's own (insertion) order, integers in plain decimal, other
// numbers as ECMAScript's Number::toString writes them, and only the escapes that
// JSON requires (quotation mark, reverse solidus, control bytes). Non-ASCII text,
// U+2028 and U+2029 included, is copied as its UTF-8 bytes.
//
//   json_stringify({"a": 1, "b": [true, null, "x"]}) == R"({"a":1,"b":[true,null,"x"]})"

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tarnwick::protocol {

// The canonical text of `value`. Cannot fail.
std::string json_stringify(const boost::json::value& value);

// Appends the canonical text of `value` to `out`.
void write_json(const boost::json::value& value, std::string& out);

// ECMAScript Number::toString(x) for radix 10: the shortest digits that read back
// as `x`, laid out as plain digits, a decimal fraction, "0.000ddd" or "d.ddde+n".
// NaN gives "NaN", the infinities "Infinity" and "-Infinity", both zeros "0".
std::string ecma_number(double x);

// Room the buffer form of ecma_number needs: the longest text is 24 bytes
// ("-1.2345678901234567e-308"); the rest is the slack its layout moves write into.
inline constexpr std::size_t kEcmaNumberCapacity = 64;

// As ecma_number, written into `out` without allocating; returns the end of the text.
char* ecma_number(double x, char (&out)[kEcmaNumberCapacity]);

// Appends `text` as a JSON string literal, quotation marks included. Runs of bytes
// that need no escape are appended as one block.
void push_quoted(std::string_view text, std::string& out);

}  // namespace tarnwick::protocol
