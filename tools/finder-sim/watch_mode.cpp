/*
 * Draws the watched folders as a tree with their badges and redraws it when something changes. The
 * watch loop scans the disk, sends a badge request for each item not yet answered, and sleeps on
 * the BadgeBoard; the host's listener fills that board from other threads and wakes the loop by
 * raising the version. The two sides share only the board's state, under its mutex, and the loop
 * works on copies. On a signal or when the time is up, the loop ends and the object is released.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "modes.hpp"

namespace tarnwick::findersim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finder asks again for what it shows; so does the watch, for new items and for items
// asked before the extension knew its vaults (those requests are dropped).
constexpr auto kRescanPeriod = 1s;
// Badges of one batch arrive together: draw once they have settled.
constexpr auto kSettle = 50ms;
// A bound on the items shown, so a watch of a big folder stays a glance.
constexpr std::size_t kMaxItems = 5000;

// The handler does nothing but set this flag, as little else is allowed in a signal handler; the
// loop polls it.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }

// One line of the tree. Roots have depth 0, and below them open_ancestors holds depth - 1 values,
// which render relies on when it indexes them.
struct Entry {
  std::string path;
  std::string name;
  bool directory = false;
  std::size_t depth = 0;
  bool last = false;                 // the last child of its folder
  std::vector<bool> open_ancestors;  // for each ancestor level: does a sibling follow below?
};

// Depth first, names in byte order, hidden items left out as Finder does by default;
// links to folders are not followed.
void walk(const std::string& folder, std::size_t depth, std::vector<bool>& open, std::vector<Entry>& out) {
  std::vector<std::pair<std::string, bool>> children;
  std::error_code ec;
  // An empty folder name stands for "/", so that joining gives "/etc" and not "//etc". A folder
  // that can't be read simply shows no children, and an error midway keeps those found so far.
  for (fs::directory_iterator it(folder.empty() ? std::string("/") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // type_ec is separate from ec so that one item whose type can't be read doesn't end the
    // listing.
    children.emplace_back(name, it->is_directory(type_ec) && !it->is_symlink(type_ec));
  }
  std::sort(children.begin(), children.end());
  for (std::size_t i = 0; i < children.size() && out.size() < kMaxItems; ++i) {
    const auto& [name, directory] = children[i];
    Entry entry{folder + "/" + name, name, directory, depth, i + 1 == children.size(), open};
    // The recursion below uses the local entry and not the stored one, because growing out may
    // move its elements.
    out.push_back(entry);
    if (directory) {
      // Tells the descendants whether to draw a vertical line at this level; the pop afterwards
      // restores the list for the next sibling.
      open.push_back(!entry.last);
      walk(entry.path, depth + 1, open, out);
      open.pop_back();
    }
  }
}

std::vector<Entry> scan(const std::vector<std::string>& roots) {
  std::vector<Entry> entries;
  for (const std::string& root : roots) {
    entries.push_back(Entry{root, root, true, 0, true, {}});
    std::vector<bool> open;
    walk(root == "/" ? std::string() : root, 1, open, entries);
  }
  return entries;
}

struct Style {
  bool colour = false;
  std::string badge(const std::string& identifier, const std::string& label) const {
    std::string mark = "●";
    std::string on;
    if (identifier == "conflict") {
      mark = "⚠";
      on = "\x1b[38;5;208m";  // orange
    } else if (identifier == "unsaved") {
      mark = "✎";
      on = "\x1b[38;5;33m";  // blue
    }
    std::string text = mark + " " + (label.empty() ? identifier : label);
    // An identifier without its own colour gets no escape codes at all, even on a terminal.
    return colour && !on.empty() ? on + text + "\x1b[0m" : text;
  }
};

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The body is built first because the heading needs the badge count. The clock must stay on the
// first line, since draw compares frames from the first line break on. For depth 3 the loop writes
// two columns, levels 0 and 1, and then the branch: with open_ancestors {true, false} that is a
// vertical line, a blank column and the item's own branch.
std::string render(const std::vector<Entry>& entries, const BadgeBoard::Snapshot& board, const Style& style,
                   const std::string& handoff) {
  std::size_t badged = 0;
  std::string body;
  for (const Entry& entry : entries) {
    if (entry.depth > 0) {
      for (std::size_t level = 0; level + 1 < entry.depth; ++level) {
        body += entry.open_ancestors[level] ? "│   " : "    ";
      }
      body += entry.last ? "└── " : "├── ";
    }
    body += entry.name;
    if (entry.directory && entry.depth > 0) body += "/";
    if (const auto it = board.badges.find(entry.path); it != board.badges.end()) {
      ++badged;
      const auto label = board.labels.find(it->second);
      body += "   " + style.badge(it->second, label == board.labels.end() ? std::string() : label->second);
    }
    body += "\n";
  }
  std::string head = "finder-sim watch · " + std::to_string(entries.size()) + " items, " + std::to_string(badged) +
                     " badged · " + clock_text() + "\nhand-off: " + handoff + "\n\n";
  if (entries.size() >= kMaxItems) body += "(only the first " + std::to_string(kMaxItems) + " items)\n";
  return head + body;
}

}  // namespace

void BadgeBoard::on_call(const boost::json::object& call) {
  const auto* name = call.if_contains("call");
  if (name == nullptr || !name->is_string()) return;
  auto text = [&](const char* key) {
    const auto* value = call.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  {
    std::lock_guard lock(mutex_);
    if (name->get_string() == "setBadgeIdentifier") {
      const std::string path = text("path");
      const std::string identifier = text("identifier");
      // Recorded even when the identifier is empty or unchanged, so that ask stops requesting an
      // item that has no badge.
      state_.answered.insert(path);
      const auto it = state_.badges.find(path);
      const std::string before = it == state_.badges.end() ? std::string() : it->second;
      // Leaving before the version is raised keeps a repeated answer from causing a redraw.
      if (before == identifier) return;
      if (identifier.empty()) {
        // The iterator is valid here: an empty identifier that differs from the previous one means
        // a stored entry was found.
        state_.badges.erase(it);
      } else {
        state_.badges[path] = identifier;
      }
    } else if (name->get_string() == "setBadgeImage") {
      state_.labels[text("identifier")] = text("label");
    } else {
      return;
    }
    ++state_.version;
  }
  // Notifying after the lock is released lets the woken thread take the mutex at once.
  changed_.notify_all();
}

BadgeBoard::Snapshot BadgeBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The predicate is checked before waiting, so a change made since the caller read `seen` returns
// at once, and a spurious wake-up doesn't count as a change.
bool BadgeBoard::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return state_.version != seen; });
}

int run_watch(Objects& objects, const Options& options, const BadgeBoard& board) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Colour needs a terminal on stdout and no NO_COLOR in the environment, whatever its value. It
  // also decides whether draw clears the screen or appends frames.
  const Style style{::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr};
  const auto* handoff_value = options.info.if_contains(kHandoffKey);
  const std::string handoff = handoff_value != nullptr && handoff_value->is_string()
                                  ? std::string(handoff_value->get_string())
                                  : std::string("(none)");

  const auto id = objects.create();
  if (!id) {
    report_error("the principal class is not registered");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  // The steady clock keeps --seconds independent of changes to the system time.
  auto expired = [&] {
    return g_stop != 0 || (options.seconds && std::chrono::steady_clock::now() - started >= *options.seconds);
  };

  std::vector<Entry> entries;
  std::string shown;
  auto draw = [&] {
    std::string frame = render(entries, board.snapshot(), style, handoff);
    // Only the clock would differ: leave the screen (or the log) alone.
    const auto strip_clock = [](const std::string& text) { return text.substr(text.find('\n')); };
    if (!shown.empty() && strip_clock(frame) == strip_clock(shown)) return;
    shown = frame;
    // Moves the cursor home and clears the screen, so the frame replaces the previous one;
    // otherwise a blank line separates the frames.
    if (style.colour) {
      frame = "\x1b[H\x1b[2J" + frame;
    } else {
      frame += "\n";
    }
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    std::fflush(stdout);
  };
  // Unanswered items are asked for again at each rescan, which is how requests dropped early on
  // get another chance.
  auto ask = [&] {
    const auto answered = board.snapshot().answered;
    for (const Entry& entry : entries) {
      if (answered.contains(entry.path)) continue;
      objects.host().send(*id, "requestBadgeIdentifierForURL:", file_item(entry.path, entry.directory));
    }
  };

  entries = scan(options.directories);
  ask();
  draw();
  auto next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
  std::uint64_t seen = board.snapshot().version;
  while (!expired()) {
    // The signal handler can't wake this wait, so the 200 ms limit bounds how long a stop request
    // goes unnoticed here.
    if (board.wait_for_change(seen, 200ms)) {
      std::this_thread::sleep_for(kSettle);
      // Read before drawing, so that a change arriving during the draw still differs from seen and
      // brings another pass.
      seen = board.snapshot().version;
      draw();
    }
    if (std::chrono::steady_clock::now() >= next_scan) {
      entries = scan(options.directories);
      ask();
      draw();
      // Counted from the end of the scan, so slow scans don't run back to back.
      next_scan = std::chrono::steady_clock::now() + kRescanPeriod;
    }
  }

  // The nonzero status makes main leave through _Exit, without destroying a host that a worker may
  // still be using.
  if (!objects.release_all(kShutdownLimit)) {
    report_error("the worker threads did not end in time");
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::findersim
