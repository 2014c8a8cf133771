#include "core/known_paths.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace tarnwick::finder {
namespace {

// Calls `part` with each component of `path` that counts, in order.
template <class Part>
void for_each_part(std::string_view path, const Part& part) {
  const bool absolute = path.starts_with('/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    const bool leading = start == 0 && !absolute;
    if (!piece.empty() && (piece != "." || leading)) part(piece);
    start = end + 1;
  }
}

// Texts live in blocks of this size; a longer one gets a block of its own.
constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

// A slot is 0 (empty), 1 (a tombstone), or an entry's index + 2 in its low bits with
// the top bits of the entry's hash above them, so that a probe seldom looks at a text
// that is not the one sought.
constexpr unsigned kIndexBits = 26;
constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
constexpr std::uint32_t kEmptySlot = 0, kTombstone = 1;
constexpr std::size_t kMaxEntries = kIndexMask - 2;

std::uint32_t slot_of(std::uint32_t index, std::size_t hash) {
  return static_cast<std::uint32_t>(hash >> (64 - (32 - kIndexBits))) << kIndexBits | (index + 2);
}
bool tag_matches(std::uint32_t slot, std::size_t hash) { return (slot ^ slot_of(0, hash)) >> kIndexBits == 0; }
std::uint32_t index_in(std::uint32_t slot) { return (slot & kIndexMask) - 2; }

std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

// Slots for `count` entries: a power of two, at most four fifths full.
std::size_t slots_for(std::size_t count) {
  std::size_t capacity = 16;
  while (count * 5 > capacity * 4) capacity *= 2;
  return capacity;
}

}  // namespace

std::string canonical_path(std::string_view path) {
  std::string out(path.starts_with('/') ? "/" : "");
  bool first = true;
  for_each_part(path, [&](std::string_view part) {
    if (!first) out += '/';
    out += part;
    first = false;
  });
  return out;
}

bool is_canonical(std::string_view path) {
  if (path == "/") return true;
  // One pass over the slashes: none may end the path, or be followed by another, or
  // by a "." that ends its component.
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    const std::string_view rest = path.substr(at + 1);
    if (rest.empty() || rest[0] == '/' || (rest[0] == '.' && (rest.size() == 1 || rest[1] == '/'))) return false;
  }
  return true;
}

std::optional<std::string_view> parent_of_canonical(std::string_view path) {
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::string_view();
  return path.substr(0, last == 0 ? 1 : last);
}

bool shown_in(std::string_view directory, std::string_view path) {
  const std::string canonical = canonical_path(path);
  const auto parent = parent_of_canonical(canonical);
  return parent && *parent == directory;
}

const char* KnownPaths::store(std::string_view path) {
  if (path.size() > kBlockSize / 4) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(path.size()));
    std::memcpy(blocks_.back().get(), path.data(), path.size());
    return blocks_.back().get();
  }
  if (path.size() > room_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    cursor_ = blocks_.back().get();
    room_ = kBlockSize;
  }
  char* at = cursor_;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  cursor_ += path.size();
  room_ -= path.size();
  return at;
}

std::size_t KnownPaths::find_slot(std::string_view path, std::size_t hash, bool& found) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t free = slots_.size();
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == kEmptySlot) {
      found = false;
      return free < slots_.size() ? free : at;
    }
    if (slot == kTombstone) {
      if (free == slots_.size()) free = at;
    } else if (tag_matches(slot, hash) && text(index_in(slot)) == path) {
      found = true;
      return at;
    }
  }
}

void KnownPaths::rebuild_slots(std::size_t count) {
  slots_.assign(slots_for(count), kEmptySlot);
  tombstones_ = 0;
  ++rebuilds_;
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].flags & kGone) continue;
    const std::size_t hash = hash_of(text(i));
    std::size_t at = hash & mask;
    while (slots_[at] != kEmptySlot) at = (at + 1) & mask;
    slots_[at] = slot_of(i, hash);
  }
}

void KnownPaths::ask(std::string_view path, bool nfc) {
  owner_.check();
  if (path.size() > UINT32_MAX) throw std::length_error("a path too long to keep");
  if (slots_.empty()) rebuild_slots(1);
  const std::size_t hash = hash_of(path);
  bool found = false;
  std::size_t at = find_slot(path, hash, found);
  // Only a path that takes an empty place adds to the load: one taking back a
  // forgotten path's place must not rebuild a full table on every turn.
  if (!found && slots_[at] == kEmptySlot && (live_ + tombstones_ + 1) * 5 > slots_.size() * 4) {
    rebuild_slots(live_ + 1);
    at = find_slot(path, hash, found);
  }
  if (found) {
    const std::uint32_t index = index_in(slots_[at]);
    if ((entries_[index].flags & kDue) == 0) {
      make_due(index);
    } else {
      asked_now(index);  // keeps its place in queue_: asking again never puts it off
    }
    return;
  }
  if (entries_.size() >= kMaxEntries) throw std::length_error("too many known paths");
  const auto index = static_cast<std::uint32_t>(entries_.size());
  const auto flags = static_cast<std::uint8_t>((nfc ? kNfc : 0) | (is_canonical(path) ? kCanonical : 0));
  entries_.push_back(Entry{store(path), static_cast<std::uint32_t>(path.size()), flags});
  if (slots_[at] == kTombstone) --tombstones_;  // a forgotten path's place, taken again
  slots_[at] = slot_of(index, hash);
  ++live_;
  make_due(index);
}

void KnownPaths::ask_again_within(const RootForm& root, const std::optional<RootForm>& resolved) {
  owner_.check();
  ask_again_if([&](std::string_view path, bool nfc) {
    if (!nfc) return root.holds(path) || (resolved && resolved->holds(path));
    return root.holds_nfc(path) || (resolved && resolved->holds_nfc(path));
  });
}

void KnownPaths::make_due(std::uint32_t index) {
  Entry& entry = entries_[index];
  if ((entry.flags & kQueued) == 0) queue_.push_back(index);
  entry.flags |= kDue | kQueued;
  ++due_;
  asked_now(index);
}

void KnownPaths::asked_now(std::uint32_t index) {
  if (!recent_.empty() && recent_.back() == index) return;
  if (recent_.size() == kMaxRecent) recent_.erase(recent_.begin(), recent_.begin() + kMaxRecent / 2);
  recent_.push_back(index);
}

void KnownPaths::drop_gone_places() {
  const auto gone = [this](std::uint32_t index) { return (entries_[index].flags & kGone) != 0; };
  std::erase_if(queue_, gone);
  std::erase_if(recent_, gone);
}

void KnownPaths::forget(std::uint32_t index) {
  Entry& entry = entries_[index];
  const std::size_t hash = hash_of(text(entry));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] == kTombstone || slots_[at] == kEmptySlot || index_in(slots_[at]) != index) at = (at + 1) & mask;
  slots_[at] = kTombstone;
  ++tombstones_;
  if (entry.flags & kDue) --due_;
  entry.flags = kGone;
  --live_;
}

void KnownPaths::forget_children_of(std::string_view directory) {
  owner_.check();
  const std::string dir = canonical_path(directory);
  std::size_t forgotten = 0;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.flags & kGone) continue;
    const std::string_view path = text(entry);
    if (entry.flags & kCanonical) {
      // Its parent is a prefix of it: most paths fail on that already.
      if (!path.starts_with(dir)) continue;
      const auto parent = parent_of_canonical(path);
      if (!parent || *parent != dir) continue;
    } else if (!shown_in(dir, path)) {
      continue;
    }
    forget(i);
    ++forgotten;
  }
  if (forgotten == 0) return;
  drop_gone_places();  // a forgotten entry may hold a place without being due
  // Forgotten entries are dropped once they outnumber the known ones.
  if (entries_.size() - live_ > std::max<std::size_t>(live_, 1024) || live_ == 0) compact();
}

void KnownPaths::compact() {
  drop_gone_places();
  const auto old_blocks = std::exchange(blocks_, {});
  cursor_ = nullptr;
  room_ = 0;
  std::vector<std::uint32_t> moved_to(entries_.size(), 0);
  std::vector<Entry> kept;
  kept.reserve(live_);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry entry = entries_[i];
    if (entry.flags & kGone) continue;
    moved_to[i] = static_cast<std::uint32_t>(kept.size());
    entry.data = store(text(entry));
    kept.push_back(entry);
  }
  entries_ = std::move(kept);
  for (auto& index : queue_) index = moved_to[index];
  for (auto& index : recent_) index = moved_to[index];
  rebuild_slots(live_);
}

PathBatch KnownPaths::take_due(std::size_t most) {
  owner_.check();
  const std::size_t count = std::min(most, due_);
  // The recent share, latest first, of what was asked since the last take (without
  // new asking, the whole batch goes to the longest due); then the rest from the front
  // of queue_, where an entry no longer due (taken through the recent share) is passed.
  std::vector<std::uint32_t> recent;
  recent.reserve(std::min(count, most / kRecentShare));
  while (recent.size() < most / kRecentShare && recent.size() < count && !recent_.empty()) {
    const std::uint32_t index = recent_.back();
    recent_.pop_back();
    Entry& entry = entries_[index];
    if ((entry.flags & kDue) == 0) continue;
    entry.flags &= static_cast<std::uint8_t>(~kDue);
    recent.push_back(index);
  }
  recent_.clear();
  std::vector<std::uint32_t> taken;
  taken.reserve(count);
  while (taken.size() + recent.size() < count) {
    const std::uint32_t index = queue_.front();
    queue_.pop_front();
    Entry& entry = entries_[index];
    const bool due = (entry.flags & kDue) != 0;
    entry.flags &= static_cast<std::uint8_t>(~(kDue | kQueued));
    if (due) taken.push_back(index);
  }
  taken.insert(taken.end(), recent.rbegin(), recent.rend());
  std::size_t bytes = 0;
  for (const std::uint32_t index : taken) bytes += entries_[index].size;
  PathBatch batch;
  batch.text_ = std::make_unique_for_overwrite<char[]>(bytes);
  batch.paths_.reserve(count);
  char* at = batch.text_.get();
  for (const std::uint32_t index : taken) {
    const Entry& entry = entries_[index];
    if (entry.size > 0) std::memcpy(at, entry.data, entry.size);
    batch.paths_.emplace_back(at, entry.size);
    at += entry.size;
  }
  due_ -= count;
  // A refresh of a large vault leaves a large queue behind: let it go once drained
  // (what is left in it holds no due entry).
  if (due_ == 0) {
    for (const std::uint32_t index : queue_) entries_[index].flags &= static_cast<std::uint8_t>(~kQueued);
    queue_.clear();
    queue_.shrink_to_fit();
  }
  return batch;
}

}  // namespace tarnwick::finder
