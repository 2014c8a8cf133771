/*
 * Turns one JSON object of the event stream into the frame struct its "type" names, held in a
 * variant, and reads shared fields back out of that variant. decode_frame settles the type first,
 * then reads the fields through a single Record, passing nested records to the small decoders
 * above it. finish turns the state of that Record into a frame or an error. The accessors at the
 * end spare callers from asking which frame they hold.
 */
#include "protocol/frames.hpp"

#include <string_view>
#include <utility>

#include "protocol/detail/base.hpp"
#include "protocol/detail/record.hpp"

namespace tarnwick::protocol {

namespace json = boost::json;
using detail::Record;
using detail::Where;

namespace {

constexpr std::string_view kEvent = "event";
constexpr std::string_view kChanges = "changes";
constexpr std::string_view kSnapshotRequired = "snapshot-required";

Expected<StableTarget, std::string> decode_target(json::value& value, const Where& where) {
  Record r(value, where);
  StableTarget target;
  r.string("kind", target.kind);
  r.string("id", target.id);
  if (!r.ok()) return Unexpected{r.take_error()};
  return target;
}

// The change and its target each have a "kind"; the target's is read through a Record of its own
// in decode_target, so the two do not mix.
Expected<TargetChange, std::string> decode_change(json::value& value, const Where& where) {
  Record r(value, where);
  TargetChange change;
  r.record("target", change.target, decode_target);
  r.string("kind", change.kind);
  r.optional_string("before", change.before);
  r.optional_string("after", change.after);
  r.strings("facets", change.facets);
  r.strings("sources", change.sources);
  r.u64("factGeneration", change.fact_generation);
  r.optional_string("revision", change.revision);
  if (!r.ok()) return Unexpected{r.take_error()};
  return change;
}

Expected<WorkProgress, std::string> decode_progress(json::value& value, const Where& where) {
  Record r(value, where);
  WorkProgress progress;
  r.string("workId", progress.work_id);
  r.string("kind", progress.kind);
  r.string("state", progress.state);
  r.u64("total", progress.total);
  r.u64("processed", progress.processed);
  r.u64("blocked", progress.blocked);
  // An absent count stays empty instead of becoming 0, so callers can tell "not given" from
  // "none".
  r.optional_u64("notBatched", progress.not_batched);
  r.optional_object("result", progress.result);
  if (!r.ok()) return Unexpected{r.take_error()};
  return progress;
}

// Fixes the third argument so that the function has the two-parameter form of the other decoders
// and can be passed to r.record.
Expected<WireError, std::string> decode_error(json::value& value, const Where& where) {
  return detail::decode_wire_error(value, where, detail::Unknown::Skip);
}

// Call this after the last read: the ok() check covers the reads made so far, and a partly filled
// frame is dropped on failure.
template <class Frame>
Expected<EventStreamFrame, std::string> finish(Record& r, Frame&& frame) {
  if (!r.ok()) return Unexpected{r.take_error()};
  return EventStreamFrame{std::forward<Frame>(frame)};
}

}  // namespace

// A type added here also needs a branch in decode_frame, whose last branch takes whatever the
// earlier ones leave and would read it as SnapshotRequired.
bool is_known_frame_type(std::string_view type) {
  return type == kEvent || type == kChanges || type == kSnapshotRequired;
}

bool has_known_frame_type(const json::value& frame) {
  // Each step passes a null pointer on, so an array, {} and {"type":5} all end as false without an
  // error.
  const json::object* object = frame.if_object();
  const json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  const json::string* text = type != nullptr ? type->if_string() : nullptr;
  return text != nullptr && is_known_frame_type(std::string_view(text->data(), text->size()));
}

Expected<EventStreamFrame, std::string> decode_frame(json::value&& value) {
  return detail::without_exceptions([&]() -> Expected<EventStreamFrame, std::string> {
    json::value owned = std::move(value);
    Where const root;
    Record r(owned, root);
    const bool known = has_known_frame_type(owned);
    json::value* type_value = r.required("type");
    // This has to come before type_value is dereferenced, since a missing "type" leaves no value
    // to point at.
    if (!r.ok()) return Unexpected{r.take_error()};
    if (!known) {
      r.wrong_type("type", "\"event\", \"changes\" or \"snapshot-required\"", *type_value);
      return Unexpected{r.take_error()};
    }
    // A known type has already been found to be a string, so get_string() cannot fail here.
    const json::string& type_text = type_value->get_string();
    // The view points into owned. Both comparisons below run before any other field is read.
    std::string_view const type(type_text.data(), type_text.size());

    if (type == kEvent) {
      Event frame;
      r.u32("protocolVersion", frame.protocol_version);
      r.string("generation", frame.generation);
      r.u64("cursor", frame.cursor);
      // The payload is kept as JSON, with no check here of what it contains.
      r.any("event", frame.event);
      return finish(r, std::move(frame));
    }
    if (type == kChanges) {
      Changes frame;
      r.u32("protocolVersion", frame.protocol_version);
      r.string("vaultInstanceId", frame.vault_instance_id);
      r.string("generation", frame.generation);
      r.u64("cursor", frame.cursor);
      r.records("changes", frame.changes, decode_change);
      r.records("progress", frame.progress, decode_progress);
      return finish(r, std::move(frame));
    }
    SnapshotRequired frame;
    r.u32("protocolVersion", frame.protocol_version);
    // Optional here, though Changes requires it; vault_instance_id() below returns an optional for
    // this reason.
    r.optional_string("vaultInstanceId", frame.vault_instance_id);
    r.string("generation", frame.generation);
    r.u64("cursor", frame.cursor);
    r.record("error", frame.error, decode_error);
    return finish(r, std::move(frame));
  });
}

std::uint32_t protocol_version(const EventStreamFrame& frame) {
  // This compiles only while each alternative of the variant has the field, so a new frame struct
  // needs it too.
  return std::visit([](const auto& f) { return f.protocol_version; }, frame);
}

const std::string& generation(const EventStreamFrame& frame) {
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // caller would get a dangling reference. The result is valid only as long as the frame.
  return std::visit([](const auto& f) -> const std::string& { return f.generation; }, frame);
}

std::uint64_t cursor(const EventStreamFrame& frame) {
  return std::visit([](const auto& f) { return f.cursor; }, frame);
}

std::optional<std::string> vault_instance_id(const EventStreamFrame& frame) {
  // The plain string is wrapped, so even an empty identifier gives an optional that holds a value.
  if (const auto* changes = std::get_if<Changes>(&frame)) return changes->vault_instance_id;
  if (const auto* snapshot = std::get_if<SnapshotRequired>(&frame)) return snapshot->vault_instance_id;
  return std::nullopt;
}

}  // namespace tarnwick::protocol
