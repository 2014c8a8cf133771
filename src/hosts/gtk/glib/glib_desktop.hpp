#pragma once
// The desktop as GLib and GIO give it, for file managers built on GTK: the default
// main context is the main queue, GIO's default handler of a URI scheme opens
// tarnwick:// links, and GLib's structured log reaches the journal.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "hosts/linux/desktop_host.hpp"

namespace tarnwick::finder::desktop {

class GlibDesktop : public Desktop {
 public:
  // A source on the default main context, which the file manager's main thread runs.
  void post(std::function<void()> work) override;
  // A timeout source on the same context.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  // g_app_info_launch_default_for_uri_async: the handler registered for the scheme
  // (a desktop file's MimeType x-scheme-handler/tarnwick) starts without the main
  // thread waiting for it, with launch_context(); a failure is logged.
  void open_url(const std::string& url) override;
  // The launch context the handler starts with (a new reference), so that it gets the
  // desktop's startup id or activation token and may come to the front; null for
  // none. The toolkit's context of the display the menu was on, where there is one.
  virtual GAppLaunchContext* launch_context() { return nullptr; }
  // g_log_structured in the "TarnWick" domain, with the area as TARNWICK_AREA.
  void log(LogArea area, LogLevel level, const std::string& text) override;
  // GLib's collation of file names (numbers in names by their value), which GTK file
  // managers sort by; a name that is not UTF-8 keeps its bytes.
  std::string order_key(std::string_view name) override;
};

}  // namespace tarnwick::finder::desktop
