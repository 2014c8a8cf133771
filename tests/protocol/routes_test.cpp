/*
 * Checks encode_component three ways: a table of hand-written cases, each byte value from 0 to
 * 255, and the reference vectors of uri.txt. The byte test restates the rule in is_unreserved and
 * builds its own escapes, so its expected text does not come from the encoder. The vectors hold
 * their inputs as hex, which is turned back into bytes before encoding.
 */
#include "protocol/routes.hpp"

#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "vector_file.hpp"

namespace tarnwick::protocol {
namespace routes_test {

using testing::bytes_from_hex;
using testing::read_vectors;

struct EncodeCase {
  const char* name;
  // A std::string, not a C string, so that the NUL case really holds one byte.
  std::string text;
  std::string expected;
};

const EncodeCase kEncodeCases[] = {
    {"empty", "", ""},
    {"letters digits and the nine marks", "azAZ09!'()*-._~", "azAZ09!'()*-._~"},
    {"space slash plus equals", "a b/c+d=e", "a%20b%2Fc%2Bd%3De"},
    {"query delimiters", "?&#", "%3F%26%23"},
    {"two-byte character", "\u00e9", "%C3%A9"},
    {"four-byte character", "\U0001F600", "%F0%9F%98%80"},
    {"line feed keeps its leading zero", "\n", "%0A"},
    {"NUL", std::string(1, '\0'), "%00"},
    {"encoded text is encoded again", "a%20b", "a%2520b"},
    {"identifier", "finder-0190f3a2-5c1e-7000-8000-3b9d0c41e7a5", "finder-0190f3a2-5c1e-7000-8000-3b9d0c41e7a5"},
    {"worked example", "a b/\u00e9", "a%20b%2F%C3%A9"},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name as the parameter.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeComponentTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeComponentTest, Encodes) {
  EXPECT_EQ(encode_component(GetParam().text), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeComponentTest, ::testing::ValuesIn(kEncodeCases));

bool is_unreserved(unsigned byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         std::string_view("!'()*-._~").find(static_cast<char>(byte)) != std::string_view::npos;
}

TEST(EncodeComponent, EveryByteValue) {
  int kept = 0;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    // Room for "%", two digits and the terminator: byte 10 gives "%0A".
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", byte);
    const std::string expected = is_unreserved(byte) ? text : std::string(escape);
    EXPECT_EQ(encode_component(text), expected) << "byte " << byte;
    // Between letters, the byte must leave its neighbours alone: a space gives "x%20y".
    EXPECT_EQ(encode_component("x" + text + "y"), "x" + expected + "y") << "byte " << byte;
    kept += is_unreserved(byte);
  }
  // Guards is_unreserved itself: 71 bytes stay as they are, the other 185 are escaped.
  EXPECT_EQ(kept, 26 + 26 + 10 + 9);
}

TEST(EncodeComponent, MatchesTheEngineOnReferenceVectors) {
  const auto vectors = read_vectors("uri.txt");
  // A missing file reads as no vectors, and the loop below would then pass without checking
  // anything.
  ASSERT_GE(vectors.size(), 1000u) << "missing " << testing::vector_path("uri.txt");
  int failures = 0;
  for (const auto& v : vectors) {
    const std::string encoded = encode_component(bytes_from_hex(v.hex));
    if (encoded != v.expected) {
      ADD_FAILURE() << "line " << v.line_number << " input " << v.hex << ": got " << encoded << ", expected "
                    << v.expected;
      if (++failures == 20) return;
    }
  }
}

}  // namespace routes_test
}  // namespace tarnwick::protocol
