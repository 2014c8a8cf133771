#include "hosts/kde/launch.hpp"

// GIO names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <KWindowSystem>
#include <config-kwindowsystem.h>
#if KWINDOWSYSTEM_HAVE_X11
#include <KStartupInfo>
#include <KUserTimestamp>
#endif
#if QT_VERSION_MAJOR >= 6
#include <KWaylandExtras>
#endif

#include <chrono>
#include <memory>
#include <utility>

namespace tarnwick::finder::desktop::dolphin {
namespace {

// --- The launch context ---

// GIO's launch context with the startup id of this launch: the activation token when
// one was given (Wayland), else a new X11 startup id announced to the desktop as KIO
// announces the applications it starts. GIO asks for it only for a handler whose
// desktop file has StartupNotify=true, and tells us when that one failed to start.
struct Context {
  GAppLaunchContext parent;
  gchar* token;  // Wayland's activation token, or null
};
GAppLaunchContextClass* parent_class = nullptr;

Context* context_of(GAppLaunchContext* launch) { return reinterpret_cast<Context*>(launch); }

#if KWINDOWSYSTEM_HAVE_X11
// What the desktop shows while the application starts (a busy cursor, a task bar
// entry): its name, icon, program and desktop file, as KIO tells it.
KStartupInfoData startup_data(GAppInfo* info) {
  KStartupInfoData data;
  data.setHostname();
  if (const char* name = g_app_info_get_name(info)) data.setName(QString::fromUtf8(name));
  if (const char* executable = g_app_info_get_executable(info)) {
    gchar* bin = g_path_get_basename(executable);
    data.setBin(QString::fromLocal8Bit(bin));
    g_free(bin);
  }
  GIcon* icon = g_app_info_get_icon(info);
  if (icon != nullptr && G_IS_THEMED_ICON(icon)) {
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    if (names != nullptr && names[0] != nullptr) data.setIcon(QString::fromUtf8(names[0]));
  }
  if (G_IS_DESKTOP_APP_INFO(info)) {
    auto* desktop = G_DESKTOP_APP_INFO(info);
    if (const char* file = g_desktop_app_info_get_filename(desktop)) {
      data.setApplicationId(QString::fromLocal8Bit(file));
    }
    if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(desktop)) data.setWMClass(wm_class);
  }
  return data;
}
#endif

char* startup_notify_id(GAppLaunchContext* launch, GAppInfo* info, GList* /*files*/) {
  if (const gchar* token = context_of(launch)->token) return g_strdup(token);
#if KWINDOWSYSTEM_HAVE_X11
  if (KWindowSystem::isPlatformX11()) {
    // The time of the click that chose the item: a window manager keeps a window
    // started for an older user action from taking the focus.
    const auto timestamp = static_cast<quint32>(KUserTimestamp::userTimestamp());
    const QByteArray id = KStartupInfo::createNewStartupIdForTimestamp(timestamp);
    KStartupInfoId startup;
    startup.initId(id);
    KStartupInfo::sendStartup(startup, startup_data(info));
    return g_strdup(id.constData());
  }
#else
  (void)info;
#endif
  return nullptr;
}

// The handler did not start: the desktop stops waiting for it.
void launch_failed(GAppLaunchContext* launch, const char* startup_notify_id) {
#if KWINDOWSYSTEM_HAVE_X11
  if (context_of(launch)->token == nullptr && startup_notify_id != nullptr && KWindowSystem::isPlatformX11()) {
    KStartupInfoId startup;
    startup.initId(startup_notify_id);
    KStartupInfo::sendFinish(startup);
  }
#else
  (void)launch;
  (void)startup_notify_id;
#endif
}

void finalize(GObject* object) {
  g_free(context_of(G_APP_LAUNCH_CONTEXT(object))->token);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass, gpointer /*data*/) {
  parent_class = static_cast<GAppLaunchContextClass*>(g_type_class_peek_parent(klass));
  auto* launch = G_APP_LAUNCH_CONTEXT_CLASS(klass);
  launch->get_startup_notify_id = startup_notify_id;
  launch->launch_failed = launch_failed;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

GType context_type() {
  static const GType type = g_type_register_static_simple(G_TYPE_APP_LAUNCH_CONTEXT, "TarnWickDolphinLaunchContext",
                                                          sizeof(GAppLaunchContextClass), class_init, sizeof(Context),
                                                          nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// A context for one launch, with Wayland's `token` when there is one. GLib 2.76 and
// later put the startup id into XDG_ACTIVATION_TOKEN as well; older ones hand the
// handler DESKTOP_STARTUP_ID alone, so the token is set here too.
GAppLaunchContext* new_context(const QString& token) {
  auto* launch = G_APP_LAUNCH_CONTEXT(g_object_new(context_type(), nullptr));
  if (!token.isEmpty()) {
    const QByteArray bytes = token.toUtf8();
    context_of(launch)->token = g_strdup(bytes.constData());
    g_app_launch_context_setenv(launch, "XDG_ACTIVATION_TOKEN", bytes.constData());
  }
  return launch;
}

// --- Starting the handler ---

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GAppInfo, Unref>;

// The handler of `url`'s scheme as the desktop's applications find it
// (mimeapps.list, x-scheme-handler/SCHEME in a desktop file); null when none.
AppInfo scheme_handler(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (scheme == nullptr) return nullptr;
  AppInfo info(g_app_info_get_default_for_uri_scheme(scheme));
  g_free(scheme);
  return info;
}

void launch(GAppInfo* info, const std::string& url, const QString& token,
            const std::function<void(std::string why)>& failed) {
  GAppLaunchContext* launch = new_context(token);
  GError* error = nullptr;
  bool launched = false;
  if (info != nullptr) {
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    launched = g_app_info_launch_uris(info, &uris, launch, &error) != FALSE;
  } else {
    // No handler of the scheme in the desktop files: GIO's own default, which in a
    // sandbox asks the desktop portal.
    launched = g_app_info_launch_default_for_uri(url.c_str(), launch, &error) != FALSE;
  }
  g_object_unref(launch);
  if (launched) return;
  std::string why = error != nullptr ? error->message : "the handler did not start";
  if (error != nullptr) g_error_free(error);
  failed(std::move(why));
}

bool wants_startup_notification(GAppInfo* info) {
  return info != nullptr && G_IS_DESKTOP_APP_INFO(info) &&
         g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY) != FALSE;
}

// The desktop file's name without ".desktop": the application id a compositor knows.
QString application_id(GAppInfo* info) {
  const char* id = g_app_info_get_id(info);
  if (id == nullptr) return {};
  QString name = QString::fromUtf8(id);
  if (name.endsWith(QStringLiteral(".desktop"))) name.chop(8);
  return name;
}

// How long a launch waits for the compositor's token: one that never answers delays
// the application by this much, and it starts without.
constexpr std::chrono::milliseconds kTokenWait{1000};

// Asks the compositor for an activation token for `window`, tied to its last input
// (the click that chose the item), then calls `then` with it: empty when the window
// has no native window to ask for, or no token came in time. Wayland only.
void with_activation_token(QWindow* window, const QString& app_id, std::function<void(const QString&)> then) {
  if (window == nullptr) {
    then({});
    return;
  }
#if QT_VERSION_MAJOR >= 6
  auto* source = KWaylandExtras::self();
  const quint32 serial = KWaylandExtras::lastInputSerial(window);
  const auto arrived = &KWaylandExtras::xdgActivationTokenArrived;
#else
  auto* source = KWindowSystem::self();
  const quint32 serial = KWindowSystem::lastInputSerial(window);
  const auto arrived = &KWindowSystem::xdgActivationTokenArrived;
#endif
  // One answer per request, told apart by the serial it was asked with; whichever of
  // the answer and the wait's end comes first disconnects, and only it goes on.
  auto connection = std::make_shared<QMetaObject::Connection>();
  auto go_on = std::make_shared<std::function<void(const QString&)>>(std::move(then));
  *connection =
      QObject::connect(source, arrived, source, [connection, serial, go_on](int answered, const QString& token) {
        if (static_cast<quint32>(answered) != serial || !QObject::disconnect(*connection)) return;
        (*go_on)(token);
      });
  QTimer::singleShot(kTokenWait, source, [connection, go_on] {
    if (QObject::disconnect(*connection)) (*go_on)({});
  });
#if QT_VERSION_MAJOR >= 6
  KWaylandExtras::requestXdgActivationToken(window, serial, app_id);
#else
  KWindowSystem::requestXdgActivationToken(window, serial, app_id);
#endif
}

}  // namespace

void launch_with_startup(const std::string& url, QWidget* window, std::function<void(std::string why)> failed) {
  AppInfo info = scheme_handler(url);
  // On Wayland, as KIO does, a token only for a handler that asks for startup
  // notification: the compositor hands focus to whoever shows it.
  if (!KWindowSystem::isPlatformWayland() || !wants_startup_notification(info.get())) {
    launch(info.get(), url, {}, failed);
    return;
  }
  QWindow* native = window != nullptr ? window->window()->windowHandle() : nullptr;
  const QString app_id = application_id(info.get());
  with_activation_token(native, app_id,
                        [info = std::shared_ptr<GAppInfo>(info.release(), Unref()), url,
                         failed = std::move(failed)](const QString& token) { launch(info.get(), url, token, failed); });
}

}  // namespace tarnwick::finder::desktop::dolphin
