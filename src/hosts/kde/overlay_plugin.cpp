// Dolphin's overlay plugin: the badges, drawn on the items' icons.
//
// Dolphin asks getOverlays on its main thread for each item it shows and waits for
// the answer, so it is answered from what the core has set; overlaysChanged, when a
// badge arrives or changes, makes it ask again and redraw.

#include <KOverlayIconPlugin>

#if defined(TW_FLOOR_MODULE)
#include <QFile>
#include <QSet>
#include <QString>
#include <QTextStream>
#include <QUrl>
#else
#include "hosts/kde/dolphin_extension.hpp"
#endif

namespace {
#if defined(TW_FLOOR_MODULE)
// The desktop benchmark's floor (scripts/desktop-bench): every file answered at once
// from a table read at load ($XDG_CONFIG_HOME/TarnWick/floor-table.txt, one badged
// path a line), with no core, worker or service, so that what Dolphin spends on
// overlays alone can be told from ours. Never installed.
class TarnWickOverlayPlugin final : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.tarnwick.overlayicon" FILE "overlay_plugin.json")

 public:
  TarnWickOverlayPlugin() {
    QFile table(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/TarnWick/floor-table.txt"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    QTextStream in(&table);
    for (QString line; in.readLineInto(&line);) badged_.insert(line);
  }

  QStringList getOverlays(const QUrl& item) override {
    if (!item.isLocalFile() || !badged_.contains(item.toLocalFile())) return {};
    return overlay_;
  }

 private:
  QSet<QString> badged_;
  const QStringList overlay_{QStringLiteral(TW_FLOOR_EMBLEM)};
};
#else
namespace dolphin = tarnwick::finder::desktop::dolphin;

class TarnWickOverlayPlugin final : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.tarnwick.overlayicon" FILE "overlay_plugin.json")

 public:
  TarnWickOverlayPlugin()
      : listener_(dolphin::add_listener(
            [this](const QUrl& url, const QStringList& overlays) { Q_EMIT overlaysChanged(url, overlays); })) {
    dolphin::start();
  }
  ~TarnWickOverlayPlugin() override { dolphin::remove_listener(listener_); }
  TarnWickOverlayPlugin(const TarnWickOverlayPlugin&) = delete;
  TarnWickOverlayPlugin& operator=(const TarnWickOverlayPlugin&) = delete;

  QStringList getOverlays(const QUrl& item) override { return dolphin::overlays(item); }

 private:
  int listener_;
};
#endif

}  // namespace

#include "overlay_plugin.moc"
