// The command line, fault texts, tokens and the hand-off file.

#include "core/options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/handoff.hpp"

namespace tarnwick::devservice {
namespace options_test {

// Runs argument lists through parse_options, fault texts through parse_fault and back, and tokens
// through their comparison, then writes hand-off files into a temporary directory made anew for
// each test. The span built here borrows the braced list's array, which outlives the call.
Expected<Options, std::string> parse(std::initializer_list<std::string_view> args) {
  return parse_options(std::span<const std::string_view>(args.begin(), args.size()));
}

TEST(Options, ReadsEveryOptionInBothForms) {
  // In "--vault=b=/v=b" the first "=" ends the option name, the next ends the vault name, and the
  // last belongs to the path "/v=b".
  auto options = parse({"--port", "8123", "--vault", "a=/va", "--vault=b=/v=b", "--state=s.json", "--handoff", "h.json",
                        "--token", "abc", "--fault", "delay=250", "--log", "--remove-handoff-on-exit"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->port, 8123);
  EXPECT_EQ(options->vaults, (std::vector<VaultSpec>{{"a", "/va"}, {"b", "/v=b"}}));
  EXPECT_EQ(options->state_file, "s.json");
  EXPECT_EQ(options->handoff, "h.json");
  EXPECT_EQ(options->token, "abc");
  EXPECT_EQ(options->fault, (Fault{Fault::Kind::Delay, std::chrono::milliseconds(250)}));
  EXPECT_TRUE(options->log);
  EXPECT_TRUE(options->remove_handoff_on_exit);
  EXPECT_FALSE(options->help);

  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 0);
  EXPECT_FALSE(defaults->token);
  EXPECT_EQ(defaults->fault.kind, Fault::Kind::None);
}

TEST(Options, RefusesWhatItCannotUse) {
  // 65536 is one past the largest 16-bit port. "--log=yes" gives a value to an option that takes
  // none.
  const std::vector<std::vector<std::string_view>> bad{
      {"--port"},         {"--port", "65536"}, {"--port", "-1"},         {"--port", "12x"},       {"--vault", "a"},
      {"--vault", "=/v"}, {"--vault", "a="},   {"--token", "has space"}, {"--token", ""},         {"--fault", "slow"},
      {"--log=yes"},      {"--verbose"},       {"--token", "é"},         {"--fault", "delay=-5"},
  };
  for (const auto& args : bad) {
    // Some rows hold a single argument, so the second is read only after the size check.
    EXPECT_FALSE(parse_options(args)) << args.front() << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST(Faults, TextsReadBackAsTheyAreWritten) {
  // 3600000 is the longest delay accepted, and 3600001 is refused below. "delay=0" must read back
  // as itself and not as "none".
  for (const char* text : {"none", "delay=0", "delay=3600000", "never-answer", "close-mid-body", "status-500",
                           "huge-content-length", "close-without-tcp-close", "refuse-streams"}) {
    auto fault = parse_fault(text);
    ASSERT_TRUE(fault) << text;
    EXPECT_EQ(to_text(*fault), text);
  }
  for (const char* text : {"", "delay", "delay=", "delay=1.5", "delay=3600001", "delay= 5", "Status-500", "status-501",
                           "huge-content-length=1", "close-without-tcp"}) {
    EXPECT_FALSE(parse_fault(text)) << text;
  }
}

TEST(Tokens, CompareWholeTokensOnly) {
  struct Case {
    const char* presented;
    const char* expected;
    bool equal;
  };
  // The shorter and longer tokens share the prefix "abc" or "ab", so comparing only the common
  // length would wrongly match them. Two empty tokens are equal here, but --token refuses an empty
  // value.
  const Case cases[] = {
      {"abc", "abc", true}, {"abd", "abc", false}, {"ab", "abc", false},  {"abcd", "abc", false},
      {"", "abc", false},   {"", "", true},        {"ABC", "abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_equal(c.presented, c.expected), c.equal) << c.presented;
  EXPECT_TRUE(is_usable_token("0123abc-_.~!"));
  EXPECT_FALSE(is_usable_token("a\tb"));
}

TEST(Tokens, RandomHexIsFreshLowerCaseHex) {
  auto first = random_hex(32);
  auto second = random_hex(32);
  ASSERT_TRUE(first && second);
  // The argument counts bytes and each byte gives two digits, so 32 bytes make 64 characters.
  EXPECT_EQ(first->size(), 64U);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  // getentropy fills at most 256 bytes a call, so 300 need a second one.
  EXPECT_EQ(random_hex(300)->size(), 600U);  // beyond one getentropy call
}

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the path has to sit in a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-handoff-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(HandoffTest, WritesTheFileForItsOwnerOnlyAndReplacesAnOldOne) {
  // The old file is longer than the new text and has mode 0644, so a leftover tail or a kept mode
  // would show in the checks below.
  const std::string path = (dir_ / "handoff.json").string();
  { std::ofstream(path) << "old contents that are longer than the new ones will be, by far"; }
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(write_handoff(path, 4321, "tok"));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"baseUrl":"http://127.0.0.1:4321","protocolVersion":1,"token":"tok"})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(HandoffTest, ReportsAMissingDirectory) {
  // The parent directory does not exist, so the write must fail rather than create it, and the
  // error must contain "missing", a part of the path.
  auto written = write_handoff((dir_ / "missing" / "handoff.json").string(), 1, "tok");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("missing"), std::string::npos);
}

}  // namespace options_test
}  // namespace tarnwick::devservice
