#pragma once
// Reading a record's fields out of a JSON object, shared by the message, frame and
// result readers. Internal to the protocol library.
//
//   Record r(value, where);
//   r.string("code", error.code);              // required
//   r.optional_string("hint", recovery.hint);  // absent or null: none
//   r.no_other_keys();                         // only for strict records
//   if (!r.ok()) return Unexpected{r.take_error()};
//
// The first failure is kept and turns every later read into a no-op; its message
// names the record's place in the message ("changes[2].target") and the key.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/expected.hpp"

namespace tarnwick::protocol::detail {

// A record's place in a message, rendered only when a read fails.
struct Where {
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

  const Where* parent = nullptr;
  std::string_view key;          // the member the record (or its array) is the value of
  std::size_t index = kNoIndex;  // the record's position in that array

  // "" for the root, else e.g. "error.recovery" or "changes[2].target".
  std::string render() const;
};

// "a string", "null", "a negative integer", ...: what a value is, for messages.
std::string describe(const boost::json::value& value);

class Record {
 public:
  // Fails (see ok()) unless `value` is an object. Reads take values out of it.
  Record(boost::json::value& value, const Where& where);

  bool ok() const { return error_.empty(); }
  std::string take_error() { return std::move(error_); }

  void string(std::string_view key, std::string& out);
  void optional_string(std::string_view key, std::optional<std::string>& out);
  void u32(std::string_view key, std::uint32_t& out);
  void u64(std::string_view key, std::uint64_t& out);
  void optional_u64(std::string_view key, std::optional<std::uint64_t>& out);
  void boolean(std::string_view key, bool& out);
  void strings(std::string_view key, std::vector<std::string>& out);
  // The values taken out whole below land in the default storage, whatever the
  // message was read into: a decoded record never holds on to a message's arena.
  // Any value, null included; required; moved into the storage of `out`.
  void any(std::string_view key, boost::json::value& out);
  // Any value; null reads as absent.
  void optional_any(std::string_view key, std::optional<boost::json::value>& out);
  void optional_object(std::string_view key, std::optional<boost::json::object>& out);
  void optional_array(std::string_view key, std::optional<boost::json::array>& out);

  // Nested records: `decode(boost::json::value&, const Where&)` gives Expected<T, std::string>.
  template <class T, class Decode>
  void record(std::string_view key, T& out, Decode decode);
  template <class T, class Decode>
  void optional_record(std::string_view key, std::optional<T>& out, Decode decode);
  template <class T, class Decode>
  void records(std::string_view key, std::vector<T>& out, Decode decode);

  // The member named `key`, or null when absent (a required one fails then). For fields
  // of their own kind; report a value of the wrong kind with wrong_type().
  boost::json::value* required(std::string_view key);
  boost::json::value* optional(std::string_view key);
  void wrong_type(std::string_view key, std::string_view expected, const boost::json::value& got);
  void fail(std::string error);

  // Fails on any member that no read above has named.
  void no_other_keys();

 private:
  boost::json::value* find(std::string_view key);
  void fail_at(std::string_view what);

  boost::json::object* object_ = nullptr;
  const Where& where_;
  std::string error_;
  // Every key a read has named, for no_other_keys(): held inline up to the size of
  // the largest record, and grown beyond it.
  boost::container::small_vector<std::string_view, 8> named_;
  std::size_t found_count_ = 0;
  std::size_t next_ = 0;  // the member after the last one found
};

// Runs `read` so that running out of memory (or any other exception from the JSON or
// standard library) is a failed read rather than an exception leaving the library.
template <class Read>
auto without_exceptions(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return Unexpected{std::string("out of memory")};
  } catch (const std::exception& e) {
    return Unexpected{std::string(e.what())};
  }
}

template <class T, class Decode>
void Record::record(std::string_view key, T& out, Decode decode) {
  boost::json::value* v = required(key);
  if (v == nullptr) return;
  Where const where{&where_, key};
  auto decoded = decode(*v, where);
  if (decoded) {
    out = std::move(*decoded);
  } else {
    fail(std::move(decoded).error());
  }
}

template <class T, class Decode>
void Record::optional_record(std::string_view key, std::optional<T>& out, Decode decode) {
  boost::json::value* v = optional(key);
  if (v == nullptr || v->is_null()) return;
  Where const where{&where_, key};
  auto decoded = decode(*v, where);
  if (decoded) {
    out.emplace(std::move(*decoded));
  } else {
    fail(std::move(decoded).error());
  }
}

template <class T, class Decode>
void Record::records(std::string_view key, std::vector<T>& out, Decode decode) {
  boost::json::value* v = required(key);
  if (v == nullptr) return;
  boost::json::array* array = v->if_array();
  if (array == nullptr) return wrong_type(key, "an array", *v);
  out.clear();
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    Where const where{&where_, key, i};
    auto decoded = decode((*array)[i], where);
    if (!decoded) return fail(std::move(decoded).error());
    out.push_back(std::move(*decoded));
  }
}

}  // namespace tarnwick::protocol::detail
