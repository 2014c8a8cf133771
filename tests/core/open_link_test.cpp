// The open URL is where a Finder path crosses into the application's URL handler:
// whatever bytes the path holds must come out of the query value unchanged.

#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/menu.hpp"

namespace tarnwick::finder {
namespace open_link_test {

// How the receiving side reads the URL: scheme, action, the one "path" parameter,
// percent-decoded. Nullopt for anything else.
struct OpenLink {
  // The text between the scheme and the "?", such as "open-file".
  std::string action;
  std::string path;
};

// Deliberately strict: a structural character left unescaped in the path makes the whole link fail
// instead of giving a shortened path.
std::optional<OpenLink> parse_open_link(std::string_view url) {
  constexpr std::string_view kScheme = "tarnwick://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto query = url.find('?');
  // A raw "#" would start a fragment and cut the path short, so one anywhere rejects the link.
  if (query == std::string_view::npos || url.find('#') != std::string_view::npos) return std::nullopt;
  OpenLink link{std::string(url.substr(0, query)), {}};
  std::string_view rest = url.substr(query + 1);
  // A raw "&" would begin a second parameter; an escaped one, %26, passes and is decoded below.
  if (!rest.starts_with("path=") || rest.find('&') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(5);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Other characters are taken as they are. A "+" stays a plus and is not read as a space.
    if (rest[i] != '%') {
      link.path += rest[i];
      continue;
    }
    // An escape needs two more characters. In "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so the link is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const std::string hex(rest.substr(i + 1, 2));
    if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    // Two hex digits give at most 255, so each escape becomes exactly one byte, whether or not the
    // bytes form valid UTF-8.
    link.path += static_cast<char>(std::stoi(hex, nullptr, 16));
    // Skips the two digits; the loop itself steps past the "%".
    i += 2;
  }
  return link;
}

// Nothing but unreserved characters, "/" and well-formed upper-case escapes: no
// byte that a URL parser could take for structure or whitespace.
bool only_safe_characters(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return false;
      // Lower-case digits are refused: %2F passes and %2f does not.
      for (const char h : encoded.substr(i + 1, 2)) {
        if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
      }
      i += 2;
      continue;
    }
    if (std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/").find(c) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Tries each byte as a path of its own, so bytes from 0x80 up show that encoding works on single
// bytes and not on whole characters.
TEST(OpenLink, EncodesEveryByteValue) {
  constexpr std::string_view kKept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";
  int kept = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    std::string expected = byte;
    // The view's length leaves out the literal's closing zero, so byte 0 is not found and is
    // expected as %00.
    if (kKept.find(static_cast<char>(b)) == std::string_view::npos) {
      // Room for "%", two digits and the closing zero.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", b);
      expected = escape;
    } else {
      ++kept;
    }
    EXPECT_EQ(encode_open_path(byte), expected) << "byte " << b;
    const auto link = parse_open_link(open_link_url("open-file", byte));
    ASSERT_TRUE(link.has_value()) << "byte " << b;
    EXPECT_EQ(link->path, byte) << "byte " << b;
  }
  // 52 letters, 10 digits, four marks and the slash.
  EXPECT_EQ(kept, 67);
}

// The expected encoding is written out by hand, so an error shared by the encoder and the parser
// cannot hide. The path is a std::string because one case holds a zero byte.
struct HostileCase {
  const char* name;
  std::string path;
  std::string encoded;
};

class OpenLinkPaths : public ::testing::TestWithParam<HostileCase> {};

TEST_P(OpenLinkPaths, ReachTheApplicationAsExactlyThatPath) {
  const HostileCase& c = GetParam();
  EXPECT_EQ(encode_open_path(c.path), c.encoded);
  for (const std::string_view action : {kOpenFileAction, kOpenFolderAction}) {
    const std::string url = open_link_url(action, c.path);
    // Comparing the whole URL also shows that nothing is added after the path.
    EXPECT_EQ(url, "tarnwick://" + std::string(action) + "?path=" + c.encoded);
    const auto link = parse_open_link(url);
    ASSERT_TRUE(link.has_value()) << url;
    EXPECT_EQ(link->action, action);
    EXPECT_EQ(link->path, c.path) << url;
  }
}

// An escape already in the path is treated as plain text: "%41" becomes "%2541" and comes back as
// "%41", not as "A". The two accented cases keep their different bytes, as encoding must not
// normalise. The zero-byte case passes its length, 5, because a bare literal would end at the
// zero.
INSTANTIATE_TEST_SUITE_P(
    Hostile, OpenLinkPaths,
    ::testing::Values(HostileCase{"Plain", "/Users/me/Notes/a-b_c.d~e.md", "/Users/me/Notes/a-b_c.d~e.md"},
                      HostileCase{"Spaces", "/Users/me/My Notes/a b.md", "/Users/me/My%20Notes/a%20b.md"},
                      HostileCase{"QueryAndFragment", "/v/q?x=1#frag&y=2", "/v/q%3Fx%3D1%23frag%26y%3D2"},
                      HostileCase{"PercentAndPlus", "/v/100%+1%41", "/v/100%25%2B1%2541"},
                      HostileCase{"LineBreaks", "/v/a\nb\r\tc", "/v/a%0Ab%0D%09c"},
                      HostileCase{"Nul", std::string("/v/\0x", 5), "/v/%00x"},
                      HostileCase{"AccentedPrecomposed", "/v/caf\xC3\xA9.md", "/v/caf%C3%A9.md"},
                      HostileCase{"AccentedDecomposed", "/v/cafe\xCC\x81.md", "/v/cafe%CC%81.md"},
                      HostileCase{"Emoji", "/v/\xF0\x9F\x98\x80", "/v/%F0%9F%98%80"},
                      HostileCase{"InvalidUtf8", "/v/\xFF\xC0", "/v/%FF%C0"},
                      HostileCase{"Punctuation", "/v/;,:@!$'()*=[]", "/v/%3B%2C%3A%40%21%24%27%28%29%2A%3D%5B%5D"},
                      HostileCase{"QuotesAndBrackets", "/v/\"<>\\^`{|}", "/v/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      HostileCase{"Del", "/v/\x7F", "/v/%7F"}, HostileCase{"SlashesKept", "//a//b/", "//a//b/"},
                      HostileCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(OpenLink, RandomPathsRoundTripThroughSafeCharactersOnly) {
  // The fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string path;
    for (int n = length(random); n > 0; --n) path += static_cast<char>(byte(random));
    const std::string url = open_link_url(kOpenFileAction, path);
    // The first "=" is the one after "path", as the action holds none. This check is needed beside
    // the round trip: the parser passes a raw space through unchanged, so decoding alone would not
    // notice it.
    ASSERT_TRUE(only_safe_characters(url.substr(url.find('=') + 1))) << url;
    const auto link = parse_open_link(url);
    ASSERT_TRUE(link.has_value()) << url;
    ASSERT_EQ(link->path, path) << url;
  }
}

}  // namespace open_link_test
}  // namespace tarnwick::finder
