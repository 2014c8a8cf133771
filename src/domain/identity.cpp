#include "domain/identity.hpp"

#include <mutex>

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

namespace tarnwick::domain {
namespace {

// The sequence is shared by every thread of the process. The lock covers only the
// step itself, never the random bytes or the formatting.
constinit std::mutex g_sequence_mutex;
constinit std::optional<Sequence> g_last_sequence;

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::uint64_t unix_millis48(std::chrono::sys_time<std::chrono::microseconds> now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(millis) & kTimestampMask;
}

Sequence next_sequence(std::uint64_t clock, std::optional<Sequence> last) {
  if (!last || clock > last->timestamp) return {clock, 0};
  if (last->counter < kCounterMax) return {last->timestamp, last->counter + 1};
  return {last->timestamp + 1, 0};
}

std::string uuid_text(Sequence sequence, const std::array<std::uint8_t, 16>& random) {
  std::array<std::uint8_t, 16> bytes = random;
  const std::uint64_t timestamp = sequence.timestamp & kTimestampMask;
  const std::uint64_t counter = sequence.counter & kCounterMax;
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(timestamp >> (8 * (5 - i)));
  bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  bytes[7] = static_cast<std::uint8_t>(counter >> 30);
  bytes[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  bytes[9] = static_cast<std::uint8_t>(counter >> 16);
  bytes[10] = static_cast<std::uint8_t>(counter >> 8);
  bytes[11] = static_cast<std::uint8_t>(counter);

  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kLowerHex[bytes[i] >> 4]);
    text.push_back(kLowerHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::string uuid() {
  const std::uint64_t clock =
      unix_millis48(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  Sequence used;
  {
    const std::lock_guard lock(g_sequence_mutex);
    used = next_sequence(clock, g_last_sequence);
    g_last_sequence = used;
  }
  // With a valid buffer of 16 bytes getentropy fails only on a system without a random
  // source. The bytes then stay zero: order and uniqueness within the process rest on
  // timestamp and counter alone (whatever a failed call left in them is cleared).
  std::array<std::uint8_t, 16> random{};
  if (getentropy(random.data(), random.size()) != 0) random = {};
  return uuid_text(used, random);
}

}  // namespace tarnwick::domain
