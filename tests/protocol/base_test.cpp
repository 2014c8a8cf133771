/*
 * Pins the JSON text of the requests and the way replies are read. Requests are filled in as
 * structs, turned into text by two routes, json_stringify of to_json and body_text, and compared
 * with literals to the byte. Replies go the other way: each body in a table passes through its
 * message's read, and a show function flattens the outcome into one line to compare with the
 * expected text. The tests share helpers but no state, so they can run in any order.
 */
#include "protocol/base.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "protocol/codec.hpp"

namespace tarnwick::protocol {
namespace base_test {

namespace json = boost::json;

// ---------------------------------------------------------------------------------
// Written messages, byte for byte

json::value badges_query() {
  json::object query;
  // The keys go in as type, paths, after, the reverse of alphabetical order, so a writer that
  // sorted them would fail the comparison.
  query["type"] = "fileManager.badges";
  query["paths"] = json::array{"/v/b.md", "/v/a.md"};
  // The same holds one level down: "z" must stay before "a", and 2.5 must keep its fraction.
  query["after"] = json::object{{"z", 1}, {"a", 2.5}};
  return query;
}

// Filled by position, so the request's values follow the order version, client id, role, client
// version. The expected text is a view of a literal; a string built at run time could be gone
// before it is compared.
struct HandshakeCase {
  HandshakeRequest request;
  std::string_view expected;
};

TEST(HandshakeRequest, IsWrittenInFieldOrderWithoutAbsentFields) {
  // An absent client version drops its key, while an empty one is kept as "". 4294967295 is the
  // largest 32-bit version and must not turn negative. The last id mixes a quote, a backslash, a
  // newline and the byte 01, which need escapes, with the two bytes of é, which are copied.
  const HandshakeCase cases[] = {
      {{1, "c-1", ClientRole::Desktop, std::nullopt}, R"({"protocolVersion":1,"clientId":"c-1","role":"desktop"})"},
      {{1, "c-1", ClientRole::Desktop, "finder"},
       R"({"protocolVersion":1,"clientId":"c-1","role":"desktop","clientVersion":"finder"})"},
      {{1, "c", ClientRole::DesktopMain, std::nullopt},
       R"({"protocolVersion":1,"clientId":"c","role":"desktop-main"})"},
      {{1, "c", ClientRole::Cli, ""}, R"({"protocolVersion":1,"clientId":"c","role":"cli","clientVersion":""})"},
      {{4294967295u, "c", ClientRole::Renderer, std::nullopt},
       R"({"protocolVersion":4294967295,"clientId":"c","role":"renderer"})"},
      {{1, "a\"b\\c\n\x01\xc3\xa9", ClientRole::Desktop, std::nullopt},
       "{\"protocolVersion\":1,\"clientId\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\"role\":\"desktop\"}"},
  };
  for (const HandshakeCase& c : cases) {
    // Each route is held to the literal by itself, so a failure shows which of the two went wrong.
    EXPECT_EQ(json_stringify(to_json(c.request)), c.expected);
    EXPECT_EQ(body_text(c.request), c.expected);
  }
}

// The body sent, which must be the text of the value to the byte.
std::string written(const QueryEnvelope& envelope) {
  const std::string body = body_text(envelope);
  // Agreement alone would miss a mistake that both routes share, so the body is also returned for
  // the caller to compare with a literal.
  EXPECT_EQ(body, json_stringify(to_json(envelope)));
  return body;
}

TEST(QueryEnvelope, IsWrittenInFieldOrderWithoutAbsentFields) {
  // One envelope is changed step by step, so each check builds on the earlier ones and their order
  // matters. The version and the intent are not set at first: the texts expect the defaults, 1 and
  // visible.
  QueryEnvelope envelope;
  envelope.request_id = "r-1";
  envelope.client_id = "c-1";
  envelope.consumer_id = "file-manager";
  envelope.query = badges_query();
  // Shared by the first three checks, because the optional ids are written between clientId and
  // consumerId and leave the rest unchanged.
  std::string const tail =
      R"("consumerId":"file-manager","intent":"visible",)"
      R"("query":{"type":"fileManager.badges","paths":["/v/b.md","/v/a.md"],"after":{"z":1,"a":2.5}}})";

  EXPECT_EQ(written(envelope), R"({"protocolVersion":1,"requestId":"r-1","clientId":"c-1",)" + tail);

  envelope.session_id = "s-1";
  EXPECT_EQ(written(envelope), R"({"protocolVersion":1,"requestId":"r-1","clientId":"c-1","sessionId":"s-1",)" + tail);

  envelope.vault_instance_id = "v-1";
  EXPECT_EQ(
      written(envelope),
      R"({"protocolVersion":1,"requestId":"r-1","clientId":"c-1","sessionId":"s-1","vaultInstanceId":"v-1",)" + tail);

  // With the session gone and the vault id kept, the text shows that each id is left out
  // independently of the other.
  envelope.session_id.reset();
  envelope.intent = QueryIntent::Prefetch;
  // A null query is written as "query":null, not dropped the way an absent id is.
  envelope.query = nullptr;
  EXPECT_EQ(written(envelope), R"({"protocolVersion":1,"requestId":"r-1","clientId":"c-1","vaultInstanceId":"v-1",)"
                               R"("consumerId":"file-manager","intent":"prefetch","query":null})");

  // Texts that need escaping, and the largest version, are written as the value is.
  envelope.protocol_version = UINT32_MAX;
  envelope.request_id = "q\"uote\\back\x01\x1F\x7F caf\xC3\xA9";
  // U+2028 needs no escape and is expected as its three UTF-8 bytes, E2 80 A8.
  envelope.client_id = "\n\t\u2028";
  // Present but empty, so the key is written with "" instead of being left out as it was after the
  // reset.
  envelope.session_id = "";
  EXPECT_EQ(written(envelope),
            "{\"protocolVersion\":4294967295,\"requestId\":\"q\\\"uote\\\\back\\u0001\\u001f\x7F caf\xC3\xA9\","
            "\"clientId\":\"\\n\\t\xE2\x80\xA8\",\"sessionId\":\"\",\"vaultInstanceId\":\"v-1\","
            R"("consumerId":"file-manager","intent":"prefetch","query":null})");
}

// These texts are the "role" and "intent" values of the messages above. Renaming an enumerator
// must leave them as they are, or the messages change with it.
TEST(EnumerationTexts, AreTheWireTexts) {
  EXPECT_EQ(to_text(ClientRole::Desktop), "desktop");
  EXPECT_EQ(to_text(ClientRole::DesktopMain), "desktop-main");
  EXPECT_EQ(to_text(ClientRole::Cli), "cli");
  EXPECT_EQ(to_text(ClientRole::Renderer), "renderer");
  EXPECT_EQ(to_text(QueryIntent::Visible), "visible");
  EXPECT_EQ(to_text(QueryIntent::Prefetch), "prefetch");
}

// ---------------------------------------------------------------------------------
// Read messages: a table of (body, what is read) per message. What is read is shown as
// a compact text, or "error: " followed by the start of the message.

struct ReadCase {
  std::string_view body;
  std::string_view expected;
};

// The quotes tell an empty text, shown as "", from an absent one, shown as a bare dash. The text
// inside is not escaped.
std::string show(const std::optional<std::string>& s) { return s ? '"' + *s + '"' : "-"; }
// A null that was kept as a value would show as null, so a dash in an expected text proves that
// null was read as absent.
std::string show(const std::optional<json::value>& v) { return v ? json_stringify(*v) : "-"; }

std::string show(const WireError& e) {
  std::string out = "code=" + e.code + " message=" + e.message + " details=" + show(e.details);
  // The part in parentheses appears only when there is a recovery, so one with nothing in it still
  // differs from none at all.
  if (e.recovery) {
    out += " recovery(hint=" + show(e.recovery->hint) + " next=";
    // Each entry ends with a semicolon: ["a","b"] shows as a;b; and an empty list as nothing.
    for (const auto& n : e.recovery->next) out += n + ";";
    out += " candidates=" + (e.recovery->candidates ? json_stringify(*e.recovery->candidates) : "-") + ")";
  }
  return out;
}

// The caller has to name Message, since no argument carries it; Show is deduced, so a function or
// a lambda will do. The result of read must test true on success and otherwise offer error() as
// text.
template <class Message, class Show>
void expect_reads(const ReadCase& c, Show show_message) {
  auto read = Message::read(c.body);
  // The first "error: " of an expected text is added here. In "error: error.recovery: missing key"
  // the part after it comes from the reader and names the nested object at fault.
  std::string const got = read ? show_message(*read) : "error: " + read.error();
  // A failure needs to match only as far as the expected text goes, so a case can stop before
  // wording it does not care about. A success is compared whole. The choice rests on the expected
  // text, so a success whose text began with "error" would be compared loosely too.
  if (c.expected.starts_with("error")) {
    EXPECT_TRUE(got.starts_with(c.expected)) << "body: " << c.body << "\ngot: " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "body: " << c.body;
  }
}

// Joined by single spaces without quotes, so empty texts leave only their spaces: version 0 with
// four empty texts gives "v0" and four spaces. Editors that trim or merge spaces in the expected
// literals would break the cases.
std::string show_handshake(const HandshakeResponse& r) {
  return "v" + std::to_string(r.protocol_version) + " " + r.server_version + " " + r.catalog_revision + " " +
         r.client_id + " " + r.session_id;
}

TEST(HandshakeResponse, Reads) {
  // The form of the number counts, not just its value: 1.0 and 1e0 are refused although they equal
  // 1. The two integers above the limit would look valid if cut to 32 bits, 4294967296 as 0 and
  // 18446744073709551615 as 4294967295, so they must be refused before any narrowing. The second
  // case has its keys in another order and whitespace around the object.
  const ReadCase cases[] = {
      {R"({"protocolVersion":1,"serverVersion":"2.0","catalogRevision":"r7","clientId":"c","sessionId":"s"})",
       "v1 2.0 r7 c s"},
      {" {\"sessionId\":\"s\", \"clientId\":\"c\",\n\"catalogRevision\":\"\",\"serverVersion\":\"x\","
       "\"protocolVersion\":2}\r\n\t ",
       "v2 x  c s"},
      {R"({"protocolVersion":0,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})", "v0    "},
      {R"({"protocolVersion":4294967295,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       "v4294967295    "},
      // The protocol version is an integer from 0 to 4294967295.
      {R"({"protocolVersion":-1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got the integer -1)"},
      {R"({"protocolVersion":4294967296,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got the integer 4294967296)"},
      {R"({"protocolVersion":18446744073709551615,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion")"},
      {R"({"protocolVersion":1.5,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got a number)"},
      {R"({"protocolVersion":1.0,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion")"},
      {R"({"protocolVersion":1e0,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion")"},
      {R"({"protocolVersion":"1","serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got the string "1")"},
      {R"({"protocolVersion":null,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""})",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got null)"},
      // Every field is required, null is not a value, unknown and repeated keys fail.
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":""})",
       R"(error: missing key "sessionId")"},
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":null})",
       R"(error: key "sessionId": expected a string, got null)"},
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":7})",
       R"(error: key "sessionId": expected a string, got the integer 7)"},
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":"","extra":null})",
       R"(error: unknown key "extra")"},
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":"","sessionId":""})",
       R"(error: duplicate key "sessionId")"},
      // One JSON object, then only whitespace.
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""} {})",
       "error: extra data"},
      {R"({"protocolVersion":1,"serverVersion":"","catalogRevision":"","clientId":"","sessionId":""}x)",
       "error: extra data"},
      {R"([])", "error: expected an object, got an array"},
      {"", "error: incomplete"},
  };
  // The checks do not stop at a failure, so one run reports each row that fails, with its body to
  // identify it.
  for (const ReadCase& c : cases) expect_reads<HandshakeResponse>(c, show_handshake);
}

std::string show_query(const QueryResponse& r) {
  // The parentheses mark where the error's text ends, and the dashes show which of the two parts
  // is absent.
  return r.request_id + " result=" + show(r.result) + " error=" + (r.error ? "(" + show(*r.error) + ")" : "-");
}

// A reply with neither result nor error is accepted, and null for either one reads as absent, but
// false is a result like any other. Key names are matched by case, so "Result" is unknown.
TEST(QueryResponse, Reads) {
  // A repeated key is reported without the path of its object: "code" twice inside the error gives
  // just the duplicate message. Missing and unknown keys there do carry the path, "error: " or
  // "error.recovery: ". New cases have to follow that difference.
  const ReadCase cases[] = {
      {R"({"requestId":"r"})", "r result=- error=-"},
      {R"({"requestId":"r","result":null})", "r result=- error=-"},
      {R"({"requestId":"r","error":null,"result":null})", "r result=- error=-"},
      {R"({"requestId":"r","result":false})", "r result=false error=-"},
      {R"({"requestId":"r","result":0.1})", "r result=0.1 error=-"},
      {R"({"result":{"entries":[{"path":"/a","badge":"unsaved"}],"z":[]},"requestId":"r"})",
       R"(r result={"entries":[{"path":"/a","badge":"unsaved"}],"z":[]} error=-)"},
      // Inside the result a repeated key keeps its last value; the envelope's own keys may not repeat.
      {R"({"requestId":"r","result":{"vaults":[],"vaults":[{"x":1}]}})", R"(r result={"vaults":[{"x":1}]} error=-)"},
      {R"({"requestId":"r","result":1,"result":2})", R"(error: duplicate key "result")"},
      {R"({"requestId":"r","error":{"code":"c","message":"m"}})", "r result=- error=(code=c message=m details=-)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","details":{"a":[1,{"b":null}]}}})",
       R"(r result=- error=(code=c message=m details={"a":[1,{"b":null}]}))"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","details":null,"recovery":null}})",
       "r result=- error=(code=c message=m details=-)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":["a","b"],"hint":"h","candidates":[1,"x",null]}}})",
       R"(r result=- error=(code=c message=m details=- recovery(hint="h" next=a;b; candidates=[1,"x",null])))"},
      // The recovery skips keys it does not know and reads null as absent.
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":[],"hint":null,"candidates":null,"later":{"x":1,"x":2}}}})",
       "r result=- error=(code=c message=m details=- recovery(hint=- next= candidates=-))"},
      // Failures.
      {R"({"requestId":"r","extra":1})", R"(error: unknown key "extra")"},
      {R"({"requestId":"r","Result":1})", R"(error: unknown key "Result")"},
      {R"({"result":1})", R"(error: missing key "requestId")"},
      {R"({"requestId":null})", R"(error: key "requestId": expected a string, got null)"},
      {R"({"requestId":"r","error":{"code":"c"}})", R"(error: error: missing key "message")"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","extra":1}})", R"(error: error: unknown key "extra")"},
      {R"({"requestId":"r","error":{"code":"c","code":"d","message":"m"}})", R"(error: duplicate key "code")"},
      {R"({"requestId":"r","error":"bad"})", R"(error: error: expected an object, got the string "bad")"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{}}})",
       R"(error: error.recovery: missing key "next")"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":null}}})",
       R"(error: error.recovery: key "next": expected an array of strings, got null)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":["a",1]}}})",
       R"(error: error.recovery: key "next[1]": expected a string, got the integer 1)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":[],"candidates":{}}}})",
       R"(error: error.recovery: key "candidates": expected an array or null, got an object)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":[],"hint":1}}})",
       R"(error: error.recovery: key "hint": expected a string or null, got the integer 1)"},
      {R"({"requestId":"r","error":{"code":"c","message":"m","recovery":{"next":[],"next":[]}}})",
       R"(error: duplicate key "next")"},
      {R"({"requestId":"r"}{"requestId":"r"})", "error: extra data"},
      {R"({"requestId":"r"} x)", "error: extra data"},
      {"null", "error: expected an object, got null"},
  };
  for (const ReadCase& c : cases) expect_reads<QueryResponse>(c, show_query);
}

// The error object is the one QueryResponse carries, but here it is required: null is refused,
// where a query response takes it as no error. Any other key beside it, such as "status", fails.
TEST(WireErrorBody, Reads) {
  // The lambda unwraps the error and picks the right overload; show itself could not be passed,
  // since a template argument cannot be deduced from an overloaded name.
  auto show_body = [](const WireErrorBody& b) { return show(b.error); };
  // Empty details show as [], which differs from the dash for absent ones. Text that breaks the
  // grammar is a syntax error, whereas the empty body in the handshake table is reported as
  // incomplete.
  const ReadCase cases[] = {
      {R"({"error":{"code":"unauthorized","message":"bad token"}})", "code=unauthorized message=bad token details=-"},
      {R"({"error":{"message":"m","code":"c","details":[],"recovery":{"next":["retry"]}}})",
       "code=c message=m details=[] recovery(hint=- next=retry; candidates=-)"},
      {R"({"error":null})", R"(error: error: expected an object, got null)"},
      {R"({})", R"(error: missing key "error")"},
      {R"({"error":{"code":"c","message":"m"},"status":401})", R"(error: unknown key "status")"},
      {R"({"error":{"code":"c","message":"m"},"error":{"code":"c","message":"m"}})", R"(error: duplicate key "error")"},
      {R"({"error":{"code":"c","message":"m","recovery":{"hint":"h"}}})",
       R"(error: error.recovery: missing key "next")"},
      {R"({"error":{"code":"c","message":7}})", R"(error: error: key "message": expected a string, got the integer 7)"},
      {R"({"error":{"code":"c","message":"m"}} [])", "error: extra data"},
      {"not json", "error: syntax error"},
  };
  for (const ReadCase& c : cases) expect_reads<WireErrorBody>(c, show_body);
}

}  // namespace base_test
}  // namespace tarnwick::protocol
