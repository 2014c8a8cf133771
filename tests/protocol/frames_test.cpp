/*
 * Checks that event-stream frames are decoded field by field as expected, and that faulty ones
 * fail with a message naming the place of the fault. Each JSON text goes through decode, which
 * reads it twice, once into the default storage and once into an arena, turns both results into
 * compact text through the show overloads, and compares them with each other and with the direct
 * reader's result where it takes the text. The tests are mostly tables of texts and expected
 * outcomes that end in expect_decodes. The rest look at the direct reader, at the storage that
 * decoded JSON ends up in, and at the recognition of frame types.
 */
#include "protocol/frames.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::protocol {
namespace frames_test {

namespace json = boost::json;

// A present string is quoted and an absent one is a bare dash, so an empty string, shown as "",
// can be told from no string at all. Nothing is escaped: a quote inside the string appears as it
// is.
std::string show(const std::optional<std::string>& s) { return s ? '"' + *s + '"' : "-"; }

// Each element ends with a semicolon, so {"s1","s2"} gives [s1;s2;]. An empty list gives [] while
// a list of one empty string gives [;], which keeps the two apart.
std::string show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += s + ";";
  return out + "]";
}

// The target's own kind and id come first, joined by a colon, then the kind of the change: a
// "modified" change to note n1 starts as (note:n1 modified. Every field printed here is one the
// expected texts can check.
std::string show(const TargetChange& c) {
  return "(" + c.target.kind + ":" + c.target.id + " " + c.kind + " before=" + show(c.before) +
         " after=" + show(c.after) + " facets=" + show(c.facets) + " sources=" + show(c.sources) +
         " fact=" + std::to_string(c.fact_generation) + " revision=" + show(c.revision) + ")";
}

// The three counts are printed in the order total, processed, blocked: 10/4/0 is 4 processed of 10
// with none blocked. A result is printed as JSON text with its members in the order they were
// read.
std::string show(const WorkProgress& p) {
  return "(" + p.work_id + " " + p.kind + " " + p.state + " " + std::to_string(p.total) + "/" +
         std::to_string(p.processed) + "/" + std::to_string(p.blocked) +
         " notBatched=" + (p.not_batched ? std::to_string(*p.not_batched) : "-") +
         " result=" + (p.result ? json_stringify(*p.result) : "-") + ")";
}

// A frame as a compact text: its kind, the accessors' view of it, then its own fields.
std::string show(const EventStreamFrame& frame) {
  // The accessors are called on the variant itself, before its alternative is known, so every
  // frame shown also tests that they work for its kind. A frame whose vault id is absent shows
  // vault=- here.
  std::string out = "v" + std::to_string(protocol_version(frame)) + " g=" + generation(frame) +
                    " c=" + std::to_string(cursor(frame)) + " vault=" + show(vault_instance_id(frame));
  if (const auto* e = std::get_if<Event>(&frame)) return "event " + out + " event=" + json_stringify(e->event);
  if (const auto* c = std::get_if<Changes>(&frame)) {
    out = "changes " + out + " changes=";
    for (const auto& change : c->changes) out += show(change);
    out += " progress=";
    for (const auto& progress : c->progress) out += show(progress);
    return out;
  }
  // Only one alternative is left by now. If the variant gains another without a branch above,
  // std::get throws std::bad_variant_access here and the test fails loudly.
  const auto& s = std::get<SnapshotRequired>(frame);
  out = "snapshot-required " + out + " error=" + s.error.code + "/" + s.error.message;
  // Optional parts are added only when present, unlike the dashes used elsewhere, so an expected
  // text without "details=" also asserts that there are no details.
  if (s.error.details) out += " details=" + json_stringify(*s.error.details);
  if (s.error.recovery) out += " next=" + show(s.error.recovery->next);
  return out;
}

// Frames are read keeping the last of a repeated key, as the stream client reads them,
// into `storage`.
std::string decode_from(std::string_view text, json::storage_ptr storage) {
  // Faults of the JSON itself get a "JSON: " mark, so a case expecting, say, a missing key cannot
  // be satisfied by a text that did not parse at all.
  auto value = read_json(text, Duplicates::KeepLast, std::move(storage));
  if (!value) return "error: JSON: " + value.error();
  auto frame = decode_frame(std::move(*value));
  return frame ? show(*frame) : "error: " + frame.error();
}

// A frame read into the default storage, and into an arena (as the stream client reads
// them) that is gone before the frame is shown: both must show the same.
std::string decode(std::string_view text) {
  // Empty braces make a default storage_ptr, which refers to the default memory resource.
  std::string const plain = decode_from(text, {});
  // Two layers of outcome: the optional stays empty if the text is not JSON, and the Expected
  // inside tells a decoded frame from a decoding error. It is declared outside the block below so
  // that it outlives the arena.
  std::optional<Expected<EventStreamFrame, std::string>> frame;
  {
    // A storage_ptr made from a plain pointer does not own the resource, so nothing keeps the
    // arena alive past this block. The value is declared after it and so is destroyed before it.
    json::monotonic_resource arena;
    auto value = read_json(text, Duplicates::KeepLast, &arena);
    if (value) frame.emplace(decode_frame(std::move(*value)));
  }
  if (!frame) return plain;
  std::string const from_arena = *frame ? show(**frame) : "error: " + frame->error();
  // This text begins with "read", which no expected text does, so a difference between the two
  // storages fails the case whether it expected a frame or an error.
  if (from_arena != plain) return "read into an arena: " + from_arena + "\nelse: " + plain;
  // The direct reader of "changes" frames reads what it takes exactly as above.
  if (auto direct = read_changes_frame(text)) {
    // The check goes one way only. A text the direct reader declines passes unremarked, but one it
    // takes must also be a "changes" frame to the general reader. If that reader gave an error or
    // another kind of frame, the pointer is null and the mismatch is reported below.
    const auto* changes = *frame ? std::get_if<Changes>(&**frame) : nullptr;
    if (changes == nullptr || !(*direct == *changes))
      return "read directly: " + show(EventStreamFrame(*direct)) + "\nelse: " + plain;
  }
  return plain;
}

// Both members are views that own nothing, so the strings behind them must live until
// expect_decodes returns. Texts built at run time are either named locals or temporaries of the
// same full expression as the call.
struct Case {
  std::string_view text;
  std::string_view expected;  // the frame shown, or the start of "error: ..."
};

// A frame must match in full, an error only from its start. So the expectation "error: key "type""
// accepts any explanation after the key, while a longer one pins the wording too. No shown frame
// starts with "error", as it begins with its kind.
void expect_decodes(const Case& c) {
  std::string const got = decode(c.text);
  if (c.expected.starts_with("error")) {
    EXPECT_TRUE(got.starts_with(c.expected)) << "frame: " << c.text << "\ngot: " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "frame: " << c.text;
  }
}

// A change without "before", "after" and "revision", all of which may be left out. It is shown as
// (note:n1 modified before=- after=- facets=[body;] sources=[] fact=3 revision=-).
constexpr std::string_view kChange =
    R"({"target":{"kind":"note","id":"n1"},"kind":"modified","facets":["body"],"sources":[],"factGeneration":3})";

// The type is matched exactly, case included, and is judged before the other members: the text
// with type 7 lacks a generation and a cursor, yet the error is about the type. A text whose root
// is no object fails before any key is looked for.
TEST(DecodeFrame, Type) {
  const Case cases[] = {
      {R"({"type":"event","protocolVersion":1,"generation":"g","cursor":0,"event":{}})",
       "event v1 g=g c=0 vault=- event={}"},
      {R"({"type":"Event","protocolVersion":1,"generation":"g","cursor":0,"event":{}})",
       R"(error: key "type": expected "event", "changes" or "snapshot-required", got the string "Event")"},
      {R"({"type":"ping","protocolVersion":1,"generation":"g","cursor":0})", R"(error: key "type")"},
      {R"({"type":7,"protocolVersion":1})",
       R"(error: key "type": expected "event", "changes" or "snapshot-required", got the integer 7)"},
      {R"({"type":null})", R"(error: key "type")"},
      {R"({"protocolVersion":1,"generation":"g","cursor":0,"event":{}})", R"(error: missing key "type")"},
      {R"(["event",1,"g",0,{}])", "error: expected an object, got an array"},
      {R"("event")", R"(error: expected an object, got the string "event")"},
      {"null", "error: expected an object, got null"},
      {"1", "error: expected an object, got the integer 1"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

// The event's content may be any JSON value, null included, but the key must be there:
// "event":null decodes while a missing "event" is an error. Unknown members such as "extra" are
// ignored, and the order of members does not matter. With "type" given twice, the last one decides
// which kind of frame is read.
TEST(DecodeFrame, Event) {
  const Case cases[] = {
      {R"({"type":"event","protocolVersion":1,"generation":"g1","cursor":7,"event":{"kind":"x","n":[1,2]}})",
       R"(event v1 g=g1 c=7 vault=- event={"kind":"x","n":[1,2]})"},
      {R"({"event":null,"cursor":7,"generation":"g1","protocolVersion":2,"type":"event","extra":{"a":[]}})",
       "event v2 g=g1 c=7 vault=- event=null"},
      {R"({"type":"event","protocolVersion":1,"generation":"g1","cursor":7})", R"(error: missing key "event")"},
      {R"({"type":"event","protocolVersion":1,"generation":null,"cursor":7,"event":1})",
       R"(error: key "generation": expected a string, got null)"},
      // A repeated key keeps its last value.
      {R"({"type":"event","protocolVersion":1,"generation":"g1","cursor":7,"cursor":8,"event":1})",
       "event v1 g=g1 c=8 vault=- event=1"},
      {R"({"type":"changes","type":"event","protocolVersion":1,"generation":"g","cursor":1,"event":1})",
       "event v1 g=g c=1 vault=- event=1"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

// Checks both ends of each range: the cursor goes up to 2^64-1, the protocol version up to 2^32-1.
// A cursor of 2^64 fits no 64-bit integer and is read as a double, so its error says "a number",
// whereas 4294967296 is still an integer and is quoted in the message. The spellings 7.0 and 7e0
// are refused although their value is whole, while -0 is read as 0.
TEST(DecodeFrame, Integers) {
  // The arguments are pasted in as raw JSON, not as quoted strings, which lets a case pass 7e0,
  // null or a string with its own quotes.
  auto event = [](std::string_view version, std::string_view cursor) {
    return R"({"type":"event","protocolVersion":)" + std::string(version) + R"(,"generation":"g","cursor":)" +
           std::string(cursor) + R"(,"event":null})";
  };
  struct IntegerCase {
    std::string_view version, cursor, expected;
  } const cases[] = {
      {"1", "18446744073709551615", "event v1 g=g c=18446744073709551615 vault=- event=null"},
      {"4294967295", "9223372036854775807", "event v4294967295 g=g c=9223372036854775807 vault=- event=null"},
      {"0", "0", "event v0 g=g c=0 vault=- event=null"},
      {"-0", "-0", "event v0 g=g c=0 vault=- event=null"},
      {"1", "18446744073709551616",
       R"(error: key "cursor": expected an integer from 0 to 18446744073709551615, got a number)"},
      {"1", "-1", R"(error: key "cursor": expected an integer from 0 to 18446744073709551615, got the integer -1)"},
      {"1", "7.0", R"(error: key "cursor")"},
      {"1", "7e0", R"(error: key "cursor")"},
      {"1", "\"7\"", R"(error: key "cursor": expected an integer from 0 to 18446744073709551615, got the string "7")"},
      {"1", "null", R"(error: key "cursor")"},
      {"4294967296", "0",
       R"(error: key "protocolVersion": expected an integer from 0 to 4294967295, got the integer 4294967296)"},
      {"-1", "0", R"(error: key "protocolVersion")"},
      {"1.0", "0", R"(error: key "protocolVersion")"},
  };
  // The text built by the lambda is a temporary that lives until the end of this full expression,
  // so the view to it in the Case stays valid during the call.
  for (const IntegerCase& c : cases) expect_decodes({event(c.version, c.cursor), c.expected});
}

// A "changes" frame needs a vault id that is a string: leaving it out and giving null both fail,
// whereas a "snapshot-required" frame accepts either. Both lists are required too, and an empty
// list must be written as [], not as null or left out.
TEST(DecodeFrame, Changes) {
  std::string const one_change =
      std::string(
          R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[)") +
      std::string(kChange) + R"(],"progress":[]})";
  const Case cases[] = {
      {R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[],"progress":[]})",
       R"(changes v1 g=g c=7 vault="v" changes= progress=)"},
      {one_change,
       R"(changes v1 g=g c=7 vault="v" changes=(note:n1 modified before=- after=- facets=[body;] sources=[] fact=3 revision=-) progress=)"},
      {R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[]})",
       R"(error: missing key "progress")"},
      {R"({"type":"changes","protocolVersion":1,"generation":"g","cursor":7,"changes":[],"progress":[]})",
       R"(error: missing key "vaultInstanceId")"},
      {R"({"type":"changes","protocolVersion":1,"vaultInstanceId":null,"generation":"g","cursor":7,"changes":[],"progress":[]})",
       R"(error: key "vaultInstanceId": expected a string, got null)"},
      {R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":{},"progress":[]})",
       R"(error: key "changes": expected an array, got an object)"},
      {R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":null,"progress":[]})",
       R"(error: key "changes": expected an array, got null)"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

// The arguments are spliced into the two arrays unchanged. An empty argument gives an empty array,
// several elements must bring their own commas, and anything that is not a proper element can be
// passed to test its refusal. The fixed members give the c=1 and vault="v" that the expected texts
// below start with.
std::string changes_with(std::string_view change, std::string_view progress) {
  return R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":1,"changes":[)" +
         std::string(change) + R"(],"progress":[)" + std::string(progress) + "]}";
}

// Errors carry the path to the fault: one in the element starts with changes[0], one in its target
// with changes[0].target, and a bad list entry is named by its key and index, as in key
// "facets[0]". Absent and null are the same for "before", "after" and "revision", but "facets"
// must be present even if empty.
TEST(DecodeFrame, TargetChange) {
  constexpr std::string_view head = R"(changes v1 g=g c=1 vault="v" changes=)";
  const Case cases[] = {
      {R"({"target":{"kind":"k","id":"i","x":1},"kind":"m","before":"a","after":"b","facets":[],"sources":["s1","s2"],"factGeneration":18446744073709551615,"revision":"r","more":[]})",
       "(k:i m before=\"a\" after=\"b\" facets=[] sources=[s1;s2;] fact=18446744073709551615 revision=\"r\")"},
      {R"({"target":{"kind":"k","id":"i"},"kind":"m","before":null,"after":null,"facets":[],"sources":[],"factGeneration":0,"revision":null})",
       "(k:i m before=- after=- facets=[] sources=[] fact=0 revision=-)"},
      {R"({"target":{"kind":"k","id":"i"},"kind":"m","sources":[],"factGeneration":0})",
       R"(error: changes[0]: missing key "facets")"},
      {R"({"target":{"kind":"k"},"kind":"m","facets":[],"sources":[],"factGeneration":0})",
       R"(error: changes[0].target: missing key "id")"},
      {R"({"target":null,"kind":"m","facets":[],"sources":[],"factGeneration":0})",
       R"(error: changes[0].target: expected an object, got null)"},
      {R"({"target":{"kind":"k","id":"i"},"kind":"m","facets":[1],"sources":[],"factGeneration":0})",
       R"(error: changes[0]: key "facets[0]": expected a string, got the integer 1)"},
      {R"({"target":{"kind":"k","id":"i"},"kind":"m","facets":[],"sources":[],"factGeneration":0,"before":5})",
       R"(error: changes[0]: key "before": expected a string or null, got the integer 5)"},
      {R"({"target":{"kind":"k","id":"i"},"kind":"m","facets":[],"sources":[],"factGeneration":-1})",
       R"(error: changes[0]: key "factGeneration")"},
      {R"(["k","i"])", "error: changes[0]: expected an object, got an array"},
  };
  // The table holds only what differs between cases. An error stands as it is, since it replaces
  // the whole text, while a shown change is put between the frame's head and the empty progress
  // list that follows it.
  for (const Case& c : cases) {
    std::string const expected = c.expected.starts_with("error")
                                     ? std::string(c.expected)
                                     : std::string(head) + std::string(c.expected) + " progress=";
    expect_decodes({changes_with(c.text, ""), expected});
  }
  // One bad element fails the whole frame, wherever it stands.
  expect_decodes({changes_with(std::string(kChange) + "," + std::string(kChange) + ",{}", ""),
                  R"(error: changes[2]: missing key "target")"});
}

// "notBatched" and "result" may be absent or null, and both then show as a dash. A result that is
// present must be an object, so [] fails, and "notBatched" refuses fractions and negative numbers.
TEST(DecodeFrame, WorkProgress) {
  constexpr std::string_view head = R"(changes v1 g=g c=1 vault="v" changes= progress=)";
  const Case cases[] = {
      {R"({"workId":"w","kind":"index","state":"running","total":10,"processed":4,"blocked":0})",
       "(w index running 10/4/0 notBatched=- result=-)"},
      {R"({"workId":"w","kind":"index","state":"done","total":10,"processed":10,"blocked":1,"notBatched":null,"result":null})",
       "(w index done 10/10/1 notBatched=- result=-)"},
      {R"({"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"notBatched":2,"result":{"z":1,"a":{"b":[]}}})",
       R"((w k s 1/1/0 notBatched=2 result={"z":1,"a":{"b":[]}}))"},
      {R"({"workId":"w","kind":"k","state":"s","processed":1,"blocked":0})",
       R"(error: progress[0]: missing key "total")"},
      {R"({"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"result":[]})",
       R"(error: progress[0]: key "result": expected an object or null, got an array)"},
      {R"({"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"notBatched":1.5})",
       R"(error: progress[0]: key "notBatched")"},
      {R"({"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"notBatched":-2})",
       R"(error: progress[0]: key "notBatched")"},
  };
  // Progress comes last in the shown frame, so here the head is enough and nothing is added after
  // the element.
  for (const Case& c : cases) {
    std::string const expected =
        c.expected.starts_with("error") ? std::string(c.expected) : std::string(head) + std::string(c.expected);
    expect_decodes({changes_with("", c.text), expected});
  }
}

// In "error: error: ..." the first word is added by decode and the second is the path of the
// frame's member called "error". Details may be any JSON, here an array, but a recovery that is
// present must have a usable "next": null there is an error.
TEST(DecodeFrame, SnapshotRequired) {
  const Case cases[] = {
      {R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":9,"error":{"code":"gone","message":"m"}})",
       "snapshot-required v1 g=g c=9 vault=- error=gone/m"},
      {R"({"type":"snapshot-required","protocolVersion":1,"vaultInstanceId":null,"generation":"g","cursor":9,"error":{"code":"gone","message":"m"}})",
       "snapshot-required v1 g=g c=9 vault=- error=gone/m"},
      {R"({"type":"snapshot-required","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":9,"error":{"code":"gone","message":"m","details":[1],"recovery":{"next":["resync"],"x":1},"extra":true}})",
       R"(snapshot-required v1 g=g c=9 vault="v" error=gone/m details=[1] next=[resync;])"},
      {R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":9})",
       R"(error: missing key "error")"},
      {R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":9,"error":null})",
       "error: error: expected an object, got null"},
      {R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":9,"error":{"code":"c"}})",
       R"(error: error: missing key "message")"},
      {R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":9,"error":{"code":"c","message":"m","recovery":{"next":null}}})",
       R"(error: error.recovery: key "next")"},
      {R"({"type":"snapshot-required","protocolVersion":1,"vaultInstanceId":3,"generation":"g","cursor":9,"error":{"code":"c","message":"m"}})",
       R"(error: key "vaultInstanceId": expected a string or null, got the integer 3)"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

// The JSON a frame keeps whole is moved into the default storage, never left in the
// arena its message was read into.
// The direct reader takes the usual "changes" frames, however their members are
// ordered, escaped or accompanied, and leaves to the general reader what it does not
// take as that reader does (the cases above check that whatever it takes, it reads
// alike).
TEST(ReadChangesFrame, TakesTheUsualFramesAndLeavesTheRest) {
  // Holds much of what a usual change may carry: an escaped letter in the id, an escaped quote, a
  // null, and an unknown member with nested values that has to be skipped correctly to reach the
  // end of the object.
  const std::string change =
      R"({"target":{"kind":"note","id":"n\u00e91"},"kind":"modified","before":"a\"b","after":null,)"
      R"("facets":["body","links"],"sources":["watcher"],"factGeneration":3,"revision":"r-1","extra":{"x":[1,{"y":null}]}})";
  // The null "result" matters: the direct reader takes it, but leaves a frame whose result is an
  // object, as the list further down shows.
  const std::string progress =
      R"({"workId":"w","kind":"index","state":"running","total":10,"processed":4,"blocked":0,"notBatched":null,"result":null})";
  // The third text has blanks around it, its "type" near the end and an empty generation, so the
  // reader cannot count on seeing the type first. The last has the largest cursor and an unknown
  // member whose number is no integer.
  const std::string taken[] = {
      changes_with(change, progress),
      changes_with(change + "," + change, ""),
      R"( {"progress":[],"changes":[],"cursor":0,"generation":"","vaultInstanceId":"v","protocolVersion":2,"type":"changes","more":[[[]]]} )",
      R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":18446744073709551615,"changes":[],"progress":[],"u":-1.5e300})",
  };
  for (const auto& text : taken) {
    EXPECT_TRUE(read_changes_frame(text).has_value()) << text;
    // A text starting with "read" is how decode reports that two ways of reading disagree, so this
    // line checks that the direct reader's frame equals the general one's.
    EXPECT_FALSE(decode(text).starts_with("read")) << decode(text);
  }
  // The first text is used because it has both a change and a progress entry, which the at(0)
  // calls below need.
  const auto direct = read_changes_frame(taken[0]);
  ASSERT_TRUE(direct.has_value());
  // The expected id is written as two literals because a hex escape takes in every hex digit after
  // it: a 1 straight after \xa9 would become part of the escape.
  EXPECT_EQ(direct->changes.at(0).target.id,
            "n\xc3\xa9"
            "1");
  EXPECT_EQ(direct->changes.at(0).before, "a\"b");
  EXPECT_EQ(direct->progress.at(0).total, 10u);

  // Being left is no verdict on the text. The general reader decodes some of these, such as the
  // change with two kinds, of which it keeps "n", and the progress entry with an object as its
  // result. Others fail there as well, such as the protocol version of 2^32 or the text with a
  // stray x after it. Only the refusal is checked here.
  const std::string left[] = {
      R"({"type":"event","protocolVersion":1,"generation":"g","cursor":1,"event":{}})",
      R"({"type":"changes","type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[],"progress":[]})",
      changes_with(
          R"({"target":{"kind":"k","id":"i"},"kind":"m","kind":"n","facets":[],"sources":[],"factGeneration":0})", ""),
      changes_with("", R"({"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"result":{"a":1}})"),
      changes_with(R"({"target":{"kind":"k","id":"i"},"kind":"m","facets":[],"sources":[],"factGeneration":1.0})", ""),
      R"({"type":"changes","protocolVersion":4294967296,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[],"progress":[]})",
      R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":7,"changes":[],"progress":[]} x)",
      "{\"type\":\"changes\",\"protocolVersion\":1,\"vaultInstanceId\":\"v\",\"generation\":\"\xff\",\"cursor\":7,"
      "\"changes\":[],\"progress\":[]}",
      "[]",
      "",
  };
  for (const auto& text : left) EXPECT_FALSE(read_changes_frame(text).has_value()) << text;

  // Left although each holds everything else a "changes" frame holds, as the general
  // reader does not take them as one either.
  const std::string not_changes[] = {
      R"({"type":"event","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":1,"changes":[],"progress":[],"event":{}})",
      changes_with(R"({"target":{"kind":"k","id":"i"},"facets":[],"sources":[],"factGeneration":0})", ""),  // no kind
      changes_with("true", ""),
      changes_with("1.5", ""),
      changes_with("7", ""),
      changes_with("null", ""),
      changes_with(R"("m")", ""),
  };
  // Here the general reader's answer counts too: the first text decodes as an event despite its
  // lists, and the others have an element that is incomplete or no object.
  for (const auto& text : not_changes) {
    EXPECT_FALSE(read_changes_frame(text).has_value()) << text;
    EXPECT_FALSE(decode(text).starts_with("changes")) << decode(text);
  }
}

// In Boost.JSON a value that is move-constructed keeps the memory resource of its source. A field
// simply moved out of the parsed value would therefore still point into the arena and dangle once
// that is gone. These checks compare the resources directly rather than rely on a dangling read to
// show.
TEST(DecodeFrame, KeepsNothingOfTheStorageItWasReadInto) {
  // Declared before the frames, so it is destroyed after them, and all three texts share it.
  json::monotonic_resource arena;
  // A default-constructed storage_ptr refers to the default resource, whose address is what the
  // frames' values are compared with.
  const json::memory_resource* default_resource = json::storage_ptr().get();
  auto decoded = [&](std::string_view text) {
    auto value = read_json(text, Duplicates::KeepLast, &arena);
    EXPECT_TRUE(value) << text;
    // Without this the checks below would prove nothing: a value read into the default storage
    // would pass them even if decoding left everything where it was.
    EXPECT_EQ(value->storage().get(), &arena);
    auto frame = decode_frame(std::move(*value));
    EXPECT_TRUE(frame) << text;
    return std::move(*frame);
  };

  const auto event = decoded(R"({"type":"event","protocolVersion":1,"generation":"g","cursor":1,"event":{"a":[1]}})");
  // Looking at the outermost value is enough, since a Boost.JSON container shares its memory
  // resource with all the values inside it.
  EXPECT_EQ(std::get<Event>(event).event.storage().get(), default_resource);

  // The lists are turned into plain types, and a progress entry's "result" is the part that stays
  // JSON, so that is where the storage has to be checked.
  const auto changes = decoded(
      R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v","generation":"g","cursor":1,"changes":[],)"
      R"("progress":[{"workId":"w","kind":"k","state":"s","total":1,"processed":1,"blocked":0,"result":{"a":[1]}}]})");
  EXPECT_EQ(std::get<Changes>(changes).progress.at(0).result->storage().get(), default_resource);

  // An error keeps two separate pieces of JSON, its details and the recovery's candidates, and
  // each has to leave the arena on its own. The candidates are not part of the shown text, so the
  // comparison in decode would not notice them.
  const auto snapshot =
      decoded(R"({"type":"snapshot-required","protocolVersion":1,"generation":"g","cursor":1,"error":{"code":"c",)"
              R"("message":"m","details":{"a":[1]},"recovery":{"next":[],"candidates":[{"b":2}]}}})");
  const WireError& error = std::get<SnapshotRequired>(snapshot).error;
  EXPECT_EQ(error.details->storage().get(), default_resource);
  EXPECT_EQ(error.recovery->candidates->storage().get(), default_resource);
}

// The match is on the whole string: another case, an underscore for the hyphen, a trailing blank
// or an empty string each make the type unknown.
TEST(FrameTypes, AreKnownExactly) {
  EXPECT_TRUE(is_known_frame_type("event"));
  EXPECT_TRUE(is_known_frame_type("changes"));
  EXPECT_TRUE(is_known_frame_type("snapshot-required"));
  EXPECT_FALSE(is_known_frame_type("Event"));
  EXPECT_FALSE(is_known_frame_type("snapshot_required"));
  EXPECT_FALSE(is_known_frame_type(""));
  EXPECT_FALSE(is_known_frame_type("event "));
}

// The value need not be a complete frame: {"type":"event"} alone is enough. A known name does not
// count as an array element, as a bare string, inside a list under "type", or under another key.
TEST(FrameTypes, AFrameHasAKnownTypeOnlyAsAStringMemberOfAnObject) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"event"})", true},  {R"({"cursor":1,"type":"snapshot-required"})", true},
      {R"({"type":"Event"})", false}, {R"({"type":["event"]})", false},
      {R"({"type":null})", false},    {R"({"kind":"event"})", false},
      {R"(["type","event"])", false}, {R"("event")", false},
  };
  // The result is dereferenced unchecked, so a text added to the table must be valid JSON without
  // repeated keys.
  for (const auto& [text, known] : cases)
    EXPECT_EQ(has_known_frame_type(*read_json(text, Duplicates::Reject)), known) << text;
}

}  // namespace frames_test
}  // namespace tarnwick::protocol
