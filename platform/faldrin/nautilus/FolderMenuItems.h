// The context menu's four items for one local folder, each ready to send its command.
#pragma once

#include <glib.h>

#include <string_view>

namespace nimbora::faldrin {

// A new list of four NautilusMenuItems (the caller owns the list and the items), in the commands'
// order with their names and labels; the first carries the help text as its tip. Each item holds
// its channel message, made here, and activating it sends that message once, without waiting.
// Null when `path` cannot be carried whole: then the folder gets no items at all.
GList* folderMenuItems(std::string_view path);

}  // namespace nimbora::faldrin
