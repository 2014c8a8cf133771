#pragma once
// The one seam between the extension's portable core and macOS.
//
// Everything with a decision in it (which items get a menu, which identifier a badge
// gets, which paths are queried) lives in the portable core; a Host only converts
// plain values to and from the platform and forwards the call:
// - hosts/macos: AppKit, FinderSync, Foundation, libdispatch, the Objective-C runtime;
// - hosts/recording: records every call, and lets a test or finder-sim play Finder.
// No Objective-C type appears here. Paths are UTF-8 text.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::finder {

// A file URL as Finder hands it to the extension (NSURL): the parts looked at.
struct FileItem {
  std::optional<std::string> path;       // `path`; may be missing
  bool has_directory_path = false;       // `hasDirectoryPath`
  std::optional<std::string> extension;  // `pathExtension`; missing or empty when none
};

// FIMenuKind.
enum class MenuKind : int {
  ContextualMenuForItems = 0,
  ContextualMenuForContainer = 1,
  ContextualMenuForSidebar = 2,
  ToolbarItemMenu = 3,
};

// One NSMenuItem, with an empty key equivalent. Finder copies only an item's title,
// action, image and enabled state into its own menu and sends the action to the
// principal class instance, so an item has no target.
struct MenuItem {
  std::string title;
  std::string action;                   // a selector, e.g. "openWithTarnWick:"
  bool application_icon_image = false;  // image: NSImageNameApplicationIcon, when the system has one
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::string title;  // always empty
  std::vector<MenuItem> items;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// An image of the platform, opaque to the core. Null means "no image".
using Image = std::shared_ptr<const void>;

// NSImageSymbolConfiguration: a palette (NSColor class method names such as
// "whiteColor", "systemOrangeColor"), a point size and a weight ("regular").
struct SymbolConfiguration {
  std::vector<std::string> palette;
  double point_size = 0;
  std::string weight;
};

// --- Objective-C classes, described in plain values ---
//
// A class that the core registers through its host: the runtime's class building
// (allocate a class pair, add methods, protocols and instance variables, register the
// pair) driven by data. The core describes each method once with a portable body; the
// macOS host installs an IMP per method that converts the Objective-C arguments and
// calls that body, and the recording host calls the body when a test sends the
// selector.

class Host;

// One object of a registered class, as its method bodies see it.
class Instance {
 public:
  // The storage of the instance variable `name` of the object's class, zero-filled
  // when the object was allocated and aligned as its IvarDescription asks; null for
  // a name the class does not have.
  virtual void* ivar(std::string_view name) = 0;
  // Sends init to the superclass's implementation: false when it returned nil.
  virtual bool super_init() = 0;
  // Sends dealloc to the superclass's implementation; the object's storage is gone
  // once the calling body returns.
  virtual void super_dealloc() = 0;

 protected:
  ~Instance() = default;
};

// How a method is called, which fixes its Objective-C signature and how the host
// converts its argument and result.
enum class MethodShape {
  Dealloc,      // - (void)dealloc                                   "v@:"
  Init,         // - (instancetype)init                              "@@:"
  Action,       // - (void)action:(id)sender, the sender ignored     "v@:@"
  MenuForKind,  // - (NSMenu*)menuForMenuKind:(FIMenuKind)kind       "@@:Q"
  UrlCallback,  // - (void)callback:(NSURL*)url                      "v@:@"
};

// The argument of a message, converted by the host: none (Dealloc, Init, Action),
// the URL (UrlCallback) or the menu kind (MenuForKind).
using MessageArgument = std::variant<std::monostate, FileItem, MenuKind>;

// What a body returns to the host: nothing (Dealloc, Action, UrlCallback), whether
// the object is initialised (Init: true returns self, false nil), or the menu
// (MenuForKind: nullopt returns nil).
using MessageResult = std::variant<std::monostate, bool, std::optional<Menu>>;

// A method body. `host` is the host that delivers the message (it is handed on to
// whatever must outlive the call, such as the worker thread).
using MethodBody = MessageResult (*)(const std::shared_ptr<Host>& host, Instance& self,
                                     const MessageArgument& argument);

struct MethodDescription {
  std::string selector;  // e.g. "menuForMenuKind:"
  MethodShape shape;
  std::string types;  // the Objective-C type encoding of the shape, e.g. "v@:@"
  MethodBody body;
};

// A protocol the class adopts (objc_getProtocol + class_addProtocol).
struct ProtocolDescription {
  std::string name;
};

// An instance variable; its storage is handed to the bodies through Instance::ivar.
struct IvarDescription {
  std::string name;
  std::size_t size = 0;
  std::size_t alignment = 1;  // a power of two
  std::string types;          // type encoding ("?" for opaque storage)
};

// How a class registration ended. Anything but Registered leaves nothing registered.
enum class Registration {
  Registered,
  NameTaken,     // a class of that name exists
  NoSuperclass,  // the superclass named does not exist
  Refused,       // the runtime refused a method or an instance variable
};

struct ClassDescription {
  using Member = std::variant<MethodDescription, ProtocolDescription>;

  std::string name;
  std::string superclass;
  std::vector<Member> members;         // methods and protocols, in the order they are added
  std::vector<IvarDescription> ivars;  // added after the members, in this order

  // The method for `selector`, or null.
  const MethodDescription* method(std::string_view selector) const {
    for (const Member& member : members) {
      if (const auto* m = std::get_if<MethodDescription>(&member); m && m->selector == selector) return m;
    }
    return nullptr;
  }
};

// --- Logs ---

// What a log message is about: on macOS its os_log category, named as here.
enum class LogArea { Init, Session, Roots, Stream, Worker };
inline constexpr std::string_view log_area_name(LogArea area) {
  switch (area) {
    case LogArea::Init: return "init";
    case LogArea::Session: return "session";
    case LogArea::Roots: return "roots";
    case LogArea::Stream: return "stream";
    case LogArea::Worker: return "worker";
  }
  return "other";
}

// The os_log types used.
enum class LogLevel { Info, Default, Error };
inline constexpr std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Default: return "default";
    case LogLevel::Error: return "error";
  }
  return "default";
}

// A piece of a log message. Paths, tokens and identifiers go in private pieces only:
// the system shows them where private data is enabled, and "<private>" elsewhere.
struct LogPart {
  std::string text;
  bool is_private = false;
};
using LogMessage = std::vector<LogPart>;
inline LogPart shown(std::string text) { return LogPart{std::move(text), false}; }
inline LogPart hidden(std::string text) { return LogPart{std::move(text), true}; }

class Host {
 public:
  virtual ~Host() = default;

  // --- The bundle (NSBundle mainBundle) ---
  // objectForInfoDictionaryKey:, when the value exists and is a string.
  virtual std::optional<std::string> info_string(const std::string& key) = 0;
  // localizedStringForKey:value:table: with no table: the translation or `default_value`.
  virtual std::string localized_string(const std::string& key, const std::string& default_value) = 0;

  // --- FIFinderSyncController defaultController ---
  // setDirectoryURLs: with a file URL per path.
  virtual void set_directory_urls(const std::vector<std::string>& paths) = 0;
  // setBadgeImage:label:forBadgeIdentifier:
  virtual void set_badge_image(const Image& image, const std::string& label, const std::string& identifier) = 0;
  // setBadgeIdentifier:forURL: with fileURLWithPath:. Called on the main queue only.
  virtual void set_badge_identifier(const std::string& identifier, const std::string& path) = 0;
  // selectedItemURLs, in order; nullopt when Finder gives none (nil).
  virtual std::optional<std::vector<FileItem>> selected_items() = 0;

  // --- NSImage ---
  // imageWithSystemSymbolName:accessibilityDescription: (no description); null when missing.
  virtual Image system_symbol_image(const std::string& name) = 0;
  // imageWithSymbolConfiguration: with the size configuration of point size and
  // weight, with the palette configuration applied to it; null when that fails.
  virtual Image configure_symbol_image(const Image& image, const SymbolConfiguration& configuration) = 0;

  // --- NSWorkspace sharedWorkspace ---
  // URLWithString: then openURL:. An URL the system does not accept opens nothing.
  virtual void open_url(const std::string& url) = 0;

  // --- libdispatch ---
  // dispatch_async_f on the main queue: runs `work` later on the main thread, in
  // submission order.
  virtual void dispatch_main(std::function<void()> work) = 0;

  // --- Objective-C runtime ---
  // Builds and registers the class described (its superclass, then its members and
  // instance variables in order), or says why not.
  virtual Registration register_class(const ClassDescription& description) = 0;

  // --- Process ---
  // NSExtensionMain: `argv` holds `argc` C strings followed by a null entry. Runs the
  // extension (creating principal class instances as Finder needs them) and returns
  // its result when it ends.
  virtual int extension_main(int argc, char** argv) = 0;

  // --- os_log ---
  // os_log_with_type on the log of the bundle identifier's subsystem and the area's
  // category. At most three private pieces keep their place; more are joined to the
  // third, still private.
  virtual void log(LogArea area, LogLevel level, const LogMessage& message) = 0;

  // Stops the process with a fatal error (the runtime's class registration failed,
  // or the superclass's init returned nil).
  [[noreturn]] virtual void fatal(const std::string& message) = 0;
};

}  // namespace tarnwick::finder
