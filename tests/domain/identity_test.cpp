/*
 * Checks time-ordered version 7 UUIDs stage by stage, then as a whole. Tables cover the pure
 * steps: reducing the clock to 48-bit milliseconds, choosing the next timestamp and counter, and
 * laying both out as text with a random tail. The later tests call uuid() itself and take its text
 * apart again with decode. They rely on one sequence shared by the whole process, so identifiers
 * made between two calls would break the check that the counter rises by one.
 */
#include "domain/identity.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::domain {
namespace identity_test {

using std::chrono::microseconds;
using std::chrono::sys_time;

// One more than the largest 48-bit value. In the clock table kMillisWrap + 5 milliseconds
// therefore comes out as 5.
constexpr std::uint64_t kMillisWrap = std::uint64_t{1} << 48;

// Timestamp, counter and random part read back from the text form.
struct Decoded {
  std::uint64_t timestamp = 0;
  std::uint64_t counter = 0;
  std::uint32_t random = 0;
};

// Reads two hex digits per byte and skips hyphens. The text must be well formed: std::stoul throws
// if a pair does not start with a hex digit, and a short text leaves the remaining bytes zero.
Decoded decode(const std::string& text) {
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < b.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    b[n++] = static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  Decoded d;
  for (int i = 0; i < 6; ++i) d.timestamp = d.timestamp << 8 | b[i];
  // The 42 counter bits are spread around the version and variant, which the masks remove: four
  // bits in byte 6, eight in byte 7, six in byte 8 and 24 in bytes 9 to 11. For a text with "7001"
  // as third group, b[7] is 1 and the counter is 1 << 30.
  d.counter = std::uint64_t{b[6] & 0x0Fu} << 38 | std::uint64_t{b[7]} << 30 | std::uint64_t{b[8] & 0x3Fu} << 24 |
              std::uint64_t{b[9]} << 16 | std::uint64_t{b[10]} << 8 | b[11];
  for (int i = 12; i < 16; ++i) d.random = d.random << 8 | b[i];
  return d;
}

// Text positions (from 0) up to which timestamp, version, variant and counter reach.
constexpr std::size_t kOrderedPrefix = 28;

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Times before the epoch are expected as 0 and not as a huge unsigned number; times beyond 48 bits
// keep their low bits.
struct ClockCase {
  const char* name;
  std::int64_t micros_since_epoch;
  std::uint64_t expected;
};

const ClockCase kClockCases[] = {
    {"epoch", 0, 0},
    {"partial millisecond dropped", 999, 0},
    {"one millisecond", 1000, 1},
    {"remainder dropped", 1999, 1},
    {"a recent time", 1'700'000'000'123'456, 1'700'000'000'123},
    {"just before the epoch", -1, 0},
    {"long before the epoch", -5'000'000'000, 0},
    {"low 48 bits only", static_cast<std::int64_t>((kMillisWrap + 5) * 1000 + 999), 5},
    {"largest 48-bit value", static_cast<std::int64_t>((kMillisWrap - 1) * 1000), kMillisWrap - 1},
};

TEST(UnixMillis48, Table) {
  for (const auto& c : kClockCases) {
    EXPECT_EQ(unix_millis48(sys_time<microseconds>(microseconds(c.micros_since_epoch))), c.expected) << c.name;
  }
}

// An empty last stands for a process that has made no identifier yet.
struct StepCase {
  const char* name;
  std::uint64_t clock;
  std::optional<Sequence> last;
  Sequence expected;
};

// The clock counts only when it is ahead of the last timestamp; otherwise the timestamp stays and
// the counter rises. A full counter borrows the next millisecond: {500, kCounterMax} gives {501,
// 0} even at clock 10. When the clock then reaches 501, counting goes on at {501, 1}, so no pair
// is given twice.
const StepCase kStepCases[] = {
    {"first identifier of the process", 500, std::nullopt, {500, 0}},
    {"first identifier at clock zero", 0, std::nullopt, {0, 0}},
    {"new millisecond starts at counter 0", 501, Sequence{500, 7}, {501, 0}},
    {"same millisecond counts up", 500, Sequence{500, 7}, {500, 8}},
    {"clock set back keeps the last timestamp", 400, Sequence{500, 7}, {500, 8}},
    {"last counter value still fits", 500, Sequence{500, kCounterMax - 1}, {500, kCounterMax}},
    {"counter exhausted moves one millisecond on", 500, Sequence{500, kCounterMax}, {501, 0}},
    {"counter exhausted with the clock behind", 10, Sequence{500, kCounterMax}, {501, 0}},
    {"clock ahead after an exhausted counter", 502, Sequence{500, kCounterMax}, {502, 0}},
    {"clock catching up with a borrowed millisecond", 501, Sequence{501, 0}, {501, 1}},
};

TEST(NextSequence, Table) {
  for (const auto& c : kStepCases) EXPECT_EQ(next_sequence(c.clock, c.last), c.expected) << c.name;
}

// Whatever the clock does, the texts made from consecutive steps sort in order.
TEST(NextSequence, TextsSortInCreationOrderWhateverTheClockDoes) {
  // Starting at {100, kCounterMax - 2}, the first two steps fill the counter and the third moves
  // on to {101, 0}. The clocks 99 to 0 after it all stay at 101 and count up to 6; then 250 starts
  // again at counter 0.
  const std::uint64_t clocks[] = {100, 100, 100, 99, 20, 101, 101, 100, 0, 250, 250, kMillisWrap - 1};
  std::array<std::uint8_t, 16> random;
  // The first text gets the largest random tail, so it would sort too late if the tail had any say
  // before the counter.
  random.fill(0xFF);
  std::optional<Sequence> last = Sequence{100, kCounterMax - 2};
  std::string previous = uuid_text(*last, random);
  for (const auto clock : clocks) {
    last = next_sequence(clock, last);
    random.fill(static_cast<std::uint8_t>(clock));  // the random part must not decide the order
    const std::string text = uuid_text(*last, random);
    EXPECT_LT(previous, text) << "clock " << clock;
    previous = text;
  }
}

struct TextCase {
  const char* name;
  Sequence sequence;
  std::uint8_t random_fill;
  std::string expected;
};

// The single-bit rows sit at the borders between bytes. Bit 24 is the lowest bit of byte 8, giving
// 0x80 | 0x01 = 0x81, and bit 38 the lowest of byte 6, giving 0x71.
const TextCase kTextCases[] = {
    {"zero", {0, 0}, 0x00, "00000000-0000-7000-8000-000000000000"},
    {"random bytes kept only in the last four", {0, 0}, 0xFF, "00000000-0000-7000-8000-0000ffffffff"},
    {"timestamp in the first six bytes", {0x017F22E279B0, 0}, 0x00, "017f22e2-79b0-7000-8000-000000000000"},
    {"counter bit 0", {0, 1}, 0x00, "00000000-0000-7000-8000-000100000000"},
    {"counter bit 23", {0, std::uint64_t{1} << 23}, 0x00, "00000000-0000-7000-8080-000000000000"},
    {"counter bit 24 next to the variant", {0, std::uint64_t{1} << 24}, 0x00, "00000000-0000-7000-8100-000000000000"},
    {"counter bit 29", {0, std::uint64_t{1} << 29}, 0x00, "00000000-0000-7000-a000-000000000000"},
    {"counter bit 30 in byte 7", {0, std::uint64_t{1} << 30}, 0x00, "00000000-0000-7001-8000-000000000000"},
    {"counter bit 38 next to the version", {0, std::uint64_t{1} << 38}, 0x00, "00000000-0000-7100-8000-000000000000"},
    {"largest counter", {0, kCounterMax}, 0x00, "00000000-0000-7fff-bfff-ffff00000000"},
    {"everything set", {kMillisWrap - 1, kCounterMax}, 0xAB, "ffffffff-ffff-7fff-bfff-ffffabababab"},
};

TEST(UuidText, Layout) {
  for (const auto& c : kTextCases) {
    std::array<std::uint8_t, 16> random;
    random.fill(c.random_fill);
    EXPECT_EQ(uuid_text(c.sequence, random), c.expected) << c.name;
  }
}

// The length is asserted first because the loop and the fixed positions index into the text. A
// failed ASSERT leaves only this helper; the calling test runs on.
void expect_well_formed(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;                                          // version, text position 15
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant, position 20
}

TEST(Uuid, WellFormedWithTheCurrentTime) {
  const std::uint64_t before = now_millis();
  const std::string id = uuid();
  const std::uint64_t after = now_millis();
  expect_well_formed(id);
  const auto decoded = decode(id);
  // Both bounds hold only while the system clock is not set back and the sequence has not borrowed
  // a millisecond ahead of it.
  EXPECT_GE(decoded.timestamp, before);
  EXPECT_LE(decoded.timestamp, after);
  EXPECT_EQ(("finder-" + id).size(), 43u);
}

// One thread, one identifier after the other: within a millisecond the counter goes up
// by one; a new millisecond starts at counter 0.
TEST(Uuid, ConsecutiveIdentifiersCountWithinAMillisecond) {
  std::vector<std::string> ids;
  // All identifiers are made before any is checked, so that the slow checks do not spread them
  // over more milliseconds.
  for (int i = 0; i < 20000; ++i) ids.push_back(uuid());
  std::set<std::uint32_t> random_parts;
  int same_millisecond = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    expect_well_formed(ids[i]);
    const auto previous = decode(ids[i - 1]);
    const auto current = decode(ids[i]);
    random_parts.insert(current.random);
    if (current.timestamp == previous.timestamp) {
      ++same_millisecond;
      EXPECT_EQ(ids[i].substr(0, 12 + 1), ids[i - 1].substr(0, 12 + 1));  // 12 hex digits and a hyphen
      EXPECT_EQ(current.counter, previous.counter + 1) << ids[i - 1] << " then " << ids[i];
    } else {
      EXPECT_GT(current.timestamp, previous.timestamp) << ids[i - 1] << " then " << ids[i];
      EXPECT_EQ(current.counter, 0u) << ids[i];
    }
  }
  // Without a pair in the same millisecond the counter check above would never have run.
  EXPECT_GT(same_millisecond, 0) << "20000 identifiers all in different milliseconds";
  // 32 fresh random bits each: a few collisions at most among 20000.
  EXPECT_GT(random_parts.size(), ids.size() - 10);
}

TEST(Uuid, SortInCreationOrderAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // The end of this block joins the threads, so made is complete before it is read. Each thread
    // fills its own element, and the outer vector already has its final size, so no element moves.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        made[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(uuid());
      });
    }
  }
  std::vector<std::string> prefixes;
  for (const auto& ids : made) {
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPerThread));
    for (std::size_t i = 1; i < ids.size(); ++i) {
      // Within one thread the vector order is the creation order. The 28 characters are 24 hex
      // digits, or 12 bytes, and four hyphens; the random tail is left out because it must not
      // decide.
      ASSERT_LT(ids[i - 1].substr(0, kOrderedPrefix), ids[i].substr(0, kOrderedPrefix))
          << ids[i - 1] << " then " << ids[i];
    }
    for (const auto& id : ids) prefixes.push_back(id.substr(0, kOrderedPrefix));
  }
  // Sorting puts equal prefixes side by side, so adjacent_find detects a duplicate between any two
  // threads.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(std::adjacent_find(prefixes.begin(), prefixes.end()), prefixes.end())
      << "two identifiers share timestamp and counter";
}

}  // namespace identity_test
}  // namespace tarnwick::domain
