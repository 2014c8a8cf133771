#include "hosts/macos/host.hpp"

#import <AppKit/AppKit.h>
#import <FinderSync/FinderSync.h>
#import <dispatch/dispatch.h>
#import <os/log.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosts/macos/convert.h"
#include "hosts/macos/runtime.hpp"
#include "core/rules/log_shape.hpp"

// The extension main routine that Foundation exports; no public header declares it.
extern "C" int NSExtensionMain(int argc, char* argv[]);

namespace tarnwick::finder::macos {
namespace {

// The colours the core names by their NSColor class method. A name not listed here
// is left out of the palette.
NSColor* colour_named(std::string_view name) {
  if (name == "whiteColor") return [NSColor whiteColor];
  if (name == "systemOrangeColor") return [NSColor systemOrangeColor];
  if (name == "systemBlueColor") return [NSColor systemBlueColor];
  return nil;
}

// The weights by the name of their NSFontWeight constant, less the prefix; an unknown
// name is regular.
NSFontWeight font_weight(std::string_view name) {
  if (name == "ultraLight") return NSFontWeightUltraLight;
  if (name == "thin") return NSFontWeightThin;
  if (name == "light") return NSFontWeightLight;
  if (name == "medium") return NSFontWeightMedium;
  if (name == "semibold") return NSFontWeightSemibold;
  if (name == "bold") return NSFontWeightBold;
  if (name == "heavy") return NSFontWeightHeavy;
  if (name == "black") return NSFontWeightBlack;
  return NSFontWeightRegular;
}

// The subsystem is the bundle identifier, one category per area; made once, kept for
// the process, as os_log_create's results are meant to be.
os_log_t log_of(LogArea area) {
  static constexpr std::array kAreas{LogArea::Init, LogArea::Session, LogArea::Roots, LogArea::Stream, LogArea::Worker};
  static std::array<os_log_t, kAreas.size()> logs{};
  static std::once_flag made;
  std::call_once(made, [] {
    @autoreleasepool {
      NSString* identifier = [[NSBundle mainBundle] bundleIdentifier];
      const std::string subsystem = identifier != nil ? utf8(identifier) : "com.tarnwick.TarnWick.FinderSync";
      for (std::size_t i = 0; i < kAreas.size(); ++i) {
        logs[i] = os_log_create(subsystem.c_str(), std::string(log_area_name(kAreas[i])).c_str());
      }
    }
  });
  const auto at = std::find(kAreas.begin(), kAreas.end(), area);
  return logs[at != kAreas.end() ? static_cast<std::size_t>(at - kAreas.begin()) : 0];
}

os_log_type_t log_type(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return OS_LOG_TYPE_INFO;
    case LogLevel::Default: return OS_LOG_TYPE_DEFAULT;
    case LogLevel::Error: return OS_LOG_TYPE_ERROR;
  }
  return OS_LOG_TYPE_DEFAULT;
}

// Each operation converts, calls and converts back. Memory is managed by hand: the
// objects made on the way are autoreleased into a pool of the operation's own, so an
// operation leaves nothing behind on whatever thread calls it.
class MacHost final : public Host, public std::enable_shared_from_this<MacHost> {
 public:
  std::optional<std::string> info_string(const std::string& key) override {
    @autoreleasepool {
      id value = [[NSBundle mainBundle] objectForInfoDictionaryKey:ns_string(key)];
      if (![value isKindOfClass:[NSString class]]) return std::nullopt;
      return utf8(value);
    }
  }

  std::string localized_string(const std::string& key, const std::string& default_value) override {
    @autoreleasepool {
      // Foundation answers the key itself when there is no translation and the default
      // is empty; the core's defaults never are.
      return utf8([[NSBundle mainBundle] localizedStringForKey:ns_string(key)
                                                         value:ns_string(default_value)
                                                         table:nil]);
    }
  }

  void set_directory_urls(const std::vector<std::string>& paths) override {
    @autoreleasepool {
      NSMutableSet<NSURL*>* urls = [NSMutableSet set];
      for (const std::string& path : paths) {
        if (NSURL* url = file_url(path)) [urls addObject:url];
      }
      [[FIFinderSyncController defaultController] setDirectoryURLs:urls];
    }
  }

  void set_badge_image(const Image& image, const std::string& label, const std::string& identifier) override {
    @autoreleasepool {
      [[FIFinderSyncController defaultController] setBadgeImage:ns_image(image)
                                                          label:ns_string(label)
                                             forBadgeIdentifier:ns_string(identifier)];
    }
  }

  void set_badge_identifier(const std::string& identifier, const std::string& path) override {
    @autoreleasepool {
      NSURL* url = file_url(path);
      if (url == nil) return;
      [[FIFinderSyncController defaultController] setBadgeIdentifier:ns_string(identifier) forURL:url];
    }
  }

  std::optional<std::vector<FileItem>> selected_items() override {
    @autoreleasepool {
      NSArray<NSURL*>* urls = [[FIFinderSyncController defaultController] selectedItemURLs];
      if (urls == nil) return std::nullopt;
      std::vector<FileItem> items;
      items.reserve([urls count]);
      for (NSUInteger i = 0; i < [urls count]; ++i) items.push_back(file_item([urls objectAtIndex:i]));
      return items;
    }
  }

  Image system_symbol_image(const std::string& name) override {
    @autoreleasepool {
      return image_handle([NSImage imageWithSystemSymbolName:ns_string(name) accessibilityDescription:nil]);
    }
  }

  Image configure_symbol_image(const Image& image, const SymbolConfiguration& configuration) override {
    @autoreleasepool {
      NSImage* symbol = ns_image(image);
      if (symbol == nil) return nullptr;
      NSMutableArray<NSColor*>* colours = [NSMutableArray array];
      for (const std::string& name : configuration.palette) {
        if (NSColor* colour = colour_named(name)) [colours addObject:colour];
      }
      NSImageSymbolConfiguration* size =
          [NSImageSymbolConfiguration configurationWithPointSize:configuration.point_size
                                                          weight:font_weight(configuration.weight)];
      NSImageSymbolConfiguration* palette = [NSImageSymbolConfiguration configurationWithPaletteColors:colours];
      return image_handle([symbol imageWithSymbolConfiguration:[size configurationByApplyingConfiguration:palette]]);
    }
  }

  void open_url(const std::string& url) override {
    @autoreleasepool {
      NSString* text = ns_string(url);
      NSURL* target = text != nil ? [NSURL URLWithString:text] : nil;
      if (target != nil) (void)[[NSWorkspace sharedWorkspace] openURL:target];
    }
  }

  void dispatch_main(std::function<void()> work) override {
    // One heap unit per dispatch; the main queue runs it once and frees it.
    auto* unit = new std::function<void()>(std::move(work));
    dispatch_async_f(dispatch_get_main_queue(), unit, [](void* context) {
      const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
      (*owned)();
    });
  }

  Registration register_class(const ClassDescription& description) override {
    return macos::register_class(description, shared_from_this());
  }

  int extension_main(int argc, char** argv) override { return NSExtensionMain(argc, argv); }

  // os_log takes a literal format: one per number of private slots, so that the
  // system shows "<private>" only where something private was said.
  void log(LogArea area, LogLevel level, const LogMessage& message) override {
    const LogShape shape = log_shape(message);
    const os_log_t log = log_of(area);
    const os_log_type_t type = log_type(level);
    const auto shown_at = [&](std::size_t i) { return shape.shown[i].c_str(); };
    const auto hidden_at = [&](std::size_t i) { return shape.hidden[i].c_str(); };
    static_assert(LogShape::kMaxHidden == 3, "a format for each number of private slots");
    switch (shape.hidden.size()) {
      case 0: os_log_with_type(log, type, "%{public}s", shown_at(0)); break;
      case 1:
        os_log_with_type(log, type, "%{public}s%{private}s%{public}s", shown_at(0), hidden_at(0), shown_at(1));
        break;
      case 2:
        os_log_with_type(log, type, "%{public}s%{private}s%{public}s%{private}s%{public}s", shown_at(0), hidden_at(0),
                         shown_at(1), hidden_at(1), shown_at(2));
        break;
      default:
        os_log_with_type(log, type, "%{public}s%{private}s%{public}s%{private}s%{public}s%{private}s%{public}s",
                         shown_at(0), hidden_at(0), shown_at(1), hidden_at(1), shown_at(2), hidden_at(2), shown_at(3));
        break;
    }
  }

  // The crash report and the console show the reason; nothing else is written.
  [[noreturn]] void fatal(const std::string& message) override {
    std::fprintf(stderr, "fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
  }
};

}  // namespace

std::shared_ptr<Host> make_host() { return std::make_shared<MacHost>(); }

}  // namespace tarnwick::finder::macos
