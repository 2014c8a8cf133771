/*
 * Decodes sample results of three file manager queries and compares the outcome with expected
 * text, then compares the queries themselves with their exact JSON. A row of a table goes through
 * `expect_decodes`, which parses the text, moves the value into the decoder under test and folds
 * success or failure into one string. The show functions supply the success text, so a field they
 * leave out goes unchecked. Rows share no state and may stand in any order.
 */
#include "protocol/execution.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::protocol {
namespace execution_test {

// Both views refer to string literals in the tables; a case owns no text, so whatever it points to
// must outlive it.
struct Case {
  std::string_view text;
  std::string_view expected;  // the result shown, or the start of "error: ..."
};

// Results are read keeping the last of a repeated key, as a reply's result is.
template <class Decode, class Show>
void expect_decodes(const Case& c, Decode decode, Show show) {
  // A text that does not parse is a mistake in the table rather than a decoding result.
  // ASSERT_TRUE then returns from this function only, before `*value` is touched, and the caller's
  // loop goes on with the next row.
  auto value = read_json(c.text, Duplicates::KeepLast);
  ASSERT_TRUE(value) << c.text << ": " << value.error();
  auto result = decode(std::move(*value));
  std::string const got = result ? show(*result) : "error: " + result.error();
  // An expected error is matched as a prefix, so a row may stop at `error: entries[0]: key
  // "badge"` and leave the rest of the message open. A success must match in full.
  if (c.expected.starts_with("error")) {
    EXPECT_TRUE(got.starts_with(c.expected)) << "result: " << c.text << "\ngot: " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "result: " << c.text;
  }
}

// Vaults are joined in list order, so a lost, merged or reordered one changes the text. An empty
// list becomes "none".
std::string show_roots(const FileManagerRootsResult& r) {
  std::string out;
  for (const auto& root : r.vaults) out += "(" + root.vault_instance_id + " " + root.root + ")";
  return out.empty() ? "none" : out;
}

// One bad element fails the whole result, even after good ones: the second vault without a root
// gives `vaults[1]: missing key "root"`. When the list itself has the wrong type, the message
// names the key and no index. Unknown members are passed over.
TEST(DecodeRootsResult, Table) {
  const Case cases[] = {
      {R"({"vaults":[]})", "none"},
      {R"({"vaults":[{"vaultInstanceId":"v1","root":"/Users/a/Notes"},{"root":"/b","vaultInstanceId":"v2","name":"B"}]})",
       "(v1 /Users/a/Notes)(v2 /b)"},
      // Order and duplicates are kept as sent.
      {R"({"vaults":[{"vaultInstanceId":"v","root":"/r"},{"vaultInstanceId":"v","root":"/r"}],"extra":{"x":[1]}})",
       "(v /r)(v /r)"},
      {R"({"vaults":[{"vaultInstanceId":"v","root":"/a","root":"/b"}]})", "(v /b)"},
      {R"({})", R"(error: missing key "vaults")"},
      {R"({"vaults":null})", R"(error: key "vaults": expected an array, got null)"},
      {R"({"vaults":{}})", R"(error: key "vaults": expected an array, got an object)"},
      {R"({"vaults":[{"vaultInstanceId":"v1","root":"/a"},{"vaultInstanceId":"v2"}]})",
       R"(error: vaults[1]: missing key "root")"},
      {R"({"vaults":[{"vaultInstanceId":"v1","root":null}]})",
       R"(error: vaults[0]: key "root": expected a string, got null)"},
      {R"({"vaults":[{"vaultInstanceId":1,"root":"/a"}]})",
       R"(error: vaults[0]: key "vaultInstanceId": expected a string, got the integer 1)"},
      {R"({"vaults":[["v1","/a"]]})", "error: vaults[0]: expected an object, got an array"},
      {R"({"vaults":[null]})", "error: vaults[0]: expected an object, got null"},
      {R"([])", "error: expected an object, got an array"},
      {R"(null)", "error: expected an object, got null"},
  };
  for (const Case& c : cases) expect_decodes(c, decode_roots_result, show_roots);
}

std::string show_badges(const FileManagerBadgesResult& r) {
  std::string out;
  for (const auto& entry : r.entries) {
    out += "(" + entry.path + " ";
    // The last arm covers every badge other than Conflict, so a new enumerator needs an arm of its
    // own here.
    out += !entry.badge ? "none" : *entry.badge == FileManagerBadge::Conflict ? "conflict" : "unsaved";
    out += ")";
  }
  return out.empty() ? "none" : out;
}

// A missing badge and a null one both decode to no badge, while any other value must be exactly
// "conflict" or "unsaved": a capital, a trailing space or an empty string is refused. In the row
// with "conflict" followed by null under the same key, the null wins and the entry shows "none".
TEST(DecodeBadgesResult, Table) {
  const Case cases[] = {
      {R"({"entries":[]})", "none"},
      {R"({"entries":[{"path":"/a"},{"path":"/b","badge":null},{"path":"/c","badge":"unsaved"}]})",
       "(/a none)(/b none)(/c unsaved)"},
      {R"({"entries":[{"badge":"conflict","path":"/x","more":1},{"path":"/x","badge":"unsaved"}],"next":null})",
       "(/x conflict)(/x unsaved)"},
      {R"({"entries":[{"path":"/a","badge":"conflict","badge":null}]})", "(/a none)"},
      {R"({"entries":[{"path":"/a","badge":"Conflict"}]})",
       R"(error: entries[0]: key "badge": expected "conflict", "unsaved" or null, got the string "Conflict")"},
      {R"({"entries":[{"path":"/a","badge":"UNSAVED"}]})", R"(error: entries[0]: key "badge")"},
      {R"({"entries":[{"path":"/a","badge":""}]})", R"(error: entries[0]: key "badge")"},
      {R"({"entries":[{"path":"/a","badge":"conflict "}]})", R"(error: entries[0]: key "badge")"},
      // The one-key object form of a badge is not accepted.
      {R"({"entries":[{"path":"/a","badge":{"conflict":null}}]})",
       R"(error: entries[0]: key "badge": expected "conflict", "unsaved" or null, got an object)"},
      {R"({"entries":[{"path":"/a","badge":1}]})", R"(error: entries[0]: key "badge")"},
      {R"({"entries":[{"path":"/a","badge":true}]})", R"(error: entries[0]: key "badge")"},
      {R"({"entries":[{"path":"/a","badge":["conflict"]}]})", R"(error: entries[0]: key "badge")"},
      {R"({"entries":[{"path":"/a"},{"badge":"unsaved"}]})", R"(error: entries[1]: missing key "path")"},
      {R"({"entries":[{"path":null}]})", R"(error: entries[0]: key "path": expected a string, got null)"},
      {R"({"entries":[{"path":"/a"},{"path":7,"badge":"conflict"}]})",
       R"(error: entries[1]: key "path": expected a string, got the integer 7)"},
      {R"({"entries":[["/a","conflict"]]})", "error: entries[0]: expected an object, got an array"},
      {R"({})", R"(error: missing key "entries")"},
      {R"("entries")", R"(error: expected an object, got the string "entries")"},
  };
  for (const Case& c : cases) expect_decodes(c, decode_badges_result, show_badges);
}

// The flag is required and must be a real boolean; 1, "true" and null are refused, not converted.
TEST(DecodeFolderResult, Table) {
  auto show = [](const FileManagerFolderResult& r) { return r.vault ? std::string("vault") : std::string("folder"); };
  const Case cases[] = {
      {R"({"vault":true})", "vault"},
      {R"({"vault":false,"root":"/x"})", "folder"},
      {R"({"vault":false,"vault":true})", "vault"},
      {R"({"vault":"true"})", R"(error: key "vault": expected a boolean, got the string "true")"},
      {R"({"vault":1})", R"(error: key "vault": expected a boolean, got the integer 1)"},
      {R"({"vault":null})", R"(error: key "vault": expected a boolean, got null)"},
      {R"({})", R"(error: missing key "vault")"},
      {R"([true])", "error: expected an object, got an array"},
      {R"(true)", "error: expected an object, got a boolean"},
  };
  for (const Case& c : cases) expect_decodes(c, decode_folder_result, show);
}

TEST(Queries, AreTheTextsTheServiceReads) {
  // These paths are out of alphabetical order, so a query that sorted them would fail the
  // comparison below.
  const std::vector<std::string_view> paths = {"/v/b.md", "/v/a.md"};
  EXPECT_EQ(json_stringify(roots_query()), R"({"type":"fileManager.roots"})");
  EXPECT_EQ(json_stringify(badges_query(paths)), R"({"type":"fileManager.badges","paths":["/v/b.md","/v/a.md"]})");
  // With no paths the key is still written, holding an empty array.
  EXPECT_EQ(json_stringify(badges_query({})), R"({"type":"fileManager.badges","paths":[]})");
  EXPECT_EQ(json_stringify(folder_query("/v/notes")), R"({"type":"fileManager.folder","path":"/v/notes"})");
}

}  // namespace execution_test
}  // namespace tarnwick::protocol
