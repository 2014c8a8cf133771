#pragma once
// Identifiers of this client: UUID version 7 (RFC 9562) as text.
//
// The leading 48 bits are the Unix time in milliseconds and the next 42 bits a
// counter, so identifiers made by one process sort, as text, in the order in which
// they were made, also within one millisecond and across threads. The last 32 bits
// are fresh random bits, which set apart identifiers of different processes.
//
//   uuid() == "0190f3a2-5c1e-7000-8000-3b9d0c41e7a5"   (counter 0 of its millisecond)

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::domain {

// A new identifier: 36 lower-case characters in groups of 8-4-4-4-12. Any thread.
std::string uuid();

// The steps of `uuid`, exposed so that clock and counter behaviour can be tested
// without waiting for the clock.

inline constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << 42) - 1;

// The timestamp and counter that one identifier carries; also the sequence state
// that the next identifier is derived from.
struct Sequence {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::uint64_t counter = 0;    // 42 bits

  friend bool operator==(const Sequence&, const Sequence&) = default;
};

// The clock value an identifier is made from: whole milliseconds since the Unix
// epoch, low 48 bits; 0 for any time before the epoch.
std::uint64_t unix_millis48(std::chrono::sys_time<std::chrono::microseconds> now);

// One step of the process-wide sequence. A clock ahead of the last timestamp starts
// that millisecond at counter 0. A clock equal to it, or behind it (the system clock
// was set back), keeps the last timestamp and takes the next counter; when the
// counter is exhausted the timestamp moves one millisecond ahead of the clock.
// The timestamp handed out therefore never goes backwards.
Sequence next_sequence(std::uint64_t clock, std::optional<Sequence> last);

// The text of the identifier made of `sequence` and `random`: bytes 0 to 11 of
// `random` are replaced by the timestamp, version 7, the variant bits 10 and the
// counter; bytes 12 to 15 are kept.
std::string uuid_text(Sequence sequence, const std::array<std::uint8_t, 16>& random);

}  // namespace tarnwick::domain
