#pragma once
// The paths Finder asked about inside a vault, and which of them are due in the next
// badges query. The worker asks about up to some hundred thousand of them again at
// every refresh of their vault, so each path's bytes are held once, in blocks, with
// what every later pass needs to know of it worked out when it becomes known.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/within.hpp"
#include "core/thread_owner.hpp"

namespace tarnwick::finder {

// A path split the way paths compare: empty components and "." (except a leading
// one of a relative path) drop out, so "/a//b/" and "/a/./b" equal "/a/b". The
// canonical text joins the remaining components with "/", after a "/" when the path
// is absolute: two paths split the same exactly when their canonical texts are equal.
std::string canonical_path(std::string_view path);
// Whether `path` is its own canonical text; cheaper than building it.
bool is_canonical(std::string_view path);
// The canonical text of the folder that shows the item at canonical text `path`:
// all its components but the last; nullopt when it has none.
std::optional<std::string_view> parent_of_canonical(std::string_view path);
// Whether `path` is shown in the folder whose canonical text is `directory`.
bool shown_in(std::string_view directory, std::string_view path);

// Paths taken out together, their texts in one block that moves with them: a badges
// query's hundreds of paths cost two allocations, not one each.
class PathBatch {
 public:
  std::span<const std::string_view> paths() const { return paths_; }
  std::size_t size() const { return paths_.size(); }
  auto begin() const { return paths_.begin(); }
  auto end() const { return paths_.end(); }

 private:
  friend class KnownPaths;
  std::unique_ptr<char[]> text_;
  std::vector<std::string_view> paths_;  // into text_
};

class KnownPaths {
 public:
  // Makes `path` known, unless it is, and due in the next query. `nfc`: the path is
  // its own NFC form.
  void ask(std::string_view path, bool nfc);
  // Makes every known path for which `selected(path, nfc)` holds due again; `nfc`
  // says whether the path is its own NFC form.
  template <class Selected>
  void ask_again_if(const Selected& selected) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      if ((entry.flags & (kDue | kGone)) == 0 && selected(text(entry), (entry.flags & kNfc) != 0)) make_due(i);
    }
  }
  // Calls `visit(path, nfc)` for every known path.
  template <class Visit>
  void for_each(const Visit& visit) const {
    for (const Entry& entry : entries_) {
      if ((entry.flags & kGone) == 0) visit(text(entry), (entry.flags & kNfc) != 0);
    }
  }
  // A vault's refresh: makes every known path below `root`, or below its `resolved`
  // form, due again (as within() tells).
  void ask_again_within(const RootForm& root, const std::optional<RootForm>& resolved);
  // Forgets every path shown in `directory` (as canonical_path splits both), and
  // takes it out of the next query.
  void forget_children_of(std::string_view directory);
  // Takes out at most `most` due paths: up to one in kRecentShare of them the most
  // recently due or asked again since the last take (a person's latest look, which a
  // flood before it must not bury), the rest the longest due, in the order they became
  // due (so a path asked once during a flood waits about as long as it would in that
  // order alone, and none waits forever). The longest due first in the batch.
  PathBatch take_due(std::size_t most);
  static constexpr std::size_t kRecentShare = 16;

  bool has_due() const { return due_ > 0; }
  std::size_t size() const { return live_; }
  // How many times the lookup table was built anew: grown, or rid of the places that
  // forgotten paths left. A path forgotten and asked again takes its old place back
  // (which is what keeps the count of such places true), so a folder's children
  // coming and going, as Finder shows and hides it, never rebuild it each time.
  std::size_t table_rebuilds() const { return rebuilds_; }

 private:
  ThreadOwner owner_;  // one thread uses it: the worker
  struct Entry {
    const char* data = nullptr;  // in blocks_
    std::uint32_t size = 0;
    std::uint8_t flags = 0;
  };
  // kQueued: the entry has a place in queue_ (kept when it is taken through recent_,
  // and reused if it is due again before that place comes up).
  static constexpr std::uint8_t kDue = 1, kNfc = 2, kCanonical = 4, kGone = 8, kQueued = 16;

  static std::string_view text(const Entry& entry) { return {entry.data, entry.size}; }
  std::string_view text(std::uint32_t index) const { return text(entries_[index]); }
  const char* store(std::string_view path);
  void make_due(std::uint32_t index);
  void asked_now(std::uint32_t index);
  void drop_gone_places();
  void forget(std::uint32_t index);
  // The slot holding `path`, or the one to put it in (a tombstone passed on the way, or the empty one that ended the
  // search).
  std::size_t find_slot(std::string_view path, std::size_t hash, bool& found) const;
  void rebuild_slots(std::size_t count);
  void compact();

  std::vector<std::unique_ptr<char[]>> blocks_;  // every path's text; never moved while known
  char* cursor_ = nullptr;                       // free room in the last block
  std::size_t room_ = 0;
  std::vector<Entry> entries_;        // in the order they became known; forgotten ones kGone
  std::vector<std::uint32_t> slots_;  // open addressing over entries_, linear probing
  std::size_t live_ = 0;
  std::size_t tombstones_ = 0;  // the load they add decides when the table is rebuilt
  std::size_t rebuilds_ = 0;
  std::deque<std::uint32_t> queue_;  // entries kQueued, in the order they became due
  // Entries asked or made due since the last take, latest last (at most kMaxRecent):
  // where the recent share comes from. An entry no longer due there is passed over.
  std::vector<std::uint32_t> recent_;
  static constexpr std::size_t kMaxRecent = 4096;
  std::size_t due_ = 0;
};

}  // namespace tarnwick::finder
