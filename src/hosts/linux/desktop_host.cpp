#include "hosts/linux/desktop_host.hpp"

#include <fcntl.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/menu.hpp"
#include "core/principal.hpp"
#include "core/rules/badges.hpp"

namespace tarnwick::finder::desktop {
namespace json = boost::json;
namespace {

constexpr char kHandoffKey[] = "TWHandoffPath";
constexpr std::size_t kRecordedMenus = 20;

// The badges' images are the extension's own emblems; the colours are in the files.
struct EmblemImage {
  std::string name;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string_view parent_folder(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where `path`'s name starts: after its last slash. The part before is the key of its
// folder in the answers, which keeps that slash so that key and name make the path.
std::size_t name_offset(std::string_view path) {
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  return slash == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1;
}

// The folder the worker observes for a key of the answers: the key without its final
// slash, unless that slash is the root.
std::string observed_folder(std::string_view key) {
  return std::string(key.size() > 1 ? key.substr(0, key.size() - 1) : key);
}

bool private_data_shown() { return !env("TARNWICK_LOG_PRIVATE").empty(); }

}  // namespace

std::string handoff_path() {
  // Absolute or nothing: a relative one would be read against the home by the worker
  // but its folders made against the file manager's working folder.
  if (std::string path = env("TW_HANDOFF_PATH"); !path.empty()) return path.front() == '/' ? path : std::string();
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    const std::string home = env("HOME");
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/TarnWick/handoff.json";
}

FileItem file_item(std::string path, bool is_directory) {
  FileItem item;
  const auto slash = path.find_last_of('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // As a file URL's extension: after the last dot of the name, none for a leading dot.
  if (const auto dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0) {
    item.extension = std::string(name.substr(dot + 1));
  }
  item.has_directory_path = is_directory;
  item.path = std::move(path);
  return item;
}

// The principal class's one object. The superclass is the file manager's, which has
// no init or dealloc of its own to run.
class DesktopHost::Object final : public PlainObject {
 public:
  using PlainObject::PlainObject;
  bool super_init() override { return true; }
  void super_dealloc() override {}
};

std::shared_ptr<DesktopHost> DesktopHost::create(std::shared_ptr<Desktop> desktop) {
  return std::shared_ptr<DesktopHost>(new DesktopHost(std::move(desktop)));
}

DesktopHost::DesktopHost(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {
#if TW_TEST_HOOKS
  open_record(env("TW_DESKTOP_RECORD"));
#endif
}

DesktopHost::~DesktopHost() {
  if (record_folder_ >= 0) ::close(record_folder_);
}

bool DesktopHost::start() {
  if (object_) return true;
  const Registration registration = register_class(principal_class());
  if (registration != Registration::Registered && registration != Registration::NameTaken) return false;
  auto description = registered_plain_class(kPrincipalClassName);
  if (!description) return false;
  auto object = std::make_unique<Object>(std::move(description));
  const auto initialised = object->send(shared_from_this(), "init");
  if (!initialised || !std::holds_alternative<bool>(*initialised) || !std::get<bool>(*initialised)) return false;
  object_ = std::move(object);
  changed();
  return true;
}

void DesktopHost::stop() {
  if (!object_) return;
  (void)object_->send(shared_from_this(), "dealloc");
  object_.reset();
}

std::optional<Finder> DesktopHost::finder() {
  if (!object_) return std::nullopt;
  return Finder::of(shared_from_this(), *object_);
}

// --- What the file manager asks ---

const std::string* DesktopHost::emblem(std::string_view path, bool is_directory) {
  const Badge* shown = badge(path, is_directory);
  return shown != nullptr ? &shown->emblem : nullptr;
}

const Badge* DesktopHost::badge(std::string_view path, bool is_directory) {
  // A name holds no slash: a path made of the folder's key and the name splits there.
  const std::size_t split = name_offset(path);
  const std::string_view folder = path.substr(0, split);
  const std::string_view name = path.substr(split);
  // A file asked about again keeps its folder among the recent ones.
  if (last_ == nullptr || last_->first != folder) last_ = recent(folder);
  if (last_ != nullptr) {
    if (const auto it = last_->second.entries.find(name); it != last_->second.entries.end()) {
      it->second.listed_only = false;
      return it->second.answer.badge;
    }
  }
  auto finder = this->finder();
  if (!finder) return nullptr;
  auto& kept = keep(folder);
  const bool first_in_folder = kept.second.entries.empty();
  kept.second.entries.emplace(name, Entry{});
  ++kept.second.asked;
  ++known_;
  unasked_.push_back(Unasked{std::string(path), is_directory, desktop_->order_key(name)});
  if (first_in_folder && desktop_->asks_whole_folders() && finder->roots().holds(path)) {
    ask_listing(kept);
  }
  if (!hand_off_posted_) {
    hand_off_posted_ = true;
    // Weakly: posted work the main loop never runs must not keep the host alive.
    desktop_->post([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->hand_off();
    });
  }
  end_observing_past_the_limits(kept);
  changed();
  return nullptr;
}

// Asks about every file that `kept`'s folder lists but the one asked already.
void DesktopHost::ask_listing(Folders::value_type& kept) {
  std::error_code error;
  std::filesystem::directory_iterator it(kept.first, error);
  std::string path;
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (!kept.second.entries.emplace(name, Entry{{}, true}).second) continue;
    ++kept.second.asked;
    ++known_;
    path.assign(kept.first).append(name);
    std::error_code type_error;
    unasked_.push_back(Unasked{path, it->is_directory(type_error), desktop_->order_key(name)});
  }
}

// Runs a turn of the main loop after it was posted: what the file manager asked in
// between goes to the core together, sorted. Waiting longer for it to stop would put
// off the rows of a file manager that asks only about those it shows.
void DesktopHost::hand_off() {
  hand_off_posted_ = false;
  hand_over();
}

void DesktopHost::hand_over() {
  if (unasked_.empty()) return;
  std::vector<Unasked> paths = std::exchange(unasked_, {});
  auto finder = this->finder();
  if (!finder) return;
  // Folder by folder in the order first asked; within one, as the file manager shows it.
  std::unordered_map<std::string_view, std::size_t> ranks;
  std::vector<std::size_t> rank(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    rank[i] = ranks.try_emplace(parent_folder(paths[i].path), ranks.size()).first->second;
  }
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const bool folders_first = desktop_->folders_first();
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rank[a] != rank[b]) return rank[a] < rank[b];
    if (folders_first && paths[a].is_directory != paths[b].is_directory) return paths[a].is_directory;
    return paths[a].key < paths[b].key;
  });
  for (const std::size_t i : order) finder->request_badge(file_item(std::move(paths[i].path), false));
}

std::optional<Menu> DesktopHost::menu(std::vector<FileItem> selection) {
  auto finder = this->finder();
  if (!finder) return std::nullopt;
  selection_ = std::move(selection);
  auto result = finder->menu(MenuKind::ContextualMenuForItems);
  if (record_folder_ >= 0) {
    json::array paths;
    for (const FileItem& item : *selection_) paths.emplace_back(item.path.value_or(""));
    json::array actions;
    if (result) {
      for (const MenuItem& item : result->items) actions.emplace_back(item.action);
    }
    if (menus_.size() == kRecordedMenus) menus_.erase(menus_.begin());
    menus_.push_back(json::object{{"selection", std::move(paths)}, {"items", std::move(actions)}});
    changed();
  }
  selection_.reset();
  return result;
}

void DesktopHost::activate(const std::string& action, std::vector<FileItem> selection) {
  if (!object_) return;
  // The items the menu was built for: the file manager hands them to the menu, and
  // has no selection to read once the item is chosen.
  selection_ = std::move(selection);
  (void)object_->send(shared_from_this(), action);
  selection_.reset();
}

std::size_t DesktopHost::pending() const {
  std::size_t count = posted_.load() + to_refresh_.size();
  if (!object_) return count;
  const auto finder = Finder::of(std::const_pointer_cast<DesktopHost>(shared_from_this()), *object_);
  if (!finder) return count;
  const auto roots = finder->roots().snapshot();
  std::string path;
  for (const auto& [folder, kept] : folders_) {
    if (kept.asked == 0) continue;
    for (const auto& [name, entry] : kept.entries) {
      if (entry.answer.identifier != nullptr) continue;
      path.assign(folder).append(name);
      if (roots->holds(path)) ++count;
    }
  }
  return count;
}

// The kept folder `folder`, now the most recently asked; null when it is not kept.
DesktopHost::Folders::value_type* DesktopHost::recent(std::string_view folder) {
  const auto it = folders_.find(folder);
  if (it == folders_.end()) return nullptr;
  folder_ages_.splice(folder_ages_.end(), folder_ages_, it->second.age);
  return &*it;
}

// The folder `folder`, kept from now on if it was not, and the most recently asked.
DesktopHost::Folders::value_type& DesktopHost::keep(std::string_view folder) {
  if (last_ == nullptr || last_->first != folder) last_ = recent(folder);
  if (last_ == nullptr) {
    const auto it = folders_.try_emplace(std::string(folder)).first;
    it->second.age = folder_ages_.insert(folder_ages_.end(), &it->first);
    last_ = &*it;
  }
  return *last_;
}

// Ends observing the folders asked least recently while there are too many of them or
// of their names; `current` stays whatever it holds.
void DesktopHost::end_observing_past_the_limits(const Folders::value_type& current) {
  while (folders_.size() > kMaxObservedFolders || known_ > kMaxKnownPaths) {
    if (folder_ages_.front() == &current.first) break;
    const auto it = folders_.find(*folder_ages_.front());
    folder_ages_.pop_front();
    known_ -= it->second.entries.size();
    if (last_ == &*it) last_ = nullptr;
    std::string folder = observed_folder(it->first);
    folders_.erase(it);
    // The worker forgets the folder's paths too; a later visit asks again. What was
    // asked before goes first, as it was asked first.
    hand_over();
    if (auto finder = this->finder()) finder->end_observing(file_item(std::move(folder), true));
  }
}

// --- Host ---

std::optional<std::string> DesktopHost::info_string(const std::string& key) {
  if (key != kHandoffKey) return std::nullopt;
  std::string path = handoff_path();
  if (path.empty()) {
    if (!env("TW_HANDOFF_PATH").empty()) {
      desktop_->log(LogArea::Init, LogLevel::Error,
                    "TW_HANDOFF_PATH is not an absolute path: no hand-off file is read");
    }
    return std::nullopt;
  }
  // The worker watches the file's folder for the application's first start; a folder
  // that does not exist yet could not be watched.
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    const std::string parent(parent_folder(folder));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
  }
  return path;
}

std::string DesktopHost::localized_string(const std::string& key, const std::string& default_value) {
  const char* translated = ::dgettext(kTextDomain, key.c_str());
  if (translated == nullptr || key == translated) return default_value;
  return translated;
}

void DesktopHost::set_directory_urls(const std::vector<std::string>&) {
  // Every folder the file manager shows is asked about; the vault roots decide.
}

void DesktopHost::set_badge_image(const Image& image, const std::string& label, const std::string& identifier) {
  const auto* emblem = static_cast<const EmblemImage*>(image.get());
  if (emblem == nullptr) return;
  badge_images_[identifier] = Badge{emblem->name, label};
  log(LogArea::Init, LogLevel::Info, {shown("badge " + identifier + ": emblem " + emblem->name + ", " + label)});
}

void DesktopHost::set_badge_identifier(const std::string& identifier, const std::string& path) {
  const std::size_t split = name_offset(path);
  const std::string_view folder = std::string_view(path).substr(0, split);
  const std::string_view name = std::string_view(path).substr(split);
  const auto image = badge_images_.find(identifier);
  const Badge* badge = identifier.empty() || image == badge_images_.end() ? nullptr : &image->second;
  // Answering is not asking: the folder keeps its age.
  Folders::value_type* kept = last_ != nullptr && last_->first == folder ? last_ : nullptr;
  if (kept == nullptr) {
    const auto it = folders_.find(folder);
    if (it != folders_.end()) kept = &*it;
  }
  Answer* answer = nullptr;
  bool listed_only = false;
  if (kept != nullptr) {
    if (const auto it = kept->second.entries.find(name); it != kept->second.entries.end()) {
      answer = &it->second.answer;
      listed_only = it->second.listed_only;
    }
  }
  // Never asked, or of a folder no longer kept (answered late): not kept, or an answer
  // listing paths nobody asked would take the place of the folders the file manager
  // shows. The file manager asks again when it draws the path again.
  if (answer == nullptr) return;
  if (answer->identifier == nullptr) --kept->second.asked;
  const bool differs = answer->badge != badge;
  *answer = Answer{&*identifiers_.insert(identifier).first, badge};
  // The file manager was answered from the old value: it asks again and redraws.
  if (differs && !listed_only) refresh(path);
  changed();
}

void DesktopHost::refresh(const std::string& path) {
  const auto now = desktop_->now();
  if (!round_posted_) {
    if (!refreshed_yet_ || now - last_round_ >= kRefreshPace) burst_began_ = now;
    if (now - burst_began_ < kRefreshBurst) {
      refreshed_yet_ = true;
      last_round_ = now;
      desktop_->refresh(path);
      return;
    }
  }
  to_refresh_.insert(path);
  if (round_posted_) return;
  round_posted_ = true;
  const auto wait = std::max(std::chrono::steady_clock::duration::zero(), last_round_ + kRefreshPace - now);
  desktop_->post_after(std::chrono::ceil<std::chrono::milliseconds>(wait), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->refresh_round();
  });
}

void DesktopHost::refresh_round() {
  round_posted_ = false;
  last_round_ = desktop_->now();
  for (const std::string& path : std::exchange(to_refresh_, {})) desktop_->refresh(path);
  changed();
}

std::optional<std::vector<FileItem>> DesktopHost::selected_items() { return selection_; }

Image DesktopHost::system_symbol_image(const std::string& name) {
  if (name == "exclamationmark.triangle.fill") return std::make_shared<const EmblemImage>(std::string(kConflictEmblem));
  if (name == "pencil.circle.fill") return std::make_shared<const EmblemImage>(std::string(kUnsavedEmblem));
  return nullptr;
}

Image DesktopHost::configure_symbol_image(const Image& image, const SymbolConfiguration&) { return image; }

void DesktopHost::open_url(const std::string& url) {
  desktop_->open_url(url);
  if (record_folder_ >= 0) {
    opened_.push_back(url);
    changed();
  }
}

void DesktopHost::dispatch_main(std::function<void()> work) {
  ++posted_;
  desktop_->post([self = shared_from_this(), work = std::move(work)] {
    work();
    --self->posted_;
    self->changed();
  });
}

Registration DesktopHost::register_class(const ClassDescription& description) {
  return register_plain_class(description, {"NSObject", "FIFinderSync"});
}

int DesktopHost::extension_main(int, char**) {
  // The file manager runs the process; the module makes the object itself (start).
  return 0;
}

void DesktopHost::log(LogArea area, LogLevel level, const LogMessage& message) {
  const bool show_private = private_data_shown();
  std::string text;
  for (const LogPart& part : message) text += part.is_private && !show_private ? "<private>" : part.text;
  desktop_->log(area, level, text);
}

void DesktopHost::fatal(const std::string& message) {
  desktop_->log(LogArea::Init, LogLevel::Error, "fatal error: " + message);
  std::fprintf(stderr, "TarnWick: fatal error: %s\n", message.c_str());
  std::abort();
}

// --- The test record ---

void DesktopHost::changed() {
  if (record_folder_ < 0 || record_scheduled_) return;
  record_scheduled_ = true;
  desktop_->post([self = shared_from_this()] {
    self->record_scheduled_ = false;
    self->write_record();
  });
}

// {"pending":N,"roots":[...],"badges":{path:identifier},"opened":[url,...],
// "menus":[{"selection":[path,...],"items":[action,...]},...]} (the last menus), replaced
// whole so that a reader never sees half of it.
void DesktopHost::write_record() {
  json::object record;
  record["pending"] = pending();
  json::array roots;
  if (auto finder = this->finder()) {
    for (const auto& root : finder->roots().copy()) roots.emplace_back(root.root);
  }
  record["roots"] = std::move(roots);
  json::object badges;
  std::string path;
  for (const auto& [folder, kept] : folders_) {
    for (const auto& [name, entry] : kept.entries) {
      if (entry.answer.identifier == nullptr || entry.answer.identifier->empty()) continue;
      path.assign(folder).append(name);
      badges[path] = *entry.answer.identifier;
    }
  }
  record["badges"] = std::move(badges);
  json::array opened;
  for (const auto& url : opened_) opened.emplace_back(url);
  record["opened"] = std::move(opened);
  json::array menus;
  for (const auto& menu : menus_) menus.push_back(menu);
  record["menus"] = std::move(menus);
  const std::string text = json::serialize(record) + '\n';
  // Written anew and put in place whole, so that a reader never sees half of it; no
  // link is followed and the record is this user's alone, whatever the umask.
  const std::string temporary = record_name_ + ".tmp";
  (void)::unlinkat(record_folder_, temporary.c_str(), 0);  // a leftover, or whatever stands there
  const int fd =
      ::openat(record_folder_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::fchmod(fd, 0600) == 0;  // the umask may have taken more
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  if (written) ::renameat(record_folder_, temporary.c_str(), record_folder_, record_name_.c_str());
}

#if TW_TEST_HOOKS
// The record goes only into a folder that no other user can change: one of theirs
// could otherwise read the paths it holds, or put a link in its place.
void DesktopHost::open_record(const std::string& path) {
  if (path.empty()) return;
  const auto refuse = [&](const std::string& why) {
    desktop_->log(LogArea::Init, LogLevel::Error, "the test record is not written: " + why);
  };
  if (path.front() != '/') return refuse("TW_DESKTOP_RECORD is not an absolute path");
  const auto slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return refuse("TW_DESKTOP_RECORD names no file");
  const std::string folder(parent_folder(path));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refuse("its folder cannot be opened");
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return refuse("its folder is not this user's alone");
  }
  record_folder_ = fd;
  record_name_ = name;
}
#endif

}  // namespace tarnwick::finder::desktop
