#include "core/rules/badges.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/rules/within.hpp"
#include "protocol/execution.hpp"

namespace tarnwick::finder {
namespace {

std::string identifier_of(const std::optional<protocol::FileManagerBadge>& badge) {
  if (!badge) return {};
  switch (*badge) {
    case protocol::FileManagerBadge::Conflict: return std::string(kConflictBadge);
    case protocol::FileManagerBadge::Unsaved: return std::string(kUnsavedBadge);
  }
  return {};
}

// The asked paths, found by their exact text or, failing that, by their NFC form.
class AskedPaths {
 public:
  explicit AskedPaths(std::span<const std::string_view> asked) : asked_(asked) {}

  // The asked form of the answered path at `index` of the answer: itself when asked as
  // it is. The service answers in the order asked, so the path asked at the same place
  // is tried before any lookup.
  std::string form_of(std::string path, std::size_t index) {
    if (asked_.empty() || (index < asked_.size() && asked_[index] == path)) return path;
    if (exact_.empty()) exact_.insert(asked_.begin(), asked_.end());
    if (exact_.contains(path)) return path;
    if (by_nfc_.empty()) {  // built once, for the first path not answered as asked
      for (const std::string_view asked : exact_) by_nfc_.try_emplace(to_nfc(asked), asked);
    }
    const auto found = by_nfc_.find(to_nfc(path));
    return found == by_nfc_.end() ? path : std::string(found->second);
  }

 private:
  std::span<const std::string_view> asked_;
  std::unordered_set<std::string_view> exact_;  // built at the first answer out of place
  std::unordered_map<std::string, std::string_view> by_nfc_;
};

}  // namespace

void apply_badges(Host& host, std::optional<boost::json::value> outcome, std::span<const std::string_view> asked,
                  std::span<const std::pair<std::string, std::string>> also) {
  if (!outcome) return;
  auto decoded = protocol::decode_badges_result(std::move(*outcome));
  if (!decoded) return;
  AskedPaths paths(asked);
  BadgeBatch batch;
  batch.reserve(decoded->entries.size());
  for (std::size_t i = 0; i < decoded->entries.size(); ++i) {
    auto& entry = decoded->entries[i];
    batch.emplace_back(paths.form_of(std::move(entry.path), i), identifier_of(entry.badge));
  }
  if (!also.empty()) {
    batch.reserve(batch.size() + also.size());  // the views below stay valid
    std::unordered_map<std::string_view, std::size_t> answered;
    for (std::size_t i = 0; i < batch.size(); ++i) answered[batch[i].first] = i;  // the later wins, as set
    const std::size_t count = batch.size();
    for (const auto& [path, shown] : also) {
      const auto found = answered.find(path);
      if (found != answered.end() && found->second < count) batch.emplace_back(shown, batch[found->second].second);
    }
  }
  set_badges(host, std::move(batch));
}

void set_badges(Host& host, BadgeBatch batch) {
  host.dispatch_main([&host, batch = std::move(batch)] {
    for (const auto& [path, identifier] : batch) host.set_badge_identifier(identifier, path);
  });
}

}  // namespace tarnwick::finder
