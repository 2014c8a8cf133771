#pragma once
// The one seam between the extension's portable core and macOS.
//
// Everything with a decision in it (which items get a menu, which identifier a badge
// gets, which paths are queried) lives in the portable core; a Host only converts
// plain values to and from the platform and forwards the call:
// - finder/macos: AppKit, FinderSync, Foundation, libdispatch, the Objective-C runtime;
// - finder/recording: records every call, and lets a test or finder-sim play Finder.
// No Objective-C type appears here. Paths are UTF-8 text.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One NSMenuItem. Its target is always the principal class instance that built it,
// and its key equivalent is empty.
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

  // --- Process ---
  // Stops the process with a fatal error (the runtime's class registration failed,
  // or the superclass's init returned nil).
  [[noreturn]] virtual void fatal(const std::string& message) = 0;
};

}  // namespace tarnwick::finder
