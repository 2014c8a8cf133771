// A "changes" frame read straight from its text, without a JSON value in between: the
// stream's most frequent frame, decoded per message. The reader is a parser handler
// that fills the frame as the members arrive and gives up at the first thing it does
// not take as read_json + decode_frame would; the caller then reads the text that way,
// which accepts the same frames and says what is wrong with the others.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

#include "protocol/frames.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::protocol {
namespace {
// Named, so that its names meet no others of this library in a unity build.
namespace changes_reading {

namespace json = boost::json;

// The members this reader takes, each in the record it belongs to.
enum class Field : std::uint8_t {
  Unknown,  // skipped, whatever its value
  // the frame
  Type,
  ProtocolVersion,
  VaultInstanceId,
  Generation,
  Cursor,
  Changes,
  Progress,
  // a change
  Target,
  ChangeKind,
  Before,
  After,
  Facets,
  Sources,
  FactGeneration,
  Revision,
  // a change's target
  TargetKind,
  TargetId,
  // a work progress
  WorkId,
  WorkKind,
  State,
  Total,
  Processed,
  Blocked,
  NotBatched,
  Result,
};

enum class Scope : std::uint8_t { Frame, ChangeList, Change, Target, StringList, ProgressList, Progress };

struct Member {
  std::string_view key;
  Field field;
};

constexpr Member kFrameMembers[] = {{"type", Field::Type},
                                    {"protocolVersion", Field::ProtocolVersion},
                                    {"vaultInstanceId", Field::VaultInstanceId},
                                    {"generation", Field::Generation},
                                    {"cursor", Field::Cursor},
                                    {"changes", Field::Changes},
                                    {"progress", Field::Progress}};
constexpr Member kChangeMembers[] = {{"target", Field::Target},
                                     {"kind", Field::ChangeKind},
                                     {"before", Field::Before},
                                     {"after", Field::After},
                                     {"facets", Field::Facets},
                                     {"sources", Field::Sources},
                                     {"factGeneration", Field::FactGeneration},
                                     {"revision", Field::Revision}};
constexpr Member kTargetMembers[] = {{"kind", Field::TargetKind}, {"id", Field::TargetId}};
constexpr Member kProgressMembers[] = {{"workId", Field::WorkId},         {"kind", Field::WorkKind},
                                       {"state", Field::State},           {"total", Field::Total},
                                       {"processed", Field::Processed},   {"blocked", Field::Blocked},
                                       {"notBatched", Field::NotBatched}, {"result", Field::Result}};

// The members of a record, the bit of each (its place in the list), and the bits of
// those that must be there.
template <std::size_t N>
std::pair<Field, std::uint32_t> look_up(const Member (&members)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i].key == key) return {members[i].field, std::uint32_t{1} << i};
  }
  return {Field::Unknown, 0};
}

constexpr std::uint32_t kFrameRequired = 0b1111111;      // all seven
constexpr std::uint32_t kChangeRequired = 0b01110011;    // target, kind, facets, sources, factGeneration
constexpr std::uint32_t kTargetRequired = 0b11;          // kind, id
constexpr std::uint32_t kProgressRequired = 0b00111111;  // all but notBatched and result

class Handler {
 public:
  // The general reader's limits, those of the values it builds.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  Changes frame;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skipping_ > 0 || (!levels_.empty() && field_ == Field::Unknown && in_object())) return skip_open();
    if (levels_.empty()) return enter(Scope::Frame);
    switch (levels_.back().scope) {
      case Scope::ChangeList: frame.changes.emplace_back(); return enter(Scope::Change);
      case Scope::ProgressList: frame.progress.emplace_back(); return enter(Scope::Progress);
      case Scope::Change:
        if (field_ == Field::Target) return enter(Scope::Target);
        break;
      default: break;
    }
    return give_up(ec);  // an object where this reader takes none (a progress's result among them)
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    if (skipping_ > 0) return skip_close();
    const Level level = levels_.back();
    levels_.pop_back();
    const std::uint32_t required = level.scope == Scope::Frame    ? kFrameRequired
                                   : level.scope == Scope::Change ? kChangeRequired
                                   : level.scope == Scope::Target ? kTargetRequired
                                                                  : kProgressRequired;
    if ((level.seen & required) != required) return give_up(ec);
    return level.scope != Scope::Frame || type_ == "changes" || give_up(ec);
  }

  bool on_array_begin(json::error_code& ec) {
    if (skipping_ > 0 || (field_ == Field::Unknown && in_object())) return skip_open();
    switch (field_) {
      // Room ahead for a usual batch: regrowing moves every change read so far.
      case Field::Changes: return in(Scope::Frame) && (frame.changes.reserve(16), enter(Scope::ChangeList));
      case Field::Progress: return in(Scope::Frame) && enter(Scope::ProgressList);
      case Field::Facets:
      case Field::Sources:
        strings_ = field_ == Field::Facets ? &frame.changes.back().facets : &frame.changes.back().sources;
        strings_->reserve(4);
        return enter(Scope::StringList);
      default: return give_up(ec);
    }
  }
  bool on_array_end(std::size_t, json::error_code&) {
    if (skipping_ > 0) return skip_close();
    levels_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipping_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipping_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) key = text_.append(s.data(), s.size());
    Level& level = levels_.back();
    std::pair<Field, std::uint32_t> found;
    switch (level.scope) {
      case Scope::Frame: found = look_up(kFrameMembers, key); break;
      case Scope::Change: found = look_up(kChangeMembers, key); break;
      case Scope::Target: found = look_up(kTargetMembers, key); break;
      default: found = look_up(kProgressMembers, key); break;
    }
    text_.clear();
    // A member given twice keeps its last value there; here it is given up on.
    if ((level.seen & found.second) != 0) return give_up(ec);
    level.seen |= found.second;
    field_ = found.first;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipping_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipping_ > 0) return true;
    std::string* out = nullptr;
    if (in(Scope::StringList)) {
      out = &strings_->emplace_back();
    } else if (!in_object()) {
      return give_up(ec);
    } else if (field_ != Field::Unknown) {
      out = string_for(field_);
      if (out == nullptr) return give_up(ec);
    }
    if (out != nullptr) {
      if (text_.empty()) {
        out->assign(s.data(), s.size());
      } else {
        *out = std::move(text_.append(s.data(), s.size()));
      }
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    return i >= 0 ? on_uint64(static_cast<std::uint64_t>(i), {}, ec) : scalar(ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    if (skipping_ > 0 || !in_object()) return skipping_ > 0 || give_up(ec);
    if (field_ == Field::ProtocolVersion) {
      if (u > std::numeric_limits<std::uint32_t>::max()) return give_up(ec);
      frame.protocol_version = static_cast<std::uint32_t>(u);
      return true;
    }
    if (std::uint64_t* out = integer_for(field_)) {
      *out = u;
      return true;
    }
    if (field_ == Field::NotBatched) {
      frame.progress.back().not_batched = u;
      return true;
    }
    return scalar(ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) {
    if (skipping_ > 0) return true;
    // Absent, for an optional member: none is set yet, since none is given twice.
    switch (field_) {
      case Field::Unknown:
      case Field::Before:
      case Field::After:
      case Field::Revision:
      case Field::NotBatched:
      case Field::Result: return in_object() || give_up(ec);
      default: return give_up(ec);
    }
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Level {
    Scope scope;
    std::uint32_t seen = 0;  // bits of the members read so far
  };

  bool in(Scope scope) const { return !levels_.empty() && levels_.back().scope == scope; }
  bool in_object() const { return in(Scope::Frame) || in(Scope::Change) || in(Scope::Target) || in(Scope::Progress); }

  bool enter(Scope scope) {
    levels_.push_back(Level{scope});
    field_ = Field::Unknown;
    return true;
  }

  // A value of an unknown member, or of none this reader takes.
  bool scalar(json::error_code& ec) {
    return skipping_ > 0 || (field_ == Field::Unknown && in_object()) || give_up(ec);
  }
  bool skip_open() {
    ++skipping_;
    return true;
  }
  bool skip_close() {
    --skipping_;
    return true;
  }

  static bool give_up(json::error_code& ec) {
    ec = json::error::syntax;  // which one does not matter: the caller reads the text again
    return false;
  }

  std::string* string_for(Field field) {
    switch (field) {
      case Field::Type: return &type_;
      case Field::VaultInstanceId: return &frame.vault_instance_id;
      case Field::Generation: return &frame.generation;
      case Field::ChangeKind: return &frame.changes.back().kind;
      case Field::Before: return &frame.changes.back().before.emplace();
      case Field::After: return &frame.changes.back().after.emplace();
      case Field::Revision: return &frame.changes.back().revision.emplace();
      case Field::TargetKind: return &frame.changes.back().target.kind;
      case Field::TargetId: return &frame.changes.back().target.id;
      case Field::WorkId: return &frame.progress.back().work_id;
      case Field::WorkKind: return &frame.progress.back().kind;
      case Field::State: return &frame.progress.back().state;
      default: return nullptr;
    }
  }

  std::uint64_t* integer_for(Field field) {
    switch (field) {
      case Field::Cursor: return &frame.cursor;
      case Field::FactGeneration: return &frame.changes.back().fact_generation;
      case Field::Total: return &frame.progress.back().total;
      case Field::Processed: return &frame.progress.back().processed;
      case Field::Blocked: return &frame.progress.back().blocked;
      default: return nullptr;
    }
  }

  boost::container::small_vector<Level, 8> levels_;
  Field field_ = Field::Unknown;  // the member whose value comes next
  std::size_t skipping_ = 0;      // depth inside a value that is skipped
  std::string text_;              // a key or string that came in parts
  std::string type_;
  std::vector<std::string>* strings_ = nullptr;  // the list being filled
};

}  // namespace changes_reading
}  // namespace

std::optional<Changes> read_changes_frame(std::string_view text) {
  namespace json = boost::json;
  using changes_reading::Handler;
  try {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    json::basic_parser<Handler> parser(options);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::nullopt;
    return std::move(parser.handler().frame);
  } catch (...) {
    return std::nullopt;  // out of memory, say: the general reader says what it can
  }
}

}  // namespace tarnwick::protocol
