#pragma once
// The host for Linux file managers, shared by every toolkit.
//
// There the file manager owns the process and its main loop and loads a module; no
// system makes the principal class's object. The module makes a DesktopHost, which
// registers the class and makes its one object (start), and then forwards what the
// file manager asks: a file's emblem, the context menu of the files handed to it,
// the activation of a menu item. The core decides as on macOS; this host maps its
// calls onto the desktop:
// - badges become emblems (named icons shipped with the extension), kept per path
//   here because the file manager asks one file at a time and waits: it is answered
//   at once from what the core has set, and told to ask again when a badge changes;
// - the main queue is the toolkit's main loop, the workspace is the desktop's URL
//   handler, the bundle's strings are gettext's, os_log is the toolkit's log
//   (Desktop, one implementation per toolkit);
// - the information dictionary's TWHandoffPath is the Linux application's hand-off
//   file (handoff_path()).
// The file managers never say that a folder is no longer shown, so the host ends
// observing folders itself, the least recently asked first, to bound what it and the
// worker keep.
//
// Everything but dispatch_main and log is called on the main thread only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/finder.hpp"
#include "hosts/plain/plain_class.hpp"
#include "core/rules/host.hpp"

namespace tarnwick::finder::desktop {

// What a file manager and its toolkit give the host.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Runs `work` later on the main thread, in submission order; from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed. Main thread. By default
  // at the next turn of the loop, for a desktop without timers.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) {
    (void)delay;
    post(std::move(work));
  }
  // The main loop's clock.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // The emblem of the file at `path` has changed: if the file manager knows the file,
  // it asks for it again and redraws. Main thread.
  virtual void refresh(const std::string& path) = 0;
  // Hands `url` to the desktop's handler of its scheme, without waiting for it.
  virtual void open_url(const std::string& url) = 0;
  // A key under which names sort as the file manager shows them by default (by
  // byte order here; a toolkit with a collation of file names gives that).
  virtual std::string order_key(std::string_view name) { return std::string(name); }
  // Whether the file manager shows folders before files (as it is set now).
  virtual bool folders_first() { return true; }
  // Whether the file manager asks about every file of a folder it opens, shown or
  // not, in its order on disk (GNOME Files, Caja), rather than about the rows it shows.
  virtual bool asks_whole_folders() { return false; }
  // One log line; `text` already shows "<private>" in place of private pieces unless
  // the user asked for them. From any thread.
  virtual void log(LogArea area, LogLevel level, const std::string& text) = 0;
};

// The emblem icon names of the two badges (SVG files of these names ship with the
// extension).
inline constexpr std::string_view kConflictEmblem = "emblem-tarnwick-conflict";
inline constexpr std::string_view kUnsavedEmblem = "emblem-tarnwick-unsaved";

// The menu item's icon: the application's own where it installed one, else the mark
// that ships with the extension (hicolor, scalable and small sizes).
inline constexpr char kApplicationIcon[] = "tarnwick";
inline constexpr char kExtensionIcon[] = "tarnwick-extension";

// The gettext domain of the extension's strings.
inline constexpr char kTextDomain[] = "tarnwick-finder";

// How many folders' answers are kept, the least recently asked folder ending first.
inline constexpr std::size_t kMaxObservedFolders = 256;
// How many paths' answers are kept over all folders (the folder being asked stays).
inline constexpr std::size_t kMaxKnownPaths = 200'000;

// How the file manager is told to ask again (Desktop::refresh) while answers come in
// batches: each refresh costs it a redraw of the row, and each round of them a pass
// over its view (GNOME Files and Caja walk the whole selection). Refreshes go at once
// for the first kRefreshBurst after a quiet time, so that the rows on screen, answered
// in the first query or two, get their badges at once; then together, one round per
// kRefreshPace at most, until a pace has passed without any.
inline constexpr std::chrono::milliseconds kRefreshBurst{250};
inline constexpr std::chrono::milliseconds kRefreshPace{500};

// The Linux application's hand-off file: $TW_HANDOFF_PATH when set (tests; empty
// when that is not an absolute path), else
// $XDG_CONFIG_HOME/TarnWick/handoff.json, with ~/.config when XDG_CONFIG_HOME is
// unset or not absolute. Empty when there is no home directory either.
std::string handoff_path();

// The parts of a file manager's file the core looks at.
FileItem file_item(std::string path, bool is_directory);

// What a badged file shows: the emblem's icon name and the badge's label, in the
// user's language (the text of the file managers' column and of assistive technology).
struct Badge {
  std::string emblem;
  std::string label;
};

class DesktopHost final : public Host, public std::enable_shared_from_this<DesktopHost> {
 public:
  static std::shared_ptr<DesktopHost> create(std::shared_ptr<Desktop> desktop);
  ~DesktopHost() override;

  // Registers the principal class (once per process) and makes its object: its init
  // starts the worker. False when the class cannot be registered.
  bool start();
  // Releases the object: its worker winds down.
  void stop();

  // --- What the file manager asks, on the main thread ---
  // The emblem icon name for `path`, from what the core has set, or null; an unknown
  // path is asked of the core, and refresh() follows when its badge arrives. Called
  // for every file the file manager draws: a known path costs one lookup.
  // The unknown paths asked before the next turn of the main loop are handed to the
  // core together, in the order the file manager shows them: folders first where it
  // puts them first, then by Desktop::order_key. GNOME Files and Caja ask
  // about a whole folder in its order on disk, and the core asks the service in the
  // order it was handed paths, so the rows on screen go in the first queries. Where
  // the file manager asks about whole folders, the first path asked in a folder inside
  // a vault brings the folder's whole listing (but hidden files) along with it: the
  // file manager would ask about every one of them, only later.
  const std::string* emblem(std::string_view path, bool is_directory = false);
  // The same answer with the badge's label: one lookup for both the emblem and the
  // column's text.
  const Badge* badge(std::string_view path, bool is_directory = false);
  // The context menu for `selection`.
  std::optional<Menu> menu(std::vector<FileItem> selection);
  // A menu item's action (a selector of the menu), for the selection it was built for.
  void activate(const std::string& action, std::vector<FileItem> selection);

  // How many of the host's questions await an answer: work posted to the main loop
  // that has not run, paths asked inside a known vault that the core has not
  // answered, and refreshes held back for the next round. Tests wait for zero before they look.
  std::size_t pending() const;

  // --- Host ---
  std::optional<std::string> info_string(const std::string& key) override;
  std::string localized_string(const std::string& key, const std::string& default_value) override;
  void set_directory_urls(const std::vector<std::string>& paths) override;
  void set_badge_image(const Image& image, const std::string& label, const std::string& identifier) override;
  void set_badge_identifier(const std::string& identifier, const std::string& path) override;
  std::optional<std::vector<FileItem>> selected_items() override;
  Image system_symbol_image(const std::string& name) override;
  Image configure_symbol_image(const Image& image, const SymbolConfiguration& configuration) override;
  void open_url(const std::string& url) override;
  void dispatch_main(std::function<void()> work) override;
  Registration register_class(const ClassDescription& description) override;
  int extension_main(int argc, char** argv) override;
  void log(LogArea area, LogLevel level, const LogMessage& message) override;
  [[noreturn]] void fatal(const std::string& message) override;

 private:
  class Object;
  // Looked up by string_view, so that asking costs no copy of the path.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  struct Answer {
    const std::string* identifier = nullptr;  // in identifiers_; null while asked and not answered
    const Badge* badge = nullptr;             // in badge_images_, which never moves its values
  };
  struct Entry {
    Answer answer;
    // Asked because its folder listed it, and not by the file manager yet: a change
    // of its answer needs no asking again, which costs the file manager a redraw.
    bool listed_only = false;
  };
  // A folder's answers by file name.
  struct Folder {
    boost::unordered_flat_map<std::string, Entry, PathHash, std::equal_to<>> entries;
    std::size_t asked = 0;                        // entries not answered yet
    std::list<const std::string*>::iterator age;  // in folder_ages_
  };
  // Keyed by the folder's path with its final slash, so that the key and the name
  // make the path again. Nodes, so that last_ and folder_ages_ can point into it.
  using Folders = std::unordered_map<std::string, Folder, PathHash, std::equal_to<>>;

  explicit DesktopHost(std::shared_ptr<Desktop> desktop);
  std::optional<Finder> finder();
  Folders::value_type* recent(std::string_view folder);
  Folders::value_type& keep(std::string_view folder);
  void end_observing_past_the_limits(const Folders::value_type& current);
  void changed();
  void write_record();
  void open_record(const std::string& path);
  void hand_off();
  void ask_listing(Folders::value_type& kept);
  void hand_over();                       // every unasked path, to the core, in the order shown
  void refresh(const std::string& path);  // at once or in the next round (kRefreshPace)
  void refresh_round();

  // A path asked and not yet handed to the core.
  struct Unasked {
    std::string path;
    bool is_directory = false;
    std::string key;  // Desktop::order_key of its name
  };

  std::shared_ptr<Desktop> desktop_;
  std::unique_ptr<Object> object_;
  std::optional<std::vector<FileItem>> selection_;
  std::unordered_map<std::string, Badge> badge_images_;  // identifier -> emblem name and label

  std::unordered_set<std::string> identifiers_;  // every identifier set, "" among them

  // What the file manager asked and the core answered, folder by folder.
  Folders folders_;
  std::list<const std::string*> folder_ages_;  // keys of folders_, least recently asked first
  Folders::value_type* last_ = nullptr;        // the folder asked most recently
  std::size_t known_ = 0;                      // entries over all folders
  std::atomic<std::size_t> posted_{0};
  std::vector<Unasked> unasked_;  // in the order asked
  bool hand_off_posted_ = false;

  // Refreshes held back for the next round, and when the burst and the last round began.
  std::unordered_set<std::string> to_refresh_;
  std::chrono::steady_clock::time_point burst_began_;
  std::chrono::steady_clock::time_point last_round_;
  bool refreshed_yet_ = false;
  bool round_posted_ = false;

  // The test record ($TW_DESKTOP_RECORD, in builds with test hooks only): what the
  // host showed and opened, in a folder held open from the start.
  int record_folder_ = -1;
  std::string record_name_;
  bool record_scheduled_ = false;
  std::vector<std::string> opened_;
  std::vector<boost::json::object> menus_;
};

}  // namespace tarnwick::finder::desktop
