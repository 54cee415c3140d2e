// The folder a context menu is about: the first selected item, when it is a folder (or a mount's
// root) on the local file system. Reads only what the file manager has already cached about the
// item: this runs for every menu the file manager opens, so it touches neither disk nor network.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace nimbora::faldrin {

// The local path of the first NautilusFileInfo of `files`; nullopt for an empty selection, a file,
// or an item outside the local file system (trash, network shares, other virtual locations).
// Further items are ignored: the commands act on one folder.
std::optional<std::string> selectedLocalFolder(GList* files);

}  // namespace nimbora::faldrin
