// Dolphin's file-item action plugin: "Open with TarnWick" in the context menu of the
// items it is handed, with the same rules as every other file manager (the core's).
// Its metadata asks for every file and folder (every type descends from
// application/octet-stream, text/plain or inode/directory), so that those rules, not
// Dolphin's type filter, decide which items get the menu.

#include <KAbstractFileItemActionPlugin>
#include <KFileItem>
#include <KFileItemListProperties>
#include <KPluginFactory>

#include <vector>

#include "hosts/kde/dolphin_extension.hpp"
#include "hosts/linux/desktop_host.hpp"

namespace {
namespace desktop = tarnwick::finder::desktop;

class TarnWickActionPlugin final : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  TarnWickActionPlugin(QObject* parent, const QVariantList&) : KAbstractFileItemActionPlugin(parent) {}

  QList<QAction*> actions(const KFileItemListProperties& properties, QWidget* parent) override {
    std::vector<tarnwick::finder::FileItem> selection;
    for (const KFileItem& item : properties.items()) {
      // A selection with an item that is not a local file gets no menu.
      if (!item.url().isLocalFile()) return {};
      selection.push_back(desktop::file_item(item.url().toLocalFile().toStdString(), item.isDir()));
    }
    return desktop::dolphin::actions(selection, parent);
  }
};

}  // namespace

K_PLUGIN_CLASS_WITH_JSON(TarnWickActionPlugin, "action_plugin.json")

#include "action_plugin.moc"
