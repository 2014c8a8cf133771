#include "protocol/codec.hpp"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "vector_file.hpp"

namespace tarnwick::protocol {
namespace codec_test {

namespace json = boost::json;
using testing::bytes_from_hex;
using testing::read_vectors;

// The double that the reader makes of a number's text when it is not a 64-bit integer:
// the nearest one, or an infinity beyond the range.
double double_from_text(const char* text) { return std::strtod(text, nullptr); }

json::value object_ab() {
  json::object object;
  object["a"] = 1;
  object["b"] = json::array{true, nullptr, "x"};
  return object;
}

json::value object_ba() {
  json::object object;
  object["b"] = json::array{true, nullptr, "x"};
  object["a"] = 1;
  return object;
}

json::value object_with_key(std::string key) {
  json::object object;
  object[key] = 1;
  return object;
}

struct StringifyCase {
  const char* name;
  json::value value;
  std::string expected;
};

const StringifyCase kStringifyCases[] = {
    {"null", nullptr, "null"},
    {"true", true, "true"},
    {"false", false, "false"},
    {"empty object", json::object{}, "{}"},
    {"empty array", json::array{}, "[]"},
    {"empty string", "", R"("")"},
    {"members a then b", object_ab(), R"({"a":1,"b":[true,null,"x"]})"},
    {"members b then a", object_ba(), R"({"b":[true,null,"x"],"a":1})"},
    {"nested containers", json::array{json::array{}, json::object{}, json::array{object_ab()}},
     R"([[],{},[{"a":1,"b":[true,null,"x"]}]])"},
    {"escapes", "a\n\t\x01\"", R"("a\n\t\u0001\"")"},
    {"solidus is not escaped", "a/b", R"("a/b")"},
    {"key with a control byte", object_with_key("k\x1f\\"), R"({"k\u001f\\":1})"},
    {"DEL and non-ASCII copied", "\x7f\u00e9\u2028\u2029\U0001F600", "\"\x7f\u00e9\u2028\u2029\U0001F600\""},
    {"0.1", 0.1, "0.1"},
    {"1.5", 1.5, "1.5"},
    {"float 2.0", 2.0, "2"},
    {"float 3.0 like integer 3", 3.0, "3"},
    {"integer 3", 3, "3"},
    {"1e20", 1e20, "100000000000000000000"},
    {"1e21", 1e21, "1e+21"},
    {"0.000001", 0.000001, "0.000001"},
    {"1e-7", 1e-7, "1e-7"},
    {"123e-20", 123e-20, "1.23e-18"},
    {"-0.0", -0.0, "0"},
    {"text -0 reads as integer 0", std::int64_t{0}, "0"},
    {"smallest positive", 5e-324, "5e-324"},
    {"largest finite", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"lowest finite", std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
    {"text 1e400 overflows", double_from_text("1e400"), "NaN"},
    {"text -1e400 overflows", double_from_text("-1e400"), "NaN"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {"text 1E2", double_from_text("1E2"), "100"},
    {"text 1.50", double_from_text("1.50"), "1.5"},
    {"integer 2^53+1 exact", std::int64_t{9007199254740993}, "9007199254740993"},
    {"text 9007199254740993.0", double_from_text("9007199254740993.0"), "9007199254740992"},
    {"integer beyond 64 bits", double_from_text("123456789012345678901234567890"), "1.2345678901234568e+29"},
    {"int64 -1", std::int64_t{-1}, "-1"},
    {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    {"uint64 2^63", std::uint64_t{1} << 63, "9223372036854775808"},
    {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    {"uint64 small", std::uint64_t{5}, "5"},
};

void PrintTo(const StringifyCase& c, std::ostream* os) { *os << c.name; }

class StringifyTest : public ::testing::TestWithParam<StringifyCase> {};

TEST_P(StringifyTest, WritesCanonicalText) { EXPECT_EQ(json_stringify(GetParam().value), GetParam().expected); }

TEST_P(StringifyTest, WriteJsonAppendsToWhatIsThere) {
  std::string out = "prefix";
  write_json(GetParam().value, out);
  EXPECT_EQ(out, "prefix" + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringifyTest, ::testing::ValuesIn(kStringifyCases), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) {
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
});

TEST(Stringify, SameMembersInOtherOrderGiveOtherText) {
  EXPECT_NE(json_stringify(object_ab()), json_stringify(object_ba()));
}

// The text of the buffer form of ecma_number, written over a buffer full of stale bytes.
std::string ecma_number_in_buffer(double x) {
  char buf[kEcmaNumberCapacity];
  std::memset(buf, '7', sizeof buf);
  return std::string(buf, ecma_number(x, buf));
}

// A value of tens of kilobytes, with no double: the library's own serializer writes
// such a value exactly as json_stringify must, escapes included.
json::value large_value_without_doubles() {
  json::array rows;
  for (int i = 0; i < 2000; ++i) {
    json::object row;
    row["path"] =
        "/Vault/Caf\u00e9 \"" + std::to_string(i) + "\"\n" + std::string(static_cast<std::size_t>(i % 40), 'x');
    row["n"] = i % 3 == 0 ? json::value(-i) : json::value(static_cast<std::uint64_t>(i) << 40);
    row["flags"] = json::array{i % 2 == 0, nullptr, std::string(1, static_cast<char>(i % 32))};
    rows.push_back(std::move(row));
  }
  return rows;
}

// The writer grows its string many times over one value, from empty, from text that
// is there, and within spare capacity reserved ahead.
TEST(Stringify, LargeValueAcrossManyRegrowths) {
  const json::value value = large_value_without_doubles();
  const std::string expected = json::serialize(value);
  ASSERT_GT(expected.size(), 100000u);
  EXPECT_EQ(json_stringify(value), expected);

  std::string appended = "prefix";
  write_json(value, appended);
  EXPECT_EQ(appended, "prefix" + expected);

  std::string reserved = "prefix";
  reserved.reserve(3 * expected.size());
  write_json(value, reserved);
  write_json(value, reserved);
  EXPECT_EQ(reserved, "prefix" + expected + expected);
}

TEST(EcmaNumber, NamesTheNonFiniteValuesAndZeros) {
  const std::pair<double, const char*> cases[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                                  {std::numeric_limits<double>::infinity(), "Infinity"},
                                                  {-std::numeric_limits<double>::infinity(), "-Infinity"},
                                                  {0.0, "0"},
                                                  {-0.0, "0"}};
  for (const auto& [x, expected] : cases) {
    EXPECT_EQ(ecma_number(x), expected);
    EXPECT_EQ(ecma_number_in_buffer(x), expected);
  }
}

// Every double of the vector file against the engine's String(x); the JSON writer
// agrees for finite values and writes NaN for the others.
TEST(EcmaNumber, MatchesTheEngineOnReferenceVectors) {
  const auto vectors = read_vectors("numbers.txt");
  ASSERT_GE(vectors.size(), 10000u) << "missing " << testing::vector_path("numbers.txt");
  int failures = 0;
  for (const auto& v : vectors) {
    const auto bits = std::strtoull(v.hex.c_str(), nullptr, 16);
    const double x = std::bit_cast<double>(static_cast<std::uint64_t>(bits));
    const std::string number = ecma_number(x);
    const std::string in_buffer = ecma_number_in_buffer(x);
    const std::string written = json_stringify(x);
    const std::string expected_written = std::isfinite(x) ? v.expected : "NaN";
    if (number != v.expected || in_buffer != v.expected || written != expected_written) {
      ADD_FAILURE() << "line " << v.line_number << " bits " << v.hex << ": ecma_number " << number << ", in a buffer "
                    << in_buffer << ", written " << written << ", expected " << v.expected;
      if (++failures == 20) return;
    }
  }
}

// What push_quoted must make of one byte: the named escapes, \u00XX for the other
// control bytes, the byte itself otherwise.
std::string quoted_byte(unsigned byte) {
  switch (byte) {
    case 0x22: return R"("\"")";
    case 0x5C: return R"("\\")";
    case 0x08: return R"("\b")";
    case 0x09: return R"("\t")";
    case 0x0A: return R"("\n")";
    case 0x0C: return R"("\f")";
    case 0x0D: return R"("\r")";
    default: break;
  }
  if (byte < 0x20) {
    char escape[16];
    std::snprintf(escape, sizeof escape, "\"\\u%04x\"", byte);
    return escape;
  }
  return std::string("\"") + static_cast<char>(byte) + "\"";
}

TEST(PushQuoted, EveryByteAloneAndBetweenRuns) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string alone;
    push_quoted(text, alone);
    EXPECT_EQ(alone, quoted_byte(byte)) << "byte " << byte;

    const std::string inner = quoted_byte(byte).substr(1, quoted_byte(byte).size() - 2);
    std::string between = "x";
    push_quoted("ab" + text + text + "cd", between);
    EXPECT_EQ(between, "x\"ab" + inner + inner + "cd\"") << "byte " << byte;
  }
}

// Every byte value at every position of texts up to 40 bytes long, among fillers that
// need no escape (ASCII and the bytes of multi-byte characters), so that a text is
// looked at in every alignment, whole words and tail alike.
TEST(PushQuoted, EveryByteAtEveryPosition) {
  for (const char filler : {'a', '\xc3', '\x7f'}) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t position = 0; position < length; ++position) {
        for (unsigned byte = 0; byte < 256; ++byte) {
          std::string text(length, filler);
          text[position] = static_cast<char>(byte);
          const std::string quoted = quoted_byte(byte);
          const std::string expected = "\"" + std::string(position, filler) + quoted.substr(1, quoted.size() - 2) +
                                       std::string(length - position - 1, filler) + "\"";
          std::string out;
          push_quoted(text, out);
          ASSERT_EQ(out, expected) << "length " << length << " position " << position << " byte " << byte;
        }
      }
    }
  }
}

// Two bytes of interest at every pair of positions: an escape right above another, or
// above a byte that borrows in word arithmetic, is still found in its place.
TEST(PushQuoted, PairsOfBytesAtEveryPosition) {
  const unsigned char bytes[] = {0x00, 0x01, 0x1f, 0x20, 0x21, '"', '\\', 0x5b, 0x7f, 0x80, 0xa0, 0xff};
  constexpr std::size_t kLength = 24;
  for (std::size_t p = 0; p < kLength; ++p) {
    for (std::size_t q = p + 1; q < kLength; ++q) {
      for (const unsigned char first : bytes) {
        for (const unsigned char second : bytes) {
          std::string text(kLength, 'x');
          text[p] = static_cast<char>(first);
          text[q] = static_cast<char>(second);
          std::string expected = "\"";
          for (const char c : text) {
            const std::string quoted = quoted_byte(static_cast<unsigned char>(c));
            expected += quoted.substr(1, quoted.size() - 2);
          }
          expected += '"';
          std::string out;
          push_quoted(text, out);
          ASSERT_EQ(out, expected) << "positions " << p << ", " << q << " bytes " << +first << ", " << +second;
        }
      }
    }
  }
}

TEST(PushQuoted, ControlBytesUseLowerCaseHex) {
  std::string out;
  push_quoted("\x01\x0b\x1f\x1a", out);
  EXPECT_EQ(out, R"("\u0001\u000b\u001f\u001a")");
}

// Strings of every kind against the engine's JSON.stringify, as a value and as a key.
TEST(PushQuoted, MatchesTheEngineOnReferenceVectors) {
  const auto vectors = read_vectors("strings.txt");
  ASSERT_GE(vectors.size(), 1000u) << "missing " << testing::vector_path("strings.txt");
  int failures = 0;
  for (const auto& v : vectors) {
    const std::string text = bytes_from_hex(v.hex);
    std::string quoted;
    push_quoted(text, quoted);
    const std::string as_value = json_stringify(json::string(text));
    const std::string as_key = json_stringify(object_with_key(text));
    if (quoted != v.expected || as_value != v.expected || as_key != "{" + v.expected + ":1}") {
      ADD_FAILURE() << "line " << v.line_number << " input " << v.hex << ": got " << quoted << ", expected "
                    << v.expected;
      if (++failures == 20) return;
    }
  }
}

}  // namespace codec_test
}  // namespace tarnwick::protocol
