// Dolphin's overlay plugin: the badges, drawn on the items' icons.
//
// Dolphin asks getOverlays on its main thread for each item it shows and waits for
// the answer, so it is answered from what the core has set; overlaysChanged, when a
// badge arrives or changes, makes it ask again and redraw.

#include <KOverlayIconPlugin>

#include "hosts/kde/dolphin_extension.hpp"

namespace {
namespace dolphin = tarnwick::finder::desktop::dolphin;

class TarnWickOverlayPlugin final : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.tarnwick.overlayicon" FILE "overlay_plugin.json")

 public:
  TarnWickOverlayPlugin()
      : listener_(dolphin::add_listener(
            [this](const QUrl& url, const QStringList& overlays) { Q_EMIT overlaysChanged(url, overlays); })) {}
  ~TarnWickOverlayPlugin() override { dolphin::remove_listener(listener_); }
  TarnWickOverlayPlugin(const TarnWickOverlayPlugin&) = delete;
  TarnWickOverlayPlugin& operator=(const TarnWickOverlayPlugin&) = delete;

  QStringList getOverlays(const QUrl& item) override { return dolphin::overlays(item); }

 private:
  int listener_;
};

}  // namespace

#include "overlay_plugin.moc"
