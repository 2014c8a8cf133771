#pragma once
// Frames of a vault's event stream: one JSON object per WebSocket text message,
// tagged by its "type": "event", "changes" or "snapshot-required".
//
// Decoding is lenient as to keys a record does not name (skipped, "type" among
// them) and strict as to the keys it names: a required key must be present with its
// type; an optional key that is absent or null gives none. Integers must be JSON
// integers (no fraction, no exponent) that are not negative and fit the width.
// Records inside a frame (WireError included) follow the same rules; one bad element
// fails the whole frame. A record given as a positional array is not accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/base.hpp"
#include "protocol/expected.hpp"

namespace tarnwick::protocol {

struct StableTarget {
  std::string kind;
  std::string id;

  friend bool operator==(const StableTarget&, const StableTarget&) = default;
};

struct TargetChange {
  StableTarget target;
  std::string kind;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::vector<std::string> facets;
  std::vector<std::string> sources;
  std::uint64_t fact_generation = 0;
  std::optional<std::string> revision;

  friend bool operator==(const TargetChange&, const TargetChange&) = default;
};

struct WorkProgress {
  std::string work_id;
  std::string kind;
  std::string state;
  std::uint64_t total = 0;
  std::uint64_t processed = 0;
  std::uint64_t blocked = 0;
  std::optional<std::uint64_t> not_batched;
  std::optional<boost::json::object> result;

  friend bool operator==(const WorkProgress&, const WorkProgress&) = default;
};

struct Event {
  std::uint32_t protocol_version = 0;
  std::string generation;
  std::uint64_t cursor = 0;
  boost::json::value event;
};

struct Changes {
  std::uint32_t protocol_version = 0;
  std::string vault_instance_id;
  std::string generation;
  std::uint64_t cursor = 0;
  std::vector<TargetChange> changes;
  std::vector<WorkProgress> progress;

  friend bool operator==(const Changes&, const Changes&) = default;
};

struct SnapshotRequired {
  std::uint32_t protocol_version = 0;
  std::optional<std::string> vault_instance_id;
  std::string generation;
  std::uint64_t cursor = 0;
  WireError error;
};

using EventStreamFrame = std::variant<Event, Changes, SnapshotRequired>;

// The frame types this client knows, exactly as they appear in "type".
bool is_known_frame_type(std::string_view type);
// Whether `frame` is an object whose "type" is a string naming one of them: a frame
// decode_frame reads rather than one a reader skips.
bool has_known_frame_type(const boost::json::value& frame);

// Decodes one frame; `value` is consumed. Fails on a non-object, a missing or
// unknown "type", or any named key that is missing or of the wrong type.
Expected<EventStreamFrame, std::string> decode_frame(boost::json::value&& value);

// A "changes" frame read straight from its text, as decode_frame(read_json(text,
// Duplicates::KeepLast)) reads it, for the stream's most frequent frame. Nothing when
// the text is anything but a well-formed "changes" frame in which no member it reads
// is given twice (nor a work progress's "result" other than null): such a text is to
// be read the general way, which also says what is wrong with it.
std::optional<Changes> read_changes_frame(std::string_view text);

std::uint32_t protocol_version(const EventStreamFrame& frame);
const std::string& generation(const EventStreamFrame& frame);
std::uint64_t cursor(const EventStreamFrame& frame);
// Always present for Changes, possibly absent for SnapshotRequired, absent for Event.
std::optional<std::string> vault_instance_id(const EventStreamFrame& frame);

}  // namespace tarnwick::protocol
