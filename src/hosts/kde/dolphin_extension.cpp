#include "hosts/kde/dolphin_extension.hpp"

#include <dlfcn.h>
#include <libintl.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <KFileItem>
#include <KIO/OpenUrlJob>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/finder.hpp"
#include "hosts/kde/launch.hpp"
#include "hosts/linux/desktop_host.hpp"

namespace tarnwick::finder::desktop::dolphin {
namespace {

Q_LOGGING_CATEGORY(kLog, "tarnwick")

// How long the quit waits for the worker to wind down; cancelling ends its waits, so
// it is gone in a few milliseconds unless the system holds it.
constexpr std::chrono::milliseconds kQuitWait{500};

// Every static below is made once and never destroyed: Qt deletes the plugin objects
// late in the process's exit, after the destructors of this library's statics would
// have run.

// The listeners of every overlay plugin instance Dolphin has made.
std::map<int, Listener>& listeners() {
  static auto* const all = new std::map<int, Listener>();
  return *all;
}

// This library's own folder (the build's, or where it was installed).
QString library_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&library_folder), &info) == 0 || info.dli_fname == nullptr) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

bool private_data_shown() { return !qEnvironmentVariableIsEmpty("TARNWICK_LOG_PRIVATE"); }

// The desktop as Qt and KIO give it in Dolphin. Closed when the application quits:
// from then on nothing goes through Qt, whichever thread asks.
class QtDesktop final : public Desktop {
 public:
  // Queued on the application object, which lives on the main thread: later, in
  // submission order, from any thread.
  void post(std::function<void()> work) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
  }
  // overlaysChanged makes Dolphin ask the overlay plugins again and redraw the item;
  // one it does not show costs a lookup.
  void refresh(const std::string& path) override {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    const QStringList now = overlays(url);
    // A copy: a listener may remove itself.
    const auto all = listeners();
    for (const auto& [id, listener] : all) listener(url, now);
  }
  // The URL is the core's, exactly encoded; KIO would hand the handler its own
  // partly decoded form of it (a decomposed "é" as raw text), so GIO launches it,
  // with the startup notification of the window the item was chosen in. Where GIO
  // finds no handler or it fails, KIO's job is tried, which knows what KDE registered
  // in its own ways (and makes its own startup id). Nothing waits: KIO's job runs from the event loop. The errors
  // of both name the URL, so they are logged only when private data may be.
  void open_url(const std::string& url) override {
    launch_with_startup(url, window_.data(), [url](const std::string& failure) {
      const bool show_private = private_data_shown();
      qCInfo(kLog, "open: no handler from GIO (%s); trying KIO", show_private ? failure.c_str() : "<private>");
      auto* job = new KIO::OpenUrlJob(QUrl(QString::fromStdString(url)));
      QObject::connect(job, &KJob::result, [show_private, url](KJob* done) {
        if (done->error() == 0) return;
        if (show_private) {
          qCWarning(kLog, "open: could not open %s: %s", url.c_str(), qUtf8Printable(done->errorString()));
        } else {
          qCWarning(kLog, "open: could not open <private>: KIO error %d", done->error());
        }
      });
      job->start();
    });
  }
  // The window whose menu item was chosen last: what the application opened from it
  // takes its startup notification from. Main thread.
  void set_window(QWidget* window) { window_ = window; }
  void log(LogArea area, LogLevel level, const std::string& text) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::string area_name(log_area_name(area));
    if (level == LogLevel::Error) {
      qCWarning(kLog, "%s: %s", area_name.c_str(), text.c_str());
    } else {
      qCInfo(kLog, "%s: %s", area_name.c_str(), text.c_str());
    }
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  QPointer<QWidget> window_;
};

// The process's one host and its desktop: made at the first call, ended when the
// application quits. The host is never destroyed: work Qt still holds may name it.
struct Extension {
  std::shared_ptr<QtDesktop> desktop;
  DesktopHost* host = nullptr;  // null when its class could not be registered
  bool made = false;
  bool quit = false;
};

Extension& extension() {
  static auto* const the_extension = new Extension();
  return *the_extension;
}

// When the application quits (and, should it never run its loop, when its object is
// destroyed): nothing goes through Qt any more, the worker is stopped, and its end
// awaited, so that it does not run on while the process tears Qt and the C++ run time
// down. No host is made after this.
void quit() {
  Extension& ours = extension();
  if (ours.quit) return;
  ours.quit = true;
  if (ours.desktop) ours.desktop->close();
  if (ours.host == nullptr) return;
  ours.host->stop();
  if (!wait_for_worker_threads(0, kQuitWait)) {
    std::fprintf(stderr, "TarnWick: the worker did not end within %lld ms of the quit\n",
                 static_cast<long long>(kQuitWait.count()));
  }
}

DesktopHost* host() {
  Extension& ours = extension();
  if (ours.made || ours.quit) return ours.host;
  ours.made = true;
  QCoreApplication* const application = QCoreApplication::instance();
  if (application == nullptr) return nullptr;  // no event loop to post to
  QObject::connect(application, &QCoreApplication::aboutToQuit, &quit);
  qAddPostRoutine(&quit);
  const QString locale = library_folder() + QStringLiteral("/locale");
  if (QFileInfo(locale).isDir()) bindtextdomain(kTextDomain, QFile::encodeName(locale).constData());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  ours.desktop = std::make_shared<QtDesktop>();
  auto made = DesktopHost::create(ours.desktop);
  if (!made->start()) return nullptr;
  ours.host = (new std::shared_ptr<DesktopHost>(std::move(made)))->get();
  return ours.host;
}

// The extension's mark, from the files beside this library: the hicolor sizes it ships.
const QIcon& extension_mark() {
  static const auto* const mark = [] {
    auto* icon = new QIcon();
    const QString folder = library_folder() + QStringLiteral("/icons/hicolor/");
    const QString name = QString::fromLatin1(kExtensionIcon);
    for (const QString& file : {QStringLiteral("16x16/apps/%1.png"), QStringLiteral("24x24/apps/%1.png"),
                                QStringLiteral("scalable/apps/%1.svg")}) {
      const QString path = folder + file.arg(name);
      if (QFileInfo::exists(path)) icon->addFile(path);
    }
    return icon;
  }();
  return *mark;
}

// The application's icon when the theme has it (its package installs it), else the
// extension's mark: the theme's (the GNOME package installs it there), else its own
// files. An icon name the theme lacks would show as nothing in the menu. Asked at
// every menu: the application may be installed while Dolphin runs.
QIcon menu_icon() {
  const QString application = QString::fromLatin1(kApplicationIcon);
  if (QIcon::hasThemeIcon(application)) return QIcon::fromTheme(application);
  return QIcon::fromTheme(QString::fromLatin1(kExtensionIcon), extension_mark());
}

// The overlay list of each emblem name, made once: an answer is a copy of a shared list.
const QStringList& emblem_overlays(const std::string* emblem) {
  static auto* const made = new QHash<const std::string*, QStringList>();
  auto it = made->find(emblem);
  if (it == made->end()) {
    it = made->insert(emblem,
                      {emblem_folder() + QLatin1Char('/') + QString::fromStdString(*emblem) + QStringLiteral(".svg")});
  }
  return *it;
}

// The UTF-8 bytes of `path`, in a buffer reused from call to call: Dolphin asks for
// every item it draws, and a known path then costs no allocation. An ASCII path (the
// usual one) is narrowed in one pass without a branch per character, which the
// compiler makes a few vector steps; any other goes through Qt's conversion. Null
// for a path with U+FFFD, which is how Dolphin shows a byte it could not decode: the
// file it names is not the one on screen.
const std::string* utf8_path(const QString& path) {
  static auto* const buffer = new std::string();
  const auto size = static_cast<std::size_t>(path.size());
  buffer->resize(size);
  const char16_t* in = reinterpret_cast<const char16_t*>(path.utf16());
  char* out = buffer->data();
  char16_t seen = 0;
  for (std::size_t i = 0; i < size; ++i) {
    seen |= in[i];
    out[i] = static_cast<char>(in[i]);
  }
  if (seen >= 0x80) {  // not ASCII: surrogate pairs and all
    if (path.contains(QChar::ReplacementCharacter)) return nullptr;
    const QByteArray bytes = path.toUtf8();
    buffer->assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  return buffer;
}

}  // namespace

QString emblem_folder() {
  static const auto* const folder = new QString(library_folder() + QStringLiteral("/emblems"));
  return *folder;
}

QStringList overlays(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  DesktopHost* const the_host = host();
  if (the_host == nullptr) return {};
  const std::string* path = utf8_path(url.toLocalFile());
  if (path == nullptr) return {};
  const std::string* emblem = the_host->emblem(*path);
  if (emblem == nullptr) return {};
  return emblem_overlays(emblem);
}

Host* core_host() { return host(); }

void start() { (void)host(); }

int add_listener(Listener listener) {
  static int next = 0;
  listeners().emplace(++next, std::move(listener));
  return next;
}

void remove_listener(int id) { listeners().erase(id); }

QList<QAction*> actions(const KFileItemList& items, QWidget* parent) {
  DesktopHost* const the_host = host();
  if (the_host == nullptr || items.isEmpty()) return {};
  std::vector<FileItem> selection;
  for (const KFileItem& item : items) {
    // A selection with an item that is not a local file, or not one Dolphin could
    // name, gets no menu.
    if (!item.url().isLocalFile()) return {};
    const std::string* path = utf8_path(item.url().toLocalFile());
    if (path == nullptr) return {};
    selection.push_back(file_item(*path, item.isDir()));
  }
  const auto menu = the_host->menu(selection);
  if (!menu) return {};
  QList<QAction*> result;
  for (const MenuItem& item : menu->items) {
    auto* action = new QAction(QString::fromStdString(item.title), parent);
    if (item.application_icon_image) action->setIcon(menu_icon());
    // The files the menu was built for: Dolphin has no selection to read once the
    // item is chosen.
    QObject::connect(action, &QAction::triggered, [action_name = item.action, selection, window = QPointer(parent)] {
      DesktopHost* const chosen_host = host();
      if (chosen_host == nullptr) return;
      extension().desktop->set_window(window.data());
      chosen_host->activate(action_name, selection);
    });
    result.append(action);
  }
  return result;
}

}  // namespace tarnwick::finder::desktop::dolphin
