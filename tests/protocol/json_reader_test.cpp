#include "protocol/json_reader.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/detail/json_reader.hpp"

namespace tarnwick::protocol {
namespace json_reader_test {

namespace json = boost::json;

// The canonical text of what was read, or "error: " and the message.
std::string outcome(const Expected<json::value, std::string>& read) {
  return read ? json_stringify(*read) : "error: " + read.error();
}

struct Case {
  std::string_view text;
  std::string_view expected;  // canonical text, or the start of "error: ..."
};

void expect_outcome(const Case& c, const Expected<json::value, std::string>& read) {
  std::string const got = outcome(read);
  if (c.expected.starts_with("error")) {
    EXPECT_TRUE(got.starts_with(c.expected)) << "text: " << c.text << "\ngot: " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "text: " << c.text;
  }
}

// ---------------------------------------------------------------------------------
// Grammar, whitespace, trailing text, UTF-8, escapes

const Case kGrammarCases[] = {
    {R"({"b":1,"a":[true,false,null,"x"]})", R"({"b":1,"a":[true,false,null,"x"]})"},
    {" \t\r\n{ \"a\" : [ 1 , 2 ] } \t\r\n", R"({"a":[1,2]})"},
    {"\"\"", "\"\""},
    {"{}", "{}"},
    {"[]", "[]"},
    {R"("a\"\\\/\b\f\n\r\tz")", R"("a\"\\/\b\f\n\r\tz")"},
    {R"("\u00e9\u2028\ud83d\ude00")", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
    {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    {"\"\xef\xbf\xbf\"", "\"\xef\xbf\xbf\""},
    // Nothing but whitespace may follow the value.
    {"1 x", "error: extra data"},
    {"{} {}", "error: extra data"},
    {"[1]]", "error: extra data"},
    {"\"a\"\"b\"", "error: extra data"},
    {"1\f", "error"},
    {std::string_view("1\0", 2), "error"},
    {"\xef\xbb\xbf{}", "error"},  // a byte order mark is not whitespace
    // Not JSON.
    {"", "error: incomplete"},
    {"   ", "error: incomplete"},
    {"{", "error: incomplete"},
    {"[1,]", "error: syntax error"},
    {R"({"a":1,})", "error: syntax error"},
    {"// c\n1", "error: syntax error"},
    {"/* c */ 1", "error: syntax error"},
    {"NaN", "error: syntax error"},
    {"Infinity", "error: syntax error"},
    {"-Infinity", "error: syntax error"},
    {"01", "error"},
    {"1.", "error"},
    {".5", "error"},
    {"+1", "error"},
    {"0x10", "error"},
    {"'a'", "error"},
    {"{a:1}", "error"},
    {R"("\x")", "error"},
    {R"("\u12")", "error"},
    {"\"a\x01\"", "error"},  // raw control character in a string
    {"\"a\nb\"", "error"},
    {"tru", "error"},
    {"nul", "error"},
    // Invalid UTF-8, in strings and in keys.
    {"\"\xff\"", "error"},
    {"\"\x80\"", "error"},
    {"\"\xc0\xaf\"", "error"},          // overlong "/"
    {"\"\xe0\x80\xaf\"", "error"},      // overlong, three bytes
    {"\"\xed\xa0\x80\"", "error"},      // a surrogate encoded in UTF-8
    {"\"\xf4\x90\x80\x80\"", "error"},  // above U+10FFFF
    {"\"\xe2\x82\"", "error"},          // truncated sequence
    {"\"\xe2\x82", "error"},
    {"{\"\xff\":1}", "error"},
    {"\xff", "error"},
};

TEST(ReadJson, GrammarWhitespaceTrailingTextAndUtf8) {
  for (const Case& c : kGrammarCases) {
    expect_outcome(c, read_json(c.text, Duplicates::Reject));
    expect_outcome(c, read_json(c.text, Duplicates::KeepLast));
  }
}

// Read into a storage of the caller's, the value is all allocated from it, and the
// same as one read into the default storage.
TEST(ReadJson, AllocatesFromTheStorageGiven) {
  for (const Case& c : kGrammarCases) {
    json::monotonic_resource arena;
    auto read = read_json(c.text, Duplicates::KeepLast, &arena);
    expect_outcome(c, read);
    if (read) {
      EXPECT_EQ(read->storage().get(), &arena) << c.text;
    }
  }
  std::string_view const text = R"({"a":[{"b":"a string longer than any kept inline"}],"c":1.5})";
  auto shared = read_json(text, Duplicates::Reject, message_storage(text.size()));
  ASSERT_TRUE(shared) << shared.error();
  json::value const inner = std::move(shared->at("a"));  // outlives the value it came from
  shared = Unexpected{std::string("gone")};
  EXPECT_EQ(json_stringify(inner), R"([{"b":"a string longer than any kept inline"}])");
}

TEST(ReadJson, KeepsObjectMembersInTextOrder) {
  auto read = read_json(R"({"z":1,"a":2,"m":{"y":3,"b":4}})", Duplicates::KeepLast);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json_stringify(*read), R"({"z":1,"a":2,"m":{"y":3,"b":4}})");
}

// ---------------------------------------------------------------------------------
// Numbers

struct NumberCase {
  std::string_view text;
  json::kind kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

const NumberCase kNumberCases[] = {
    {"0", json::kind::int64, 0},
    {"-0", json::kind::int64, 0},
    {"7", json::kind::int64, 7},
    {"-1", json::kind::int64, -1},
    {"9223372036854775807", json::kind::int64, std::numeric_limits<std::int64_t>::max()},
    {"-9223372036854775808", json::kind::int64, std::numeric_limits<std::int64_t>::min()},
    {"9223372036854775808", json::kind::uint64, 0, 9223372036854775808ULL},
    {"18446744073709551615", json::kind::uint64, 0, std::numeric_limits<std::uint64_t>::max()},
    {"18446744073709551616", json::kind::double_, 0, 0, 18446744073709551616.0},
    {"-9223372036854775809", json::kind::double_, 0, 0, -9223372036854775808.0},
    {"123456789012345678901234567890", json::kind::double_, 0, 0, 1.2345678901234568e+29},
    {"7.0", json::kind::double_, 0, 0, 7.0},
    {"1e2", json::kind::double_, 0, 0, 100.0},
    {"1E+2", json::kind::double_, 0, 0, 100.0},
    {"-0.0", json::kind::double_, 0, 0, -0.0},
    {"0.1", json::kind::double_, 0, 0, 0.1},
    {"9007199254740993.0", json::kind::double_, 0, 0, 9007199254740992.0},
    {"2.2250738585072014e-308", json::kind::double_, 0, 0, 2.2250738585072014e-308},
    {"5e-324", json::kind::double_, 0, 0, 5e-324},
    {"2.4703282292062328e-324", json::kind::double_, 0, 0, 5e-324},  // just above half the smallest
    {"2.4703282292062327e-324", json::kind::double_, 0, 0, 0.0},     // just below: underflow to 0
    {"-1e-400", json::kind::double_, 0, 0, -0.0},
    // Both found by fuzzing: the JSON library's own conversion gives NaN, and 2 units off.
    {"0e461", json::kind::double_, 0, 0, 0.0},
    {"92203.80368512233708", json::kind::double_, 0, 0, 92203.80368512234},
    {"-0.0e99999", json::kind::double_, 0, 0, -0.0},
    {"1.7976931348623157e308", json::kind::double_, 0, 0, 1.7976931348623157e308},
    {"1.7976931348623159e308", json::kind::double_, 0, 0, kInf},  // past the midpoint to 2^1024
    {"1e400", json::kind::double_, 0, 0, kInf},
    {"-1e400", json::kind::double_, 0, 0, -kInf},
    {"0.000001e400", json::kind::double_, 0, 0, kInf},
    {"1000000e-400", json::kind::double_, 0, 0, 0.0},
    // Exponents beyond 32 bits: the value is as plain as that of 1e400.
    {"0e99999999999999999999", json::kind::double_, 0, 0, 0.0},
    {"1e99999999999999999999", json::kind::double_, 0, 0, kInf},
    {"-1e-99999999999999999999", json::kind::double_, 0, 0, -0.0},
    {"-1.5E+99999999999999999999999999999999999999", json::kind::double_, 0, 0, -kInf},
    {"1e2147483648", json::kind::double_, 0, 0, kInf},
    {"1e-2147483649", json::kind::double_, 0, 0, 0.0},
    {"123456789012345678901234567890e-99999999999999999999", json::kind::double_, 0, 0, 0.0},
    // Leading zeros of an exponent are no magnitude.
    {"1E+0000000000000000000000005", json::kind::double_, 0, 0, 100000.0},
    {"2.5e-00000000000000000000000000000000000001", json::kind::double_, 0, 0, 0.25},
    {"7e000000000000000000000000000000000000000", json::kind::double_, 0, 0, 7.0},
};

TEST(ReadJson, NumbersKeepIntegersAndConvertTheRestExactly) {
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.text);
    auto read = read_json(c.text, Duplicates::Reject);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->kind(), c.kind);
    switch (c.kind) {
      case json::kind::int64: EXPECT_EQ(read->get_int64(), c.i); break;
      case json::kind::uint64: EXPECT_EQ(read->get_uint64(), c.u); break;
      default:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(c.d))
            << read->get_double() << " vs " << c.d;
    }
  }
}

// Long exponents are read wherever they stand, and only numbers' exponents: text in
// strings and keys that looks like one is never touched.
TEST(ReadJson, LongExponentsAmongOtherValues) {
  const Case cases[] = {
      {"[1E+0000000000000000000000005]", "[100000]"},
      {R"(["1e99999999999999999999",1e99999999999999999999])", R"(["1e99999999999999999999",NaN])"},
      {R"({"1e99999999999999999999":0e99999999999999999999})", R"({"1e99999999999999999999":0})"},
      {R"(["a\"1e99999999999999999999",2.0e99999999999999999999,{"k\\":-0E-99999999999999999999}])",
       R"(["a\"1e99999999999999999999",NaN,{"k\\":0}])"},
      {R"(["\\",1e99999999999999999999,"\u0031e99999999999999999999"])", R"(["\\",NaN,"1e99999999999999999999"])"},
      {"[1e99999999999999999999,true,false,0.5E-00000000001]", "[NaN,true,false,0.05]"},
      // Still JSON as before otherwise.
      {"[1e99999999999999999999,]", "error: syntax error"},
      {"1e99999999999999999999 x", "error: extra data"},
      {"1e99999999999999999999e5", "error"},
      {"e99999999999999999999", "error"},
      {R"("1e99999999999999999999)", "error"},
  };
  for (const Case& c : cases) {
    expect_outcome(c, read_json(c.text, Duplicates::Reject));
    expect_outcome(c, read_json(c.text, Duplicates::KeepLast));
  }
  // Repeated keys are still found in a text read again for its exponents.
  expect_outcome({R"({"a":1e99999999999999999999,"a":2})", R"(error: duplicate key "a")"},
                 read_json(R"({"a":1e99999999999999999999,"a":2})", Duplicates::Reject));
}

TEST(ReadJson, LongNumbersBeyondTheDoubleRange) {
  // Hundreds of digits, so that only the digits' position tells overflow from underflow.
  std::string const tiny = "0." + std::string(400, '0') + "1";
  std::string const huge = "1" + std::string(400, '0') + ".5";
  std::string const tiny_digits = "-0." + std::string(400, '0') + std::string(400, '7') + "e10";
  for (const auto& [text, expected] : {std::pair{tiny, 0.0}, {huge, kInf}, {tiny_digits, -0.0}}) {
    auto read = read_json(text, Duplicates::Reject);
    ASSERT_TRUE(read && read->is_double()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// Every shortest-form double reads back bit for bit (the JSON library's own conversion
// is one unit in the last place off for many of them).
void expect_round_trip(double x) {
  std::string const text = ecma_number(x);
  auto read = read_json(text, Duplicates::Reject);
  ASSERT_TRUE(read) << text << ": " << read.error();
  if (read->is_double()) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(x)) << text;
  } else {
    // Integral doubles within 64 bits are written as integers; -0 is written as "0".
    ASSERT_EQ(read->to_number<double>(), x) << text;
  }
}

TEST(ReadJson, ShortestFormDoublesOfRandomBitPatternsReadBackExactly) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200'000; ++i) {
    double const x = std::bit_cast<double>(random());
    if (!std::isfinite(x)) continue;
    expect_round_trip(x);
  }
}

TEST(ReadJson, ShortestFormDoublesOfEverydayMagnitudesReadBackExactly) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 200'000; ++i) {
    expect_round_trip(unit(random) * std::pow(10.0, exponent(random)));
  }
}

// ---------------------------------------------------------------------------------
// Duplicate keys

struct DuplicateCase {
  std::string_view text;
  std::string_view reject;     // outcome with Duplicates::Reject
  std::string_view keep_last;  // outcome with Duplicates::KeepLast
};

std::string many_keys(bool repeat_first) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += repeat_first ? "\"k0\":\"last\"}" : "\"k100\":100}";
  return text;
}

TEST(ReadJson, DuplicateKeysRejectedOrLastKept) {
  const DuplicateCase cases[] = {
      {R"({"a":1,"a":2})", R"(error: duplicate key "a")", R"({"a":2})"},
      // The last value takes the first one's place.
      {R"({"a":1,"b":2,"a":3})", R"(error: duplicate key "a")", R"({"a":3,"b":2})"},
      {R"({"x":{"a":1,"a":2}})", R"(error: duplicate key "a")", R"({"x":{"a":2}})"},
      {R"([{"a":1},{"a":1,"a":[]}])", R"(error: duplicate key "a")", R"([{"a":1},{"a":[]}])"},
      // An escaped key is the same key as its plain spelling.
      {R"({"ab":1,"\u0061b":2})", R"(error: duplicate key "ab")", R"({"ab":2})"},
      {R"({"a\nb":1,"a\u000ab":2})", "error: duplicate key \"a\nb\"", R"({"a\nb":2})"},
      {R"({"":1,"":2})", R"(error: duplicate key "")", R"({"":2})"},
      // Keys of different objects never clash.
      {R"({"a":{"a":1},"b":{"a":1}})", R"({"a":{"a":1},"b":{"a":1}})", R"({"a":{"a":1},"b":{"a":1}})"},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {R"({"a":1,"b":{"c":1},"c":2})", R"({"a":1,"b":{"c":1},"c":2})", R"({"a":1,"b":{"c":1},"c":2})"},
      {R"({"a":1,"A":2,"a ":3})", R"({"a":1,"A":2,"a ":3})", R"({"a":1,"A":2,"a ":3})"},
  };
  for (const DuplicateCase& c : cases) {
    expect_outcome({c.text, c.reject}, read_json(c.text, Duplicates::Reject));
    expect_outcome({c.text, c.keep_last}, read_json(c.text, Duplicates::KeepLast));
  }
}

TEST(ReadJson, DuplicateKeysFoundInLargeObjects) {
  EXPECT_EQ(outcome(read_json(many_keys(true), Duplicates::Reject)), R"(error: duplicate key "k0")");
  auto kept = read_json(many_keys(true), Duplicates::KeepLast);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as_object().size(), 100u);
  EXPECT_EQ(kept->as_object().at("k0"), "last");
  EXPECT_TRUE(read_json(many_keys(false), Duplicates::Reject));
}

TEST(ReadJsonMessage, RepeatedKeysFailOnlyInTheMessagesOwnRecords) {
  const NestedRecord records[] = {{0, "error"}, {1, "recovery"}};
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"(error: duplicate key "a")"},
      {R"({"error":{"code":"x","code":"y"}})", R"(error: duplicate key "code")"},
      {R"({"error":{"recovery":{"next":[],"next":[]}}})", R"(error: duplicate key "next")"},
      {R"({"error":null,"error":{}})", R"(error: duplicate key "error")"},
      // Free-form values inside keep the last of a repeated key.
      {R"({"result":{"a":1,"a":2}})", R"({"result":{"a":2}})"},
      {R"({"error":{"details":{"a":1,"a":2}}})", R"({"error":{"details":{"a":2}}})"},
      {R"({"error":{"recovery":{"candidates":[{"a":1,"a":2}]}}})",
       R"({"error":{"recovery":{"candidates":[{"a":2}]}}})"},
      {R"({"error":[{"a":1,"a":2}]})", R"({"error":[{"a":2}]})"},
      // "recovery" is a record only inside "error".
      {R"({"recovery":{"a":1,"a":2}})", R"({"recovery":{"a":2}})"},
      {R"({"result":{"error":{"a":1,"a":2}}})", R"({"result":{"error":{"a":2}}})"},
      {R"({"error":{"error":{"a":1,"a":2}}})", R"({"error":{"error":{"a":2}}})"},
  };
  for (const Case& c : cases) expect_outcome(c, read_json_message(c.text, records));
}

// ---------------------------------------------------------------------------------
// Depth

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ReadJson, NestingIsBoundedByMaxDepth) {
  EXPECT_TRUE(read_json(nested_arrays(kMaxJsonDepth), Duplicates::Reject));
  EXPECT_TRUE(read_json(nested_objects(kMaxJsonDepth), Duplicates::Reject));
  // The offset is that of the opening bracket one level too deep.
  EXPECT_EQ(outcome(read_json(nested_arrays(kMaxJsonDepth + 1), Duplicates::Reject)),
            "error: too deep at byte " + std::to_string(kMaxJsonDepth));
  EXPECT_EQ(outcome(read_json(nested_objects(kMaxJsonDepth + 1), Duplicates::KeepLast)),
            "error: too deep at byte " + std::to_string(kMaxJsonDepth * 5));  // {"a": per level
  // Far too deep fails the same way instead of exhausting the stack.
  EXPECT_FALSE(read_json(nested_arrays(1'000'000), Duplicates::KeepLast));
}

// ---------------------------------------------------------------------------------
// A fault of the text says at which byte of it the reader stopped, and invalid UTF-8
// is named as such, where its sequence starts: the same whichever way the text is split.
TEST(ReadJson, ErrorsNameTheByteWhereTheTextGoesWrong) {
  const Case cases[] = {
      {"[1,]", "error: syntax error at byte 3"},
      {R"({"a":1,})", "error: syntax error at byte 7"},
      {"NaN", "error: syntax error at byte 0"},
      {"[1,2", "error: incomplete JSON at byte 4"},
      {"1 x", "error: extra data at byte 2"},
      {"[1]  ]", "error: extra data at byte 5"},
      {"\"\xff\"", "error: invalid UTF-8 at byte 1"},
      {"[\"ok\",\"\xc3\xa9\xc0\xaf\"]", "error: invalid UTF-8 at byte 9"},  // after a valid "é"
      {"{\"\xed\xa0\x80\":1}", "error: invalid UTF-8 at byte 2"},           // a surrogate, in a key
      {"[\"\xf4\x90\x80\x80\"]", "error: invalid UTF-8 at byte 2"},         // above U+10FFFF
      {"\"\xe2\x82", "error: invalid UTF-8 at byte 1"},                     // cut short at the end
      {"[1,\xff]", "error: invalid UTF-8 at byte 3"},                       // outside a string
      {"[\"\xc3\xa9\"] \xff", "error: invalid UTF-8 at byte 7"},            // after the value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json(c.text, Duplicates::Reject)), c.expected) << "text: " << c.text;
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      const std::string_view pieces[] = {c.text.substr(0, i), c.text.substr(i)};
      EXPECT_EQ(outcome(detail::read_json_pieces(pieces, Duplicates::KeepLast)), c.expected)
          << "text: " << c.text << " split at " << i;
    }
  }
}

// Text delivered in pieces: strings, keys and numbers then arrive in parts.

TEST(ReadJsonPieces, EverySplitGivesTheSameValueAsTheWholeText) {
  const std::string_view texts[] = {
      R"({"alpha":"one\ntwo","b\u00e9ta":[1.5e-7,-0.0,123456789012345678901234567890,18446744073709551615]})",
      "[0.30000000000000004,-9223372036854775808,\"\xf0\x9f\x98\x80\",{\"k\\\"ey\":true}]",
      R"({"a":1,"b":2,"a":3})",
      "  2.2250738585072014e-308  ",
      "1e400",
      R"([0e99999999999999999999,"e99999999999",1E+0000000000000000000000005,-1e-99999999999999999999])",
      "1e99999999999999999999",
  };
  for (std::string_view text : texts) {
    std::string const whole = outcome(read_json(text, Duplicates::KeepLast));
    ASSERT_FALSE(whole.starts_with("error")) << text << ": " << whole;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); j += 3) {
        const std::string_view pieces[] = {text.substr(0, i), text.substr(i, j - i), text.substr(j)};
        ASSERT_EQ(outcome(detail::read_json_pieces(pieces, Duplicates::KeepLast)), whole)
            << text << " split at " << i << " and " << j;
      }
    }
  }
}

TEST(ReadJsonPieces, RepeatedKeysSplitAcrossPiecesAreStillFound) {
  std::string_view const text = R"({"long key \u00e9":1,"long key )"
                                "\xc3\xa9"
                                R"(":2})";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const std::string_view pieces[] = {text.substr(0, i), text.substr(i)};
    EXPECT_EQ(outcome(detail::read_json_pieces(pieces, Duplicates::Reject)),
              "error: duplicate key \"long key \xc3\xa9\"")
        << "split at " << i;
  }
}

TEST(ReadJsonPieces, TrailingTextInALaterPieceFails) {
  const std::string_view pieces[] = {"[1]", " ", "x"};
  EXPECT_EQ(outcome(detail::read_json_pieces(pieces, Duplicates::KeepLast)), "error: extra data at byte 4");
  const std::string_view number[] = {"1", "2", " "};
  EXPECT_EQ(outcome(detail::read_json_pieces(number, Duplicates::KeepLast)), "12");
}

}  // namespace json_reader_test
}  // namespace tarnwick::protocol
