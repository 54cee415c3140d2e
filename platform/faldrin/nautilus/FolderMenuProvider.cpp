#include "platform/faldrin/nautilus/FolderMenuProvider.h"

#include <nautilus-extension.h>

#include <optional>
#include <string>

#include "platform/faldrin/nautilus/FolderMenuItems.h"
#include "platform/faldrin/nautilus/SelectedFolder.h"

namespace nimbora::faldrin {
namespace {

constexpr char kTypeName[] = "NimboraFaldrinMenuProvider";

// Called by the file manager for every context menu on a selection: no disk or socket access here.
GList* getFileItems(NautilusMenuProvider* /*provider*/, GList* files) noexcept {
    try {
        const std::optional<std::string> folder = selectedLocalFolder(files);
        return folder ? folderMenuItems(*folder) : nullptr;
    } catch (...) {
        return nullptr;  // out of memory: this menu goes without the commands
    }
}

void initMenuProvider(gpointer interface, gpointer /*data*/) {
    auto* const menuProvider = static_cast<NautilusMenuProviderInterface*>(interface);
    menuProvider->get_file_items = getFileItems;
    menuProvider->get_background_items = nullptr;  // the background of a folder gets nothing
}

}  // namespace

GType registerFolderMenuProvider(GTypeModule* module) {
    // An object without state of its own: the items carry everything an activation needs.
    GTypeInfo info{};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    const GType type = g_type_module_register_type(module, G_TYPE_OBJECT, kTypeName, &info, GTypeFlags(0));

    GInterfaceInfo menuProvider{};
    menuProvider.interface_init = initMenuProvider;
    g_type_module_add_interface(module, type, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
    return type;
}

}  // namespace nimbora::faldrin
