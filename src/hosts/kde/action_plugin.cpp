// Dolphin's file-item action plugin: "Open with TarnWick" in the context menu of the
// items it is handed, with the same rules as every other file manager (the core's).
// Its metadata asks for every file and folder (every type descends from
// application/octet-stream, text/plain or inode/directory), so that those rules, not
// Dolphin's type filter, decide which items get the menu.

#include <KAbstractFileItemActionPlugin>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>

#include <QWidget>

#include "hosts/kde/dolphin_extension.hpp"

namespace {
namespace dolphin = tarnwick::finder::desktop::dolphin;

class TarnWickActionPlugin final : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  TarnWickActionPlugin(QObject* parent, const QVariantList&) : KAbstractFileItemActionPlugin(parent) {}

  QList<QAction*> actions(const KFileItemListProperties& properties, QWidget* parent) override {
    return dolphin::actions(properties.items(), parent);
  }
};

}  // namespace

K_PLUGIN_CLASS_WITH_JSON(TarnWickActionPlugin, "action_plugin.json")

#include "action_plugin.moc"
