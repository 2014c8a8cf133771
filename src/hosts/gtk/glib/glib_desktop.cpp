#include "hosts/gtk/glib/glib_desktop.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::finder::desktop {
namespace {

constexpr char kLogDomain[] = "TarnWick";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void opened(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> url(static_cast<std::string*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    const bool show_private = g_getenv("TARNWICK_LOG_PRIVATE") != nullptr;
    g_log_structured(kLogDomain, G_LOG_LEVEL_WARNING, "TARNWICK_AREA", "open", "MESSAGE", "could not open %s: %s",
                     show_private ? url->c_str() : "<private>", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
}

}  // namespace

void GlibDesktop::post(std::function<void()> work) {
  // A source of its own rather than g_main_context_invoke_full, which runs the work
  // at once when called on the main thread (or while no thread runs the loop); the
  // core expects it later, after its caller returns. Sources of one priority run in
  // the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

void GlibDesktop::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                     new std::function<void()>(std::move(work)), free_posted);
}

void GlibDesktop::open_url(const std::string& url) {
  GAppLaunchContext* context = launch_context();
  g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, opened, new std::string(url));
  if (context != nullptr) g_object_unref(context);
}

std::string GlibDesktop::order_key(std::string_view name) {
  const auto size = static_cast<gssize>(name.size());
  if (!g_utf8_validate(name.data(), size, nullptr)) return std::string(name);
  char* key = g_utf8_collate_key_for_filename(name.data(), size);
  std::string out(key);
  g_free(key);
  return out;
}

void GlibDesktop::log(LogArea area, LogLevel level, const std::string& text) {
  GLogLevelFlags flags = G_LOG_LEVEL_INFO;
  if (level == LogLevel::Default) flags = G_LOG_LEVEL_MESSAGE;
  if (level == LogLevel::Error) flags = G_LOG_LEVEL_WARNING;  // G_LOG_LEVEL_ERROR would abort the file manager
  const std::string area_name(log_area_name(area));
  g_log_structured(kLogDomain, flags, "TARNWICK_AREA", area_name.c_str(), "MESSAGE", "%s", text.c_str());
}

}  // namespace tarnwick::finder::desktop
