#pragma once
// What Dolphin's two plugins share: the process's one DesktopHost, on Qt.
//
// Dolphin loads an overlay plugin (badges, asked per item shown) and a file-item
// action plugin (the context menu) from two files, each when it first needs it. Both
// link this library, and only it: the core lives here alone, hidden, so that there is
// one principal object and one worker per process, whichever plugin comes first. The
// host is made and started on the first call (start()), on the main thread, and stopped when
// the application quits, before Qt goes: nothing of the extension runs after that.
//
// Everything here is called on the main thread.

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>

class KFileItemList;
class QAction;
class QWidget;

namespace tarnwick::finder {
class Host;

namespace desktop {

#define TW_DOLPHIN_EXPORT __attribute__((visibility("default")))

namespace dolphin {

// Makes and starts the host now, if it was not. The overlay plugin calls it when
// Dolphin makes it, which is before the folder is listed: the worker then has its
// session and the vaults' roots by the time Dolphin asks about the first items.
TW_DOLPHIN_EXPORT void start();

// The badge overlays of the item at `url`: the absolute path of the extension's own
// SVG emblem (no icon theme can hide it), or none. Answered at once from what the
// core has set; an item never asked is asked of the core, and the listeners hear of
// it when its badge arrives. Items that are not local files get none, nor do paths
// Dolphin could not represent (a byte that is not UTF-8 shows as U+FFFD there: the
// path names another file, or none).
TW_DOLPHIN_EXPORT QStringList overlays(const QUrl& url);

// Told, with the item's overlays now, whenever an item's badge changes; until the
// returned id is passed to remove_listener, which may come after the application
// quit.
using Listener = std::function<void(const QUrl& url, const QStringList& overlays)>;
TW_DOLPHIN_EXPORT int add_listener(Listener listener);
TW_DOLPHIN_EXPORT void remove_listener(int id);

// The context menu's actions for the items Dolphin hands the action plugin (none when
// the core offers nothing, or an item is not a local file Dolphin could represent),
// parented to `parent`; each runs its action for that selection.
TW_DOLPHIN_EXPORT QList<QAction*> actions(const KFileItemList& items, QWidget* parent);

// The process's host as the core sees it, null when it could not start: for the
// benchmark, which answers badges itself.
TW_DOLPHIN_EXPORT Host* core_host();

// The folder the emblems are read from: "emblems" beside this library.
TW_DOLPHIN_EXPORT QString emblem_folder();

}  // namespace dolphin
}  // namespace desktop
}  // namespace tarnwick::finder
