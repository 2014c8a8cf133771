/*
 * Converts between the text of a fault and a Fault value. Both directions look through one table
 * for the kinds that have no parameter and treat the delay, which carries a number, in a branch of
 * its own.
 */
#include "fault.hpp"

#include <charconv>
#include <cstdint>

namespace tarnwick::devservice {

namespace {
// A longer delay is almost certainly a typo, and would outlive any client deadline anyway.
constexpr std::uint64_t kMaxDelayMs = 60 * 60 * 1000;
constexpr std::string_view kDelayPrefix = "delay=";

// The faults without a parameter, by their text.
struct Named {
  std::string_view text;
  Fault::Kind kind;
};
// The kinds listed in parse_fault's error message are written out by hand, so a new entry has to
// be added there too. A kind left out of this table prints as "none".
constexpr Named kNamed[] = {
    {"none", Fault::Kind::None},
    {"never-answer", Fault::Kind::NeverAnswer},
    {"close-mid-body", Fault::Kind::CloseMidBody},
    {"status-500", Fault::Kind::Status500},
    {"huge-content-length", Fault::Kind::HugeContentLength},
    {"close-without-tcp-close", Fault::Kind::CloseWithoutTcpClose},
    {"refuse-streams", Fault::Kind::RefuseStreams},
};
}  // namespace

Expected<Fault, std::string> parse_fault(std::string_view text) {
  for (const Named& named : kNamed) {
    if (text == named.text) return Fault{named.kind, {}};
  }
  if (text.starts_with(kDelayPrefix)) {
    const std::string_view digits = text.substr(kDelayPrefix.size());
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // from_chars also succeeds on a leading number, so the end check is what refuses "250ms".
    // Empty digits, a minus sign and a number too big for 64 bits already set ec.
    if (ec == std::errc{} && end == digits.data() + digits.size() && ms <= kMaxDelayMs) {
      return Fault{Fault::Kind::Delay, std::chrono::milliseconds(ms)};
    }
    return Unexpected{"delay needs a number of milliseconds up to 3600000, not \"" + std::string(digits) + "\""};
  }
  return Unexpected{"unknown fault \"" + std::string(text) +
                    "\" (expected delay=MS, never-answer, close-mid-body, status-500, huge-content-length, "
                    "close-without-tcp-close, refuse-streams or none)"};
}

std::string to_text(const Fault& fault) {
  if (fault.kind == Fault::Kind::Delay) return "delay=" + std::to_string(fault.delay.count());
  for (const Named& named : kNamed) {
    if (fault.kind == named.kind) return std::string(named.text);
  }
  return "none";
}

}  // namespace tarnwick::devservice
