// The entry points through which the file manager loads this module. They are the library's only
// exported symbols (see exports.map) and have C linkage; no exception leaves them.
#include <glib-object.h>

#include "platform/faldrin/nautilus/FolderMenuProvider.h"

extern "C" {
__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module);
__attribute__((visibility("default"))) void nautilus_module_shutdown(void);
__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* num_types);
}

namespace {

// The menu provider's type while the module is initialised; G_TYPE_INVALID otherwise. The file
// manager calls the entry points on its main thread.
GType providerType = G_TYPE_INVALID;

}  // namespace

void nautilus_module_initialize(GTypeModule* module) {
    if (module == nullptr) return;
    try {
        providerType = nimbora::faldrin::registerFolderMenuProvider(module);
    } catch (...) {
        providerType = G_TYPE_INVALID;
    }
}

void nautilus_module_shutdown(void) {
    // A registered type stays in the type system; the module just stops offering it.
    providerType = G_TYPE_INVALID;
}

void nautilus_module_list_types(const GType** types, int* num_types) {
    if (types == nullptr || num_types == nullptr) return;
    const bool initialised = providerType != G_TYPE_INVALID;
    *types = initialised ? &providerType : nullptr;
    *num_types = initialised ? 1 : 0;
}
