// The module's one object type: a NautilusMenuProvider that offers the commands on a local folder's
// context menu (the first selected item only) and nothing on a folder's background.
#pragma once

#include <glib-object.h>

namespace nimbora::faldrin {

// Registers the type on `module` (the file manager's handle on this loaded library) and returns
// it; on a later call with the same module, the type registered before.
GType registerFolderMenuProvider(GTypeModule* module);

}  // namespace nimbora::faldrin
