#include "fault.hpp"

#include <charconv>
#include <cstdint>

namespace tarnwick::devservice {

namespace {
// A longer delay is almost certainly a typo, and would outlive any client deadline anyway.
constexpr std::uint64_t kMaxDelayMs = 60 * 60 * 1000;
constexpr std::string_view kDelayPrefix = "delay=";
}  // namespace

Expected<Fault, std::string> parse_fault(std::string_view text) {
  if (text == "none") return Fault{};
  if (text == "never-answer") return Fault{Fault::Kind::NeverAnswer, {}};
  if (text == "close-mid-body") return Fault{Fault::Kind::CloseMidBody, {}};
  if (text == "status-500") return Fault{Fault::Kind::Status500, {}};
  if (text.starts_with(kDelayPrefix)) {
    const std::string_view digits = text.substr(kDelayPrefix.size());
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec == std::errc{} && end == digits.data() + digits.size() && ms <= kMaxDelayMs) {
      return Fault{Fault::Kind::Delay, std::chrono::milliseconds(ms)};
    }
    return Unexpected{"delay needs a number of milliseconds up to 3600000, not \"" + std::string(digits) + "\""};
  }
  return Unexpected{"unknown fault \"" + std::string(text) +
                    "\" (expected delay=MS, never-answer, close-mid-body, status-500 or none)"};
}

std::string to_text(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::None: return "none";
    case Fault::Kind::Delay: return "delay=" + std::to_string(fault.delay.count());
    case Fault::Kind::NeverAnswer: return "never-answer";
    case Fault::Kind::CloseMidBody: return "close-mid-body";
    case Fault::Kind::Status500: return "status-500";
  }
  return "none";
}

}  // namespace tarnwick::devservice
