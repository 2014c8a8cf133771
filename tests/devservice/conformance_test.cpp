// The conformance peer's checks: each case is one way a client can stray from what
// the extension speaks, and must be caught with the right violation code.

#include "core/conformance.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json_reader.hpp"

namespace tarnwick::devservice {
namespace conformance_test {

namespace json = boost::json;

// Feeds each checker text it must accept and text that strays from it, then compares the violation
// code that comes back. Request heads are assembled as plain strings from good_fields and head, so
// a case can bend one field, the field order or a line end without a library tidying it. JSON
// cases pass through parse before a checker sees them, and envelope wraps a query in its outer
// keys. In the table loops ASSERT_FALSE guards the read of error() and ends the test at the first
// case wrongly accepted, while a wrong code is recorded and the loop goes on.
struct Header {
  std::string name;
  std::string value;
};

// The order here is part of what is tested, and the refusal cases pick fields by index: 0 is host,
// 4 is content-type. body_size only fills content-length; no body is built.
std::vector<Header> good_fields(std::size_t body_size) {
  return {{"host", "127.0.0.1"},
          {"authorization", "Bearer t0ken"},
          {"connection", "close"},
          {"content-length", std::to_string(body_size)},
          {"content-type", "application/json"}};
}

// Names and values are written out unaltered, each line ended by CR LF, and the last CR LF adds
// the empty line that closes a head.
std::string head(std::string_view request_line, const std::vector<Header>& fields) {
  std::string text = std::string(request_line) + "\r\n";
  for (const Header& field : fields) text += field.name + ": " + field.value + "\r\n";
  return text + "\r\n";
}

// A literal that does not parse is recorded as a failure and replaced by null, so a refusal test
// cannot pass unnoticed on broken JSON. ASSERT_TRUE cannot be used here, since it returns without
// a value.
json::value parse(std::string_view text) {
  auto value = protocol::read_json(text, protocol::Duplicates::Reject);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// The 42 is given twice, as the declared content-length and as the size the checker compares it
// with.
TEST(CheckPostHead, AcceptsExactlyTheFiveFieldsOfTheClient) {
  EXPECT_TRUE(check_post_head(head("POST /v1/query HTTP/1.1", good_fields(42)), "/v1/query", 42));
}

TEST(CheckPostHead, RefusesEveryDeparture) {
  struct Case {
    const char* name;
    std::string head;
    std::string code;
  };
  // The bare LF case spells out "content-length: 17" by hand, so a new size here needs that
  // literal changed too; otherwise the case would also be wrong in its length.
  const std::size_t size = 17;
  // Swaps one field of an otherwise good head, so a refusal can only come from that field.
  auto with = [&](std::size_t index, Header replacement) {
    auto fields = good_fields(size);
    fields[index] = std::move(replacement);
    return head("POST /v1/handshake HTTP/1.1", fields);
  };
  auto swapped = good_fields(size);
  // Exchanges connection and content-length: all five fields are still there with good values, and
  // only their order is wrong.
  std::swap(swapped[2], swapped[3]);
  auto missing = good_fields(size);
  missing.pop_back();
  auto extra = good_fields(size);
  extra.push_back({"user-agent", "curl"});
  auto doubled = good_fields(size);
  // The second host has the same value as the first, so the repetition alone must be refused.
  doubled.insert(doubled.begin(), {"host", "127.0.0.1"});

  // Cases that expect "request-line" carry good fields, and those that expect "header-fields"
  // carry a good request line, so each code has one cause. "other path" sends a path that the
  // first test accepts; it fails here because the loop asks for /v1/handshake. The length with a
  // leading zero is "017", equal to 17 as a number but not as text.
  const std::vector<Case> cases{
      {"capitalised name", with(0, {"Host", "127.0.0.1"}), "header-fields"},
      {"host with port", with(0, {"host", "127.0.0.1:8080"}), "header-fields"},
      {"host by name", with(0, {"host", "localhost"}), "header-fields"},
      {"authorization without scheme", with(1, {"authorization", "t0ken"}), "header-fields"},
      {"authorization without token", with(1, {"authorization", "Bearer "}), "header-fields"},
      {"keep-alive", with(2, {"connection", "keep-alive"}), "header-fields"},
      {"length off by one", with(3, {"content-length", std::to_string(size + 1)}), "header-fields"},
      {"length with leading zero", with(3, {"content-length", "0" + std::to_string(size)}), "header-fields"},
      {"charset added", with(4, {"content-type", "application/json; charset=utf-8"}), "header-fields"},
      {"order", head("POST /v1/handshake HTTP/1.1", swapped), "header-fields"},
      {"content-type missing", head("POST /v1/handshake HTTP/1.1", missing), "header-fields"},
      {"extra field", head("POST /v1/handshake HTTP/1.1", extra), "header-fields"},
      {"field twice", head("POST /v1/handshake HTTP/1.1", doubled), "header-fields"},
      {"absolute target", head("POST http://127.0.0.1/v1/handshake HTTP/1.1", good_fields(size)), "request-line"},
      {"HTTP/1.0", head("POST /v1/handshake HTTP/1.0", good_fields(size)), "request-line"},
      {"other path", head("POST /v1/query HTTP/1.1", good_fields(size)), "request-line"},
      {"bare LF line end",
       "POST /v1/handshake HTTP/1.1\r\nhost: 127.0.0.1\nauthorization: Bearer t\r\nconnection: close\r\n"
       "content-length: 17\r\ncontent-type: application/json\r\n\r\n",
       "header-fields"},
  };
  for (const Case& c : cases) {
    auto checked = check_post_head(c.head, "/v1/handshake", size);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name << ": " << checked.error().message;
  }
}

TEST(CheckPostHead, NamesTheFieldsItReceivedInOrder) {
  auto fields = good_fields(2);
  // Only the spelling of the first name changes. The message must show it as received, "Host", and
  // list the four good names after it too.
  fields[0].name = "Host";
  auto checked = check_post_head(head("POST /v1/query HTTP/1.1", fields), "/v1/query", 2);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message.find("Host, authorization, connection, content-length, content-type"),
            std::string::npos)
      << checked.error().message;
}

TEST(CheckCanonicalBody, AcceptsTheCanonicalTextOnly) {
  struct Case {
    const char* body;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"b":[true,null,"x"],"a":1})", nullptr},  // insertion order is not sorted order
      {R"({"s":"a\n\t\u0001\"é/"})", nullptr},
      {R"({"n":-1,"u":18446744073709551615,"f":0.1})", nullptr},
      {R"({"a": 1})", "non-canonical-body"},
      {"{\"a\":1}\n", "non-canonical-body"},
      {R"({"s":"a\/b"})", "non-canonical-body"},
      {R"({"s":"\u00e9"})", "non-canonical-body"},
      {R"({"s":"\u000A"})", "non-canonical-body"},
      {R"({"f":1.0})", "non-canonical-body"},
      {R"({"f":1E2})", "non-canonical-body"},
      {R"({"a":1,"a":2})", "not-json"},
      {R"({"a":1)", "not-json"},
      {"", "not-json"},
  };
  for (const Case& c : cases) {
    auto checked = check_canonical_body(c.body);
    // A null code must be sorted out before the comparison below, which would otherwise read a
    // string through a null pointer.
    if (c.code == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // read from an accepted result.
      EXPECT_TRUE(checked) << c.body << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error().code, c.code) << c.body;
    }
  }
}

TEST(CheckHandshake, ReadsTheFieldsInTheirOrder) {
  auto handshake = check_handshake(
      parse(R"({"protocolVersion":1,"clientId":"finder-x","role":"desktop","clientVersion":"finder"})"));
  ASSERT_TRUE(handshake) << handshake.error().message;
  EXPECT_EQ(handshake->protocol_version, 1U);
  EXPECT_EQ(handshake->client_id, "finder-x");
  EXPECT_EQ(handshake->role, Role::Desktop);
  EXPECT_EQ(handshake->client_version, "finder");

  // Leaving clientVersion out is allowed and gives an empty optional; the refusal cases show that
  // an explicit null is not the same thing.
  auto without_version = check_handshake(parse(R"({"protocolVersion":7,"clientId":"c","role":"cli"})"));
  ASSERT_TRUE(without_version);
  EXPECT_EQ(without_version->protocol_version, 7U);  // whether 7 is acceptable is the service's call
  EXPECT_FALSE(without_version->client_version);
}

TEST(CheckHandshake, RefusesMalformedBodies) {
  // Each body is valid JSON without repeated keys, so parse lets it through and the refusal comes
  // from check_handshake. 4294967296 is 2^32, one more than an unsigned 32-bit version can hold.
  const char* const bodies[] = {
      R"({"clientId":"c","protocolVersion":1,"role":"desktop"})",                       // order
      R"({"protocolVersion":1,"clientId":"c"})",                                        // role missing
      R"({"protocolVersion":1,"clientId":"c","role":"desktop","extra":1})",             // unknown key
      R"({"protocolVersion":1,"clientId":"c","role":"Desktop"})",                       // role case
      R"({"protocolVersion":"1","clientId":"c","role":"desktop"})",                     // version as text
      R"({"protocolVersion":-1,"clientId":"c","role":"desktop"})",                      // negative
      R"({"protocolVersion":4294967296,"clientId":"c","role":"desktop"})",              // beyond 32 bits
      R"({"protocolVersion":1,"clientId":"c","role":"desktop","clientVersion":null})",  // null, not left out
      R"({"protocolVersion":1,"clientId":7,"role":"desktop"})",
      R"([1,"c","desktop"])",
  };
  for (const char* body : bodies) {
    auto checked = check_handshake(parse(body));
    ASSERT_FALSE(checked) << body;
    EXPECT_EQ(checked.error().code, "bad-message") << body;
  }
}

// `middle` is spliced in as raw text between clientId and consumerId, so it must bring its own
// trailing comma or be empty. `query` is pasted in the same way, which lets a case pass an array
// or a malformed query object.
std::string envelope(std::string_view query, std::string_view middle = R"("sessionId":"s",)") {
  return R"({"protocolVersion":1,"requestId":"r","clientId":"c",)" + std::string(middle) +
         R"("consumerId":"finder","intent":"visible","query":)" + std::string(query) + "}";
}

TEST(CheckQueryEnvelope, ReadsEachOfTheThreeQueries) {
  auto roots = check_query_envelope(parse(envelope(R"({"type":"fileManager.roots"})")));
  ASSERT_TRUE(roots) << roots.error().message;
  EXPECT_EQ(roots->session_id, "s");
  EXPECT_FALSE(roots->vault_instance_id);
  EXPECT_TRUE(std::holds_alternative<RootsQuery>(roots->query));

  auto badges = check_query_envelope(parse(envelope(R"({"type":"fileManager.badges","paths":["/v/a","/v/b"]})")));
  ASSERT_TRUE(badges) << badges.error().message;
  // std::get throws when the variant holds another query type, which fails the test just as a
  // wrong path list does.
  EXPECT_EQ(std::get<BadgesQuery>(badges->query).paths, (std::vector<std::string>{"/v/a", "/v/b"}));

  // Replaces the default middle part so that both optional ids are present, sessionId first; the
  // same two in the other order are refused below.
  auto folder = check_query_envelope(
      parse(envelope(R"({"type":"fileManager.folder","path":"/v"})", R"("sessionId":"s","vaultInstanceId":"v-1",)")));
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->vault_instance_id, "v-1");
  EXPECT_EQ(std::get<FolderQuery>(folder->query).path, "/v");
  EXPECT_EQ(query_type(folder->query), "fileManager.folder");
}

TEST(CheckQueryEnvelope, RefusesMalformedEnvelopesAndQueries) {
  std::string paths = "[";
  // The <= makes one path more than the limit: "/p0", "/p1" and so on up to "/p" followed by
  // kMaxBadgePaths. All are absolute and distinct, so only their number can be at fault.
  for (std::size_t i = 0; i <= kMaxBadgePaths; ++i) paths += (i ? ",\"/p" : "\"/p") + std::to_string(i) + "\"";
  paths += "]";
  struct Case {
    std::string body;
    const char* code;
  };
  // The code tells which layer refused: "bad-message" for the outer keys and their values,
  // "bad-query" once the envelope is good and the query object inside it is not.
  const Case cases[] = {
      {R"({"requestId":"r","protocolVersion":1,"clientId":"c","consumerId":"f","intent":"visible","query":{"type":"fileManager.roots"}})",
       "bad-message"},
      {envelope(R"({"type":"fileManager.roots"})", R"("vaultInstanceId":"v","sessionId":"s",)"), "bad-message"},
      {envelope(R"({"type":"fileManager.roots"})", R"("sessionId":null,)"), "bad-message"},
      {R"({"protocolVersion":1,"requestId":"r","clientId":"c","consumerId":"f","intent":"visible"})", "bad-message"},
      {R"({"protocolVersion":1,"requestId":"r","clientId":"c","consumerId":"f","intent":"later","query":{"type":"fileManager.roots"}})",
       "bad-message"},
      {envelope(R"({"type":"fileManager.roots","extra":true})"), "bad-query"},
      {envelope(R"({"paths":["/a"],"type":"fileManager.badges"})"), "bad-query"},
      {envelope(R"({"type":"fileManager.badges","paths":["relative/a"]})"), "bad-query"},
      {envelope(R"({"type":"fileManager.badges","paths":"/a"})"), "bad-query"},
      {envelope(R"({"type":"fileManager.badges","paths":)" + paths + "}"), "bad-query"},
      {envelope(R"({"type":"fileManager.folder"})"), "bad-query"},
      {envelope(R"({"type":"fileManager.folder","path":7})"), "bad-query"},
      {envelope(R"({"type":"fileManager.Roots"})"), "bad-query"},
      {envelope(R"(["fileManager.roots"])"), "bad-query"},
  };
  for (const Case& c : cases) {
    auto checked = check_query_envelope(parse(c.body));
    ASSERT_FALSE(checked) << c.body;
    EXPECT_EQ(checked.error().code, c.code) << c.body << ": " << checked.error().message;
  }
}

TEST(CheckQueryEnvelope, TakesAFullBatchOfBadgePaths) {
  std::string paths = "[";
  // With < the list has exactly kMaxBadgePaths entries, so this test and the refusal of one more
  // fix the limit from both sides.
  for (std::size_t i = 0; i < kMaxBadgePaths; ++i) paths += (i ? ",\"/p" : "\"/p") + std::to_string(i) + "\"";
  paths += "]";
  EXPECT_TRUE(check_query_envelope(parse(envelope(R"({"type":"fileManager.badges","paths":)" + paths + "}"))));
}

TEST(CheckEventTarget, DecodesTheParameters) {
  // The target has to be split at "&" before it is decoded: "a%20%26b" becomes "a &b", and
  // decoding first would cut the value at the new "&". %C3%A9 is the two-byte UTF-8 form of é.
  auto target = check_event_target("/v1/events?clientId=finder-1&sessionId=a%20%26b&vaultInstanceId=v%C3%A9-1");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->client_id, "finder-1");
  EXPECT_EQ(target->session_id, "a &b");
  EXPECT_EQ(target->vault_instance_id, "vé-1");
  EXPECT_FALSE(target->generation);

  auto resumed = check_event_target("/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&generation=g%2F7&cursor=42");
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->generation, "g/7");
  EXPECT_EQ(resumed->cursor, 42U);
}

TEST(CheckEventTarget, RefusesEveryOtherShape) {
  // Generation and cursor are accepted together or not at all, so each alone is refused. A cursor
  // is plain decimal without sign or leading zero, and 18446744073709551616 is 2^64, one past the
  // 64-bit range.
  const char* const targets[] = {
      "/v1/events",
      "/v1/event?clientId=c&sessionId=s&vaultInstanceId=v",
      "/v1/events?sessionId=s&clientId=c&vaultInstanceId=v",
      "/v1/events?clientId=c&sessionId=s",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&extra=1",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&generation=g",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&cursor=1",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&generation=g&cursor=01",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&generation=g&cursor=-1",
      "/v1/events?clientId=c&sessionId=s&vaultInstanceId=v&generation=g&cursor=18446744073709551616",
      "/v1/events?clientId=a b&sessionId=s&vaultInstanceId=v",
      "/v1/events?clientId=a%2fb&sessionId=s&vaultInstanceId=v",  // lower-case escape
      "/v1/events?clientId=a/b&sessionId=s&vaultInstanceId=v",    // "/" left raw
      "/v1/events?clientId=a%2&sessionId=s&vaultInstanceId=v",
      "/v1/events?clientId=&sessionId=s&vaultInstanceId=v",
      "/v1/events?clientId&sessionId=s&vaultInstanceId=v",
  };
  for (const char* target : targets) {
    auto checked = check_event_target(target);
    ASSERT_FALSE(checked) << target;
    EXPECT_EQ(checked.error().code, "bad-event-target") << target;
  }
}

TEST(PercentDecode, DecodesEitherCaseAndRefusesBrokenEscapes) {
  // Lower-case escapes are fine for the decoder itself, although check_event_target refuses them,
  // and "+" stays a plus rather than turning into a space.
  EXPECT_EQ(percent_decode("a%2Fb%2fc+d"), "a/b/c+d");
  // The expected string is built with a length because a literal would end at the NUL and compare
  // as empty.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("%G0"));
}

}  // namespace conformance_test
}  // namespace tarnwick::devservice
