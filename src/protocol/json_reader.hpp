#pragma once
// The project's one JSON reader.
//
// Strictness, whatever the caller:
// - the whole text is one JSON value (RFC 8259); only JSON whitespace may follow it;
// - the text must be valid UTF-8; no comments, no trailing commas, no NaN/Infinity;
// - nesting deeper than kMaxJsonDepth arrays/objects fails the read;
// - numbers: an integer that fits int64 is kept as int64, else one that fits uint64
//   as uint64; anything else (a fraction, an exponent, or an integer beyond 64 bits)
//   becomes the nearest double, converted exactly (std::from_chars), so every
//   shortest-form double reads back bit for bit. "-0" reads as the int64 0; a
//   number beyond the double range reads as an infinity (or a zero), whatever the
//   number of digits of its exponent (1e99999999999999999999 too).
// - duplicate keys within one object: rejected, or the last one kept (event frames
//   and query results), as the caller asks; replies of the service reject them only
//   in their own records (read_json_message).
// Objects keep their members in the order of the text.
//
// The value is allocated from `storage` when one is given (the default resource
// otherwise): a message read and decoded at once reads fastest into an arena,
// boost::json::make_shared_resource<boost::json::monotonic_resource>().
//
// A failure is a message saying what was wrong and, for a fault of the text, at which
// byte of it the reader stopped ("syntax error at byte 7"); invalid UTF-8 is named as
// such, at the start of its sequence ("invalid UTF-8 at byte 3"). No exception escapes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "protocol/expected.hpp"

namespace tarnwick::protocol {

enum class Duplicates { Reject, KeepLast };

inline constexpr std::size_t kMaxJsonDepth = 512;

Expected<boost::json::value, std::string> read_json(std::string_view text, Duplicates duplicates,
                                                    const boost::json::storage_ptr& storage = {});

// Bytes of arena to set aside per byte of text read: a value takes about as many bytes
// as its text, and the containers' spare capacity some more.
inline constexpr std::size_t kArenaBytesPerTextByte = 3;

// A storage for one message read and decoded at once: a shared arena with room for a
// value read from `text_size` bytes, released with the last value that uses it.
boost::json::storage_ptr message_storage(std::size_t text_size);

// The value of a JSON integer that is not negative and at most `max`, as the reader
// keeps it (int64 when it fits, uint64 beyond); nullopt for anything else, a double
// whose value is whole included (the text had a fraction or an exponent).
std::optional<std::uint64_t> non_negative_integer(const boost::json::value& value,
                                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A record nested in a message read with read_json_message: the object that is the
// value of member `key` of record number `parent`. The root object is record 0 and
// the record at index i of the list is record i + 1.
struct NestedRecord {
  std::size_t parent;
  std::string_view key;
};

// Reads a message whose own records reject a repeated key while the free-form values
// they carry (a query's result, an error's details) keep the last one, as any value
// read with Duplicates::KeepLast does. For {"requestId": .., "error": {.., "recovery":
// {..}}} the records are the root, {0, "error"} and {1, "recovery"}. Objects inside
// arrays are never records. Otherwise as read_json.
Expected<boost::json::value, std::string> read_json_message(std::string_view text,
                                                            std::span<const NestedRecord> records,
                                                            const boost::json::storage_ptr& storage = {});

}  // namespace tarnwick::protocol
