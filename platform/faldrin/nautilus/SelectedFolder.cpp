/*
 * Reduces the menu's selection to one local path by looking at the first list entry alone: its
 * type, its URI scheme, whether it is a directory, and last its location's path. The first test
 * that fails ends with nullopt, and the deleters below free the strings and the location on each
 * way out.
 */
#include "platform/faldrin/nautilus/SelectedFolder.h"

#include <nautilus-extension.h>

#include <cstring>
#include <memory>

namespace nimbora::faldrin {
namespace {

struct GFreeDeleter {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

std::optional<std::string> selectedLocalFolder(GList* files) {
    if (files == nullptr || !NAUTILUS_IS_FILE_INFO(files->data)) return std::nullopt;
    NautilusFileInfo* const first = NAUTILUS_FILE_INFO(files->data);

    const GText scheme(nautilus_file_info_get_uri_scheme(first));
    // The null test must come first, as strcmp may not be given a null pointer.
    if (scheme == nullptr || std::strcmp(scheme.get(), "file") != 0) return std::nullopt;
    if (!nautilus_file_info_is_directory(first)) return std::nullopt;

    // A "file" location's path is part of the location itself: reading it does no I/O.
    const std::unique_ptr<GFile, GObjectDeleter> location(nautilus_file_info_get_location(first));
    if (location == nullptr) return std::nullopt;
    const GText path(g_file_get_path(location.get()));
    if (path == nullptr) return std::nullopt;
    return std::string(path.get());
}

}  // namespace nimbora::faldrin
