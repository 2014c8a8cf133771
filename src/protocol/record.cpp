/*
 * Reads the members of one JSON object into typed fields, and words each fault with the place it
 * was found. A Record holds one error: once it is set, later reads return early and leave their
 * outputs alone, so a caller can read a run of keys and check once at the end. The typed readers
 * all go through find(), which notes the keys asked for and counts those found. no_other_keys()
 * compares these notes with the object, so it belongs after the last read.
 */
#include "protocol/detail/record.hpp"

#include <algorithm>
#include <limits>

#include "protocol/json_reader.hpp"

namespace tarnwick::protocol::detail {

namespace json = boost::json;

// Builds the path from the outermost place inwards by recursing through `parent`, so the whole
// chain must still be alive here. A parent rendering as "error" with key "items" and index 2 gives
// "error.items[2]"; a root with neither key nor index gives "".
std::string Where::render() const {
  std::string out = parent != nullptr ? parent->render() : std::string();
  if (!key.empty()) {
    if (!out.empty()) out += '.';
    out.append(key);
  }
  if (index != kNoIndex) {
    out += '[';
    out += std::to_string(index);
    out += ']';
  }
  return out;
}

std::string describe(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64: return "the integer " + std::to_string(value.get_int64());
    case json::kind::uint64: return "the integer " + std::to_string(value.get_uint64());
    case json::kind::double_: return "a number with a fraction or an exponent, or beyond 64 bits";
    case json::kind::string: {
      // Enough of the text to recognise it, cut at a character boundary.
      constexpr std::size_t kShown = 40;
      std::string_view text(value.get_string().data(), value.get_string().size());
      std::string out = "the string \"";
      if (text.size() <= kShown) {
        out.append(text);
      } else {
        // text[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut would
        // split a character, so it moves back to that character's lead byte: a two-byte character
        // at bytes 39 and 40 gives a cut of 39.
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        out.append(text.substr(0, cut));
        out += "...";
      }
      out += '"';
      return out;
    }
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "an unknown value";
}

// A value that is not an object leaves object_ null with an error set; the ok() checks then keep
// the other methods from dereferencing it.
Record::Record(json::value& value, const Where& where) : object_(value.if_object()), where_(where) {
  if (object_ == nullptr) fail_at("expected an object, got " + describe(value));
}

// Overwrites any earlier error, so callers make sure the record is still ok() first.
void Record::fail_at(std::string_view what) {
  std::string place = where_.render();
  if (place.empty()) {
    error_.assign(what);
  } else {
    error_ = std::move(place);
    error_ += ": ";
    error_.append(what);
  }
}

void Record::fail(std::string error) {
  if (ok()) error_ = std::move(error);
}

// Ask for each key once: found_count_ counts successful lookups, not distinct keys, and
// no_other_keys() relies on it.
json::value* Record::find(std::string_view key) {
  if (!ok()) return nullptr;
  named_.push_back(key);
  // Records are read in the order their keys are usually written: the member after the
  // last one found is tried before a search. Keys are unique once read, so the first
  // match is the only one.
  if (next_ < object_->size()) {
    auto& member = object_->begin()[next_];
    if (member.key() == json::string_view(key.data(), key.size())) {
      ++next_;
      ++found_count_;
      return &member.value();
    }
  }
  auto const it = object_->find(json::string_view(key.data(), key.size()));
  if (it == object_->end()) return nullptr;
  // With members a, b, c, finding b by search sets next_ to 2, so c then matches without one. A
  // miss leaves next_ alone, so an absent optional key does not spoil the guess.
  next_ = static_cast<std::size_t>(it - object_->begin()) + 1;
  ++found_count_;
  return &it->value();
}

json::value* Record::required(std::string_view key) {
  // Without this check, the null that find() returns after an earlier failure would be reported as
  // a missing key, replacing the first error.
  if (!ok()) return nullptr;
  json::value* v = find(key);
  if (v == nullptr) fail_at("missing key \"" + std::string(key) + '"');
  return v;
}

json::value* Record::optional(std::string_view key) { return find(key); }

void Record::wrong_type(std::string_view key, std::string_view expected, const json::value& got) {
  if (!ok()) return;
  std::string what = "key \"";
  what.append(key);
  what += "\": expected ";
  what.append(expected);
  what += ", got ";
  what += describe(got);
  fail_at(what);
}

void Record::no_other_keys() {
  // As many found as there are members means that none is unknown, which spares the scan. For
  // {"a":1,"x":2} with a and b asked for, one is found out of two, and the scan names x.
  if (!ok() || found_count_ == object_->size()) return;
  for (const auto& member : *object_) {
    std::string_view const key(member.key().data(), member.key().size());
    if (std::find(named_.begin(), named_.end(), key) == named_.end()) {
      return fail_at("unknown key \"" + std::string(key) + '"');
    }
  }
}

namespace {

std::string to_string(const json::string& s) { return std::string(s.data(), s.size()); }

}  // namespace

void Record::string(std::string_view key, std::string& out) {
  json::value* v = required(key);
  if (v == nullptr) return;
  if (const json::string* s = v->if_string()) {
    out = to_string(*s);
  } else {
    wrong_type(key, "a string", *v);
  }
}

void Record::optional_string(std::string_view key, std::optional<std::string>& out) {
  json::value* v = optional(key);
  // Absent and null are treated alike: `out` keeps what it held and is not reset.
  if (v == nullptr || v->is_null()) return;
  if (const json::string* s = v->if_string()) {
    out = to_string(*s);
  } else {
    wrong_type(key, "a string or null", *v);
  }
}

void Record::u32(std::string_view key, std::uint32_t& out) {
  json::value* v = required(key);
  if (v == nullptr) return;
  // The upper bound makes the cast below lossless: 4294967296 is refused, as are -1 and 1.0.
  if (auto u = non_negative_integer(*v, std::numeric_limits<std::uint32_t>::max())) {
    out = static_cast<std::uint32_t>(*u);
  } else {
    wrong_type(key, "an integer from 0 to 4294967295", *v);
  }
}

void Record::u64(std::string_view key, std::uint64_t& out) {
  json::value* v = required(key);
  if (v == nullptr) return;
  if (auto u = non_negative_integer(*v, std::numeric_limits<std::uint64_t>::max())) {
    out = *u;
  } else {
    wrong_type(key, "an integer from 0 to 18446744073709551615", *v);
  }
}

void Record::optional_u64(std::string_view key, std::optional<std::uint64_t>& out) {
  json::value* v = optional(key);
  if (v == nullptr || v->is_null()) return;
  if (auto u = non_negative_integer(*v, std::numeric_limits<std::uint64_t>::max())) {
    out = *u;
  } else {
    wrong_type(key, "an integer from 0 to 18446744073709551615, or null", *v);
  }
}

void Record::boolean(std::string_view key, bool& out) {
  json::value* v = required(key);
  if (v == nullptr) return;
  if (const bool* b = v->if_bool()) {
    out = *b;
  } else {
    wrong_type(key, "a boolean", *v);
  }
}

void Record::strings(std::string_view key, std::vector<std::string>& out) {
  json::value* v = required(key);
  if (v == nullptr) return;
  const json::array* array = v->if_array();
  if (array == nullptr) return wrong_type(key, "an array of strings", *v);
  out.clear();
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const json::string* s = (*array)[i].if_string();
    if (s == nullptr) {
      std::string element(key);
      element += '[';
      element += std::to_string(i);
      element += ']';
      // Names the element, as in "tags[2]"; `out` keeps the strings before it.
      return wrong_type(element, "a string", (*array)[i]);
    }
    out.push_back(to_string(*s));
  }
}

void Record::any(std::string_view key, json::value& out) {
  // Assignment moves into out's own storage (a copy when the two differ).
  if (json::value* v = required(key)) out = std::move(*v);
}

void Record::optional_any(std::string_view key, std::optional<json::value>& out) {
  json::value* v = optional(key);
  if (v == nullptr || v->is_null()) return;
  // The explicit default storage makes this a copy when the value lives in an arena, so what is
  // kept does not hold on to the arena. The member's key stays in the object, so no_other_keys()
  // still counts correctly.
  out.emplace(std::move(*v), json::storage_ptr());
}

void Record::optional_object(std::string_view key, std::optional<json::object>& out) {
  json::value* v = optional(key);
  if (v == nullptr || v->is_null()) return;
  if (json::object* o = v->if_object()) {
    out.emplace(std::move(*o), json::storage_ptr());
  } else {
    wrong_type(key, "an object or null", *v);
  }
}

void Record::optional_array(std::string_view key, std::optional<json::array>& out) {
  json::value* v = optional(key);
  if (v == nullptr || v->is_null()) return;
  if (json::array* a = v->if_array()) {
    out.emplace(std::move(*a), json::storage_ptr());
  } else {
    wrong_type(key, "an array or null", *v);
  }
}

}  // namespace tarnwick::protocol::detail
