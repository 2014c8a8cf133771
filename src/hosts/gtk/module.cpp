// The extension module of GNOME Files (Nautilus 43), Nemo and Caja: one source, built
// once per file manager (TW_FILE_MANAGER_NAUTILUS, _NEMO or _CAJA), since their
// extension APIs differ only in names and in the window Nemo and Caja hand to menus.
//
// The file manager loads the module, calls its initialize entry, and from then on
// calls the providers registered here on its main thread: an info provider whose
// update_file_info adds the emblem the core has set (and the badge's label, the text
// of a list-view column that a column provider declares), and a menu provider whose
// items run the principal class's actions. The module makes the one DesktopHost and starts
// it; the host makes the principal class's object, whose worker talks to the
// application.

#include <dlfcn.h>
#include <libintl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The entry points are declared outside the headers' C linkage block: GLib first,
// then the extension headers inside extern "C".
#include <gio/gio.h>
#include <glib-object.h>

extern "C" {
#if defined(TW_FILE_MANAGER_NAUTILUS)
#include <nautilus-extension.h>
#elif defined(TW_FILE_MANAGER_NEMO)
#include <libnemo-extension/nemo-column-provider.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#elif defined(TW_FILE_MANAGER_CAJA)
#include <libcaja-extension/caja-column-provider.h>
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>
#else
#error "Say which file manager: TW_FILE_MANAGER_NAUTILUS, _NEMO or _CAJA"
#endif
}

#include "hosts/gtk/glib/glib_desktop.hpp"
#include "hosts/linux/desktop_host.hpp"

// The names of one file manager's API.
#if defined(TW_FILE_MANAGER_NAUTILUS)
#define TW_FM(name) nautilus_##name
#define TW_FM_TYPE(name) NAUTILUS_TYPE_##name
using FmFileInfo = NautilusFileInfo;
using FmInfoProvider = NautilusInfoProvider;
using FmInfoProviderIface = NautilusInfoProviderInterface;
using FmMenuProvider = NautilusMenuProvider;
using FmMenuProviderIface = NautilusMenuProviderInterface;
using FmMenuItem = NautilusMenuItem;
using FmColumnProvider = NautilusColumnProvider;
using FmColumnProviderIface = NautilusColumnProviderInterface;
using FmOperationHandle = NautilusOperationHandle;
using FmOperationResult = NautilusOperationResult;
constexpr FmOperationResult kOperationComplete = NAUTILUS_OPERATION_COMPLETE;
constexpr char kTypeName[] = "TarnWickNautilusExtension";
#define TW_FM_WINDOW_PARAMETER
#elif defined(TW_FILE_MANAGER_NEMO)
#define TW_FM(name) nemo_##name
#define TW_FM_TYPE(name) NEMO_TYPE_##name
using FmFileInfo = NemoFileInfo;
using FmInfoProvider = NemoInfoProvider;
using FmInfoProviderIface = NemoInfoProviderIface;
using FmMenuProvider = NemoMenuProvider;
using FmMenuProviderIface = NemoMenuProviderIface;
using FmMenuItem = NemoMenuItem;
using FmColumnProvider = NemoColumnProvider;
using FmColumnProviderIface = NemoColumnProviderIface;
using FmOperationHandle = NemoOperationHandle;
using FmOperationResult = NemoOperationResult;
constexpr FmOperationResult kOperationComplete = NEMO_OPERATION_COMPLETE;
constexpr char kTypeName[] = "TarnWickNemoExtension";
#define TW_FM_WINDOW_PARAMETER [[maybe_unused]] GtkWidget *window,
#else
#define TW_FM(name) caja_##name
#define TW_FM_TYPE(name) CAJA_TYPE_##name
using FmFileInfo = CajaFileInfo;
using FmInfoProvider = CajaInfoProvider;
using FmInfoProviderIface = CajaInfoProviderIface;
using FmMenuProvider = CajaMenuProvider;
using FmMenuProviderIface = CajaMenuProviderIface;
using FmMenuItem = CajaMenuItem;
using FmColumnProvider = CajaColumnProvider;
using FmColumnProviderIface = CajaColumnProviderIface;
using FmOperationHandle = CajaOperationHandle;
using FmOperationResult = CajaOperationResult;
constexpr FmOperationResult kOperationComplete = CAJA_OPERATION_COMPLETE;
constexpr char kTypeName[] = "TarnWickCajaExtension";
#define TW_FM_WINDOW_PARAMETER [[maybe_unused]] GtkWidget *window,
#endif

namespace {
using tarnwick::finder::FileItem;
using tarnwick::finder::desktop::DesktopHost;
using tarnwick::finder::desktop::GlibDesktop;

// --- The desktop of this file manager ---

// Where each file manager keeps whether it shows folders before files (GNOME Files:
// GTK's file chooser setting, off unless set).
#if defined(TW_FILE_MANAGER_NAUTILUS)
constexpr char kSortSchema[] = "org.gtk.gtk4.Settings.FileChooser";
#elif defined(TW_FILE_MANAGER_NEMO)
constexpr char kSortSchema[] = "org.nemo.preferences";
#else
constexpr char kSortSchema[] = "org.mate.caja.preferences";
#endif
constexpr char kSortKey[] = "sort-directories-first";

class FileManagerDesktop final : public GlibDesktop {
 public:
  FileManagerDesktop() {
    // Only a schema that is installed: GSettings aborts the process for an unknown one.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSortSchema, TRUE) : nullptr;
    if (schema == nullptr) return;
    if (g_settings_schema_has_key(schema, kSortKey)) settings_ = g_settings_new(kSortSchema);
    g_settings_schema_unref(schema);
  }
  FileManagerDesktop(const FileManagerDesktop&) = delete;
  FileManagerDesktop& operator=(const FileManagerDesktop&) = delete;
  ~FileManagerDesktop() override {
    if (settings_ != nullptr) g_object_unref(settings_);
  }

  // GNOME Files and Caja ask about every file of a folder; Nemo only about those shown.
  bool asks_whole_folders() override {
#if defined(TW_FILE_MANAGER_NEMO)
    return false;
#else
    return true;
#endif
  }

  bool folders_first() override {
#if defined(TW_FILE_MANAGER_NAUTILUS)
    constexpr bool kDefault = false;
#else
    constexpr bool kDefault = true;
#endif
    return settings_ != nullptr ? g_settings_get_boolean(settings_, kSortKey) != FALSE : kDefault;
  }

  void refresh(const std::string& path) override {
    GFile* location = g_file_new_for_path(path.c_str());
    // Only a file the file manager already has: lookup makes none.
    FmFileInfo* file = TW_FM(file_info_lookup)(location);
    g_object_unref(location);
    if (file == nullptr) return;
    TW_FM(file_info_invalidate_extension_info)(file);
    g_object_unref(file);
  }

  // The display of the window whose menu item was chosen last: the application opened
  // from it gets that display's startup notification.
  void set_display(void* display) { display_ = display; }
  GAppLaunchContext* launch_context() override;

 private:
  void* display_ = nullptr;
  GSettings* settings_ = nullptr;
};

// The module's one host. Never destroyed: the file manager may end without calling
// the shutdown entry, and posted work may still hold it while the process exits.
DesktopHost* the_host = nullptr;
FileManagerDesktop* the_desktop = nullptr;  // the_host's, as long-lived
GType provider_type = 0;

// A file's local path as GIO makes it, freed with g_free; null when the file is not
// local (never in a vault). Not copied: it is made for every file the file manager draws.
struct GFree {
  void operator()(char* text) const { g_free(text); }
};
using LocalPath = std::unique_ptr<char, GFree>;

LocalPath local_path(FmFileInfo* file) {
  GFile* location = TW_FM(file_info_get_location)(file);
  if (location == nullptr) return nullptr;
  LocalPath path(g_file_get_path(location));
  g_object_unref(location);
  return path;
}

// --- The launch context ---

// A function of the file manager's toolkit, found at run time (see add_emblem_folder).
template <typename Function>
Function toolkit(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

#if !defined(TW_FILE_MANAGER_NAUTILUS)
void* window_display(GtkWidget* window) {
  using WidgetDisplay = void* (*)(GtkWidget*);
  const auto widget_display = toolkit<WidgetDisplay>("gtk_widget_get_display");
  return window != nullptr && widget_display != nullptr ? widget_display(window) : nullptr;
}
#endif

// GDK's launch context of the display, GTK 3 and 4 alike: on X11 it makes the
// DESKTOP_STARTUP_ID the desktop file's StartupNotify asks for, on Wayland the
// XDG_ACTIVATION_TOKEN.
GAppLaunchContext* FileManagerDesktop::launch_context() {
  using DisplayDefault = void* (*)();
  using DisplayContext = GAppLaunchContext* (*)(void*);
  const auto display_default = toolkit<DisplayDefault>("gdk_display_get_default");
  const auto display_context = toolkit<DisplayContext>("gdk_display_get_app_launch_context");
  if (display_context == nullptr) return nullptr;
  void* display = display_;
  if (display == nullptr && display_default != nullptr) display = display_default();
  return display != nullptr ? display_context(display) : nullptr;
}

// --- The menu item's icon ---

// The icon theme of the file manager's toolkit: GTK 4's of the default display, GTK 3's
// default; null before the display is open.
void* icon_theme() {
#if defined(TW_FILE_MANAGER_NAUTILUS)
  using DisplayDefault = void* (*)();
  using ThemeForDisplay = void* (*)(void*);
  const auto display_default = toolkit<DisplayDefault>("gdk_display_get_default");
  const auto theme_for_display = toolkit<ThemeForDisplay>("gtk_icon_theme_get_for_display");
  if (display_default == nullptr || theme_for_display == nullptr) return nullptr;
  void* display = display_default();
  return display != nullptr ? theme_for_display(display) : nullptr;
#else
  using ThemeDefault = void* (*)();
  const auto theme_default = toolkit<ThemeDefault>("gtk_icon_theme_get_default");
  return theme_default != nullptr ? theme_default() : nullptr;
#endif
}

// The application's icon when the theme has it (its package installs it), else the
// extension's own mark: an icon name the theme lacks shows as nothing in the menus.
const char* menu_icon() {
  using HasIcon = gboolean (*)(void*, const char*);
  const auto has_icon = toolkit<HasIcon>("gtk_icon_theme_has_icon");
  void* theme = icon_theme();
  if (theme != nullptr && has_icon != nullptr && has_icon(theme, tarnwick::finder::desktop::kApplicationIcon)) {
    return tarnwick::finder::desktop::kApplicationIcon;
  }
  return tarnwick::finder::desktop::kExtensionIcon;
}

// --- The list views' column ---

// The column of the badge's label, which the list views sort and which assistive
// technology reads as it reads the other columns; hidden until the user chooses it.
constexpr char kBadgeColumn[] = "TarnWick::badge";
constexpr char kBadgeAttribute[] = "tarnwick_badge";

// Every file gets the attribute, empty when it has no badge: Nemo and Caja show
// "unknown" for a file without it.
void add_badge_attribute(FmFileInfo* file, const tarnwick::finder::desktop::Badge* badge) {
  TW_FM(file_info_add_string_attribute)(file, kBadgeAttribute, badge != nullptr ? badge->label.c_str() : "");
}

GList* get_columns(FmColumnProvider*) {
  const std::string description =
      the_host != nullptr ? the_host->localized_string("chrome:fileManager.column.description", "TarnWick badge")
                          : std::string("TarnWick badge");
  return g_list_append(nullptr, TW_FM(column_new)(kBadgeColumn, kBadgeAttribute, "TarnWick", description.c_str()));
}

void init_column_provider(gpointer iface, gpointer) {
  static_cast<FmColumnProviderIface*>(iface)->get_columns = get_columns;
}

// --- The info provider ---

#if defined(TW_FLOOR_MODULE)
// The desktop benchmark's floor: every file answered at once from a table read at
// load ($XDG_CONFIG_HOME/TarnWick/floor-table.txt, one badged path a line: the file
// managers are started with a clean environment), with no worker and no service, so
// that what the file manager spends on emblems alone can be told from ours.
std::unordered_set<std::string>* floor_table = nullptr;

void load_floor_table() {
  floor_table = new std::unordered_set<std::string>();  // kept for the life of the process
  std::ifstream in(std::string(g_get_user_config_dir()) + "/TarnWick/floor-table.txt");
  for (std::string line; std::getline(in, line);) floor_table->insert(line);
}

FmOperationResult update_file_info(FmInfoProvider*, FmFileInfo* file, GClosure*, FmOperationHandle** handle) {
  *handle = nullptr;
  // The table's badges are conflicts; the column's text as the extension sets it.
  static const tarnwick::finder::desktop::Badge conflict{std::string(tarnwick::finder::desktop::kConflictEmblem),
                                                         "Conflict"};
  const auto path = local_path(file);
  const bool badged = path && floor_table->contains(path.get());
  if (badged) TW_FM(file_info_add_emblem)(file, conflict.emblem.c_str());
  add_badge_attribute(file, badged ? &conflict : nullptr);
  return kOperationComplete;
}
#else
FmOperationResult update_file_info(FmInfoProvider*, FmFileInfo* file, GClosure*, FmOperationHandle** handle) {
  *handle = nullptr;
  // Answered at once: the file manager waits for each file in turn. A badge that
  // arrives later makes it ask again (FileManagerDesktop::refresh).
  if (the_host == nullptr) return kOperationComplete;
  const auto path = local_path(file);
  const bool is_directory = path && TW_FM(file_info_is_directory)(file) != FALSE;
  const tarnwick::finder::desktop::Badge* badge = path ? the_host->badge(path.get(), is_directory) : nullptr;
  if (badge != nullptr) TW_FM(file_info_add_emblem)(file, badge->emblem.c_str());
  add_badge_attribute(file, badge);
  return kOperationComplete;
}
#endif

void cancel_update(FmInfoProvider*, FmOperationHandle*) {}

void init_info_provider(gpointer iface, gpointer) {
  auto* info = static_cast<FmInfoProviderIface*>(iface);
  info->update_file_info = update_file_info;
  info->cancel_update = cancel_update;
}

// --- The menu provider ---

struct Activation {
  std::string action;
  std::vector<FileItem> selection;
  void* display = nullptr;  // of the menu's window; null: the default display
};

void activated(FmMenuItem*, gpointer data) {
  const auto* activation = static_cast<const Activation*>(data);
  if (the_host == nullptr || the_desktop == nullptr) return;
  the_desktop->set_display(activation->display);
  the_host->activate(activation->action, activation->selection);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GList* get_file_items(FmMenuProvider*, TW_FM_WINDOW_PARAMETER GList* files) {
#if defined(TW_FILE_MANAGER_NAUTILUS)
  void* const display = nullptr;
#else
  void* const display = window_display(window);
#endif
  if (the_host == nullptr || files == nullptr) return nullptr;
  std::vector<FileItem> selection;
  for (GList* node = files; node != nullptr; node = node->next) {
    auto* file = static_cast<FmFileInfo*>(node->data);
    const auto path = local_path(file);
    if (!path) return nullptr;  // a selection with a remote item gets no menu
    selection.push_back(tarnwick::finder::desktop::file_item(path.get(), TW_FM(file_info_is_directory)(file) != FALSE));
  }
  const auto menu = the_host->menu(selection);
  if (!menu) return nullptr;
  GList* items = nullptr;
  int index = 0;
  for (const auto& entry : menu->items) {
    const std::string name = "TarnWick::open" + std::to_string(index++);
    FmMenuItem* item = TW_FM(menu_item_new)(name.c_str(), entry.title.c_str(), entry.title.c_str(),
                                            entry.application_icon_image ? menu_icon() : nullptr);
    g_signal_connect_data(item, "activate", G_CALLBACK(activated), new Activation{entry.action, selection, display},
                          free_activation, GConnectFlags{});
    items = g_list_append(items, item);
  }
  return items;
}

GList* get_background_items(FmMenuProvider*, TW_FM_WINDOW_PARAMETER FmFileInfo*) { return nullptr; }

void init_menu_provider(gpointer iface, gpointer) {
  auto* menu = static_cast<FmMenuProviderIface*>(iface);
  menu->get_file_items = get_file_items;
  menu->get_background_items = get_background_items;
}

// --- Emblem images ---

// The folder of this module's own file.
std::string module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&module_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string file(info.dli_fname);
  const auto slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

bool is_folder(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Puts a build tree's emblems (a hicolor theme folder beside the module) on the icon
// theme's search path; installed ones are in the system's hicolor theme already.
// Called once the display is open; the toolkit's functions are the file manager's
// own, found at run time, so that the module needs no toolkit of its own to build.
gboolean add_emblem_folder(gpointer) {
  const std::string folder = module_folder() + "/icons";
  if (!is_folder(folder)) return G_SOURCE_REMOVE;
#if defined(TW_FILE_MANAGER_NAUTILUS)
  using DisplayDefault = void* (*)();
  using ThemeForDisplay = void* (*)(void*);
  using AddSearchPath = void (*)(void*, const char*);
  auto display_default = reinterpret_cast<DisplayDefault>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
  auto theme_for_display = reinterpret_cast<ThemeForDisplay>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_get_for_display"));
  auto add_search_path = reinterpret_cast<AddSearchPath>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_add_search_path"));
  if (display_default == nullptr || theme_for_display == nullptr || add_search_path == nullptr) return G_SOURCE_REMOVE;
  void* display = display_default();
  if (display == nullptr) return G_SOURCE_CONTINUE;  // not open yet: try again at the next idle
  add_search_path(theme_for_display(display), folder.c_str());
#else
  using ThemeDefault = void* (*)();
  using AppendSearchPath = void (*)(void*, const char*);
  auto theme_default = reinterpret_cast<ThemeDefault>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_get_default"));
  auto append_search_path =
      reinterpret_cast<AppendSearchPath>(dlsym(RTLD_DEFAULT, "gtk_icon_theme_append_search_path"));
  if (theme_default == nullptr || append_search_path == nullptr) return G_SOURCE_REMOVE;
  void* theme = theme_default();
  if (theme == nullptr) return G_SOURCE_CONTINUE;
  append_search_path(theme, folder.c_str());
#endif
  return G_SOURCE_REMOVE;
}

// The translations of the prefix the module was installed below (PREFIX/lib/... ->
// PREFIX/share/locale); empty for a module that is not below a lib folder.
std::string locale_folder() {
  const std::string folder = module_folder();
  const auto lib = folder.find("/lib/");
  if (lib == std::string::npos) return {};
  return folder.substr(0, lib) + "/share/locale";
}

void register_provider_type(GTypeModule* module) {
  static const GTypeInfo info = {
      sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr, sizeof(GObject), 0, nullptr, nullptr,
  };
  provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, kTypeName, &info, GTypeFlags{});
  static const GInterfaceInfo info_provider = {init_info_provider, nullptr, nullptr};
  g_type_module_add_interface(module, provider_type, TW_FM_TYPE(INFO_PROVIDER), &info_provider);
  static const GInterfaceInfo menu_provider = {init_menu_provider, nullptr, nullptr};
  g_type_module_add_interface(module, provider_type, TW_FM_TYPE(MENU_PROVIDER), &menu_provider);
  static const GInterfaceInfo column_provider = {init_column_provider, nullptr, nullptr};
  g_type_module_add_interface(module, provider_type, TW_FM_TYPE(COLUMN_PROVIDER), &column_provider);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TW_FM(module_initialize)(GTypeModule* module) {
  register_provider_type(module);
#if defined(TW_FLOOR_MODULE)
  if (floor_table == nullptr) load_floor_table();
  g_idle_add(add_emblem_folder, nullptr);
  return;
#endif
  if (the_host != nullptr) return;
  if (const std::string locale = locale_folder(); !locale.empty()) {
    bindtextdomain(tarnwick::finder::desktop::kTextDomain, locale.c_str());
  }
  bind_textdomain_codeset(tarnwick::finder::desktop::kTextDomain, "UTF-8");
  auto desktop = std::make_shared<FileManagerDesktop>();
  auto host = DesktopHost::create(desktop);
  if (!host->start()) return;
  the_desktop = desktop.get();
  // Kept for the life of the process (see the_host).
  the_host = (new std::shared_ptr<DesktopHost>(host))->get();
  g_idle_add(add_emblem_folder, nullptr);
}

__attribute__((visibility("default"))) void TW_FM(module_shutdown)() {
  // Not called by every file manager on quit: nothing here is needed for a clean
  // exit. When it is called, the worker winds down; the host stays for posted work.
  if (the_host != nullptr) the_host->stop();
}

__attribute__((visibility("default"))) void TW_FM(module_list_types)(const GType** types, int* count) {
  *types = &provider_type;
  *count = 1;
}

}  // extern "C"
