#include "finder/linux/desktop_host.hpp"

#include <libintl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "finder/menu.hpp"
#include "finder/principal.hpp"
#include "finder/rules/badges.hpp"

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

bool private_data_shown() { return !env("TARNWICK_LOG_PRIVATE").empty(); }

}  // namespace

std::string handoff_path() {
  if (std::string path = env("TW_HANDOFF_PATH"); !path.empty()) return path;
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

DesktopHost::DesktopHost(std::shared_ptr<Desktop> desktop)
    : desktop_(std::move(desktop)), record_path_(env("TW_DESKTOP_RECORD")) {}

DesktopHost::~DesktopHost() = default;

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

const std::string* DesktopHost::emblem(std::string_view path) {
  // A file asked about again keeps its folder among the recent ones.
  if (const auto it = answered_.find(path); it != answered_.end()) {
    touch(path);
    return it->second.emblem;
  }
  if (asked_.contains(path)) {
    touch(path);
    return nullptr;
  }
  auto finder = this->finder();
  if (!finder) return nullptr;
  std::string owned(path);
  asked_.insert(owned);
  finder->request_badge(file_item(owned, false));
  keep(owned);
  changed();
  return nullptr;
}

std::optional<Menu> DesktopHost::menu(std::vector<FileItem> selection) {
  auto finder = this->finder();
  if (!finder) return std::nullopt;
  selection_ = std::move(selection);
  auto result = finder->menu(MenuKind::ContextualMenuForItems);
  if (!record_path_.empty()) {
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
  std::size_t count = posted_.load();
  if (!object_) return count;
  const auto finder = Finder::of(std::const_pointer_cast<DesktopHost>(shared_from_this()), *object_);
  if (!finder) return count;
  const auto roots = finder->roots().snapshot();
  for (const std::string& path : asked_) {
    if (roots->holds(path)) ++count;
  }
  return count;
}

// Keeps what is known of `path` with its folder, and ends observing the folders
// asked least recently once there are too many.
void DesktopHost::keep(const std::string& path) {
  const std::string folder(parent_folder(path));
  last_folder_ = folder;
  auto [it, inserted] = folders_.try_emplace(folder);
  if (inserted) {
    it->second.age = folder_ages_.insert(folder_ages_.end(), folder);
  } else {
    folder_ages_.splice(folder_ages_.end(), folder_ages_, it->second.age);
  }
  it->second.paths.insert(path);
  while (folders_.size() > kMaxObservedFolders || (answered_.size() + asked_.size() > kMaxKnownPaths)) {
    if (folder_ages_.front() == folder) break;
    end_observing_oldest(folder);
  }
}

// A path that is known keeps its folder among the recent ones. The file manager asks
// folder by folder, so most calls find the folder of the call before.
void DesktopHost::touch(std::string_view path) {
  const std::string_view folder = parent_folder(path);
  if (folder == last_folder_) return;
  last_folder_ = folder;
  const auto it = folders_.find(last_folder_);
  if (it != folders_.end()) folder_ages_.splice(folder_ages_.end(), folder_ages_, it->second.age);
}

void DesktopHost::end_observing_oldest(const std::string& keep_folder) {
  const std::string folder = folder_ages_.front();
  if (folder == keep_folder) return;
  folder_ages_.pop_front();
  const auto it = folders_.find(folder);
  for (const std::string& path : it->second.paths) {
    answered_.erase(path);
    asked_.erase(path);
  }
  folders_.erase(it);
  // The worker forgets the folder's paths too; a later visit asks again.
  if (auto finder = this->finder()) finder->end_observing(file_item(folder, true));
}

// --- Host ---

std::optional<std::string> DesktopHost::info_string(const std::string& key) {
  if (key != kHandoffKey) return std::nullopt;
  std::string path = handoff_path();
  if (path.empty()) return std::nullopt;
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
  badge_images_[identifier] = emblem->name;
  log(LogArea::Init, LogLevel::Info, {shown("badge " + identifier + ": emblem " + emblem->name + ", " + label)});
}

void DesktopHost::set_badge_identifier(const std::string& identifier, const std::string& path) {
  asked_.erase(path);
  const auto image = badge_images_.find(identifier);
  const std::string* emblem = identifier.empty() || image == badge_images_.end() ? nullptr : &image->second;
  auto [it, inserted] = answered_.try_emplace(path, Answer{identifier, emblem});
  const bool differs = inserted ? emblem != nullptr : it->second.emblem != emblem;
  it->second = Answer{identifier, emblem};
  if (inserted) keep(path);
  // The file manager was answered from the old value: it asks again and redraws.
  if (differs) desktop_->refresh(path);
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
  if (!record_path_.empty()) {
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
  if (record_path_.empty() || record_scheduled_) return;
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
  for (const auto& [path, answer] : answered_) {
    if (!answer.identifier.empty()) badges[path] = answer.identifier;
  }
  record["badges"] = std::move(badges);
  json::array opened;
  for (const auto& url : opened_) opened.emplace_back(url);
  record["opened"] = std::move(opened);
  json::array menus;
  for (const auto& menu : menus_) menus.push_back(menu);
  record["menus"] = std::move(menus);
  const std::string temporary = record_path_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json::serialize(record) << '\n';
  }
  std::rename(temporary.c_str(), record_path_.c_str());
}

}  // namespace tarnwick::finder::desktop
