/*
 * Registers a small GObject class that implements the NautilusFileInfo interface, with its answers
 * computed from a stored URI and a folder flag. newFakeFileInfo() creates the instance and fills
 * both fields; the interface functions reach them through a checked cast. Questions that the two
 * fields cannot answer get fixed replies, and requests to change the item are ignored.
 */
#include "tests/faldrin/FakeFileInfo.h"

#include <cstring>

namespace nimbora::faldrin::test {
namespace {

// The parent instance must stay the first member, since GObject treats a pointer to the object as
// a pointer to its parent type.
struct FakeFileInfo {
    GObject parent;
    char* uri;
    gboolean directory;
};

struct FakeFileInfoClass {
    GObjectClass parent;
};

// Declared ahead because the casts below need the type, while its definition needs the functions
// that use those casts.
GType fakeFileInfoType();

FakeFileInfo* fake(NautilusFileInfo* info) {
    return G_TYPE_CHECK_INSTANCE_CAST(info, fakeFileInfoType(), FakeFileInfo);
}

// Frees the URI the instance owns, then chains up so that GObject releases its own part; without
// that last call the base cleanup would be skipped.
void finalize(GObject* object) {
    g_free(G_TYPE_CHECK_INSTANCE_CAST(object, fakeFileInfoType(), FakeFileInfo)->uri);
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void initClass(gpointer klass, gpointer /*data*/) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
}

gboolean isGone(NautilusFileInfo*) {
    return FALSE;
}
char* name(NautilusFileInfo* info) {
    GFile* location = g_file_new_for_uri(fake(info)->uri);
    char* base = g_file_get_basename(location);
    g_object_unref(location);
    return base;
}
// Hands out a copy, because the caller frees the result while the item keeps its own string.
char* uri(NautilusFileInfo* info) {
    return g_strdup(fake(info)->uri);
}
char* noText(NautilusFileInfo*) {
    return nullptr;
}
char* scheme(NautilusFileInfo* info) {
    return g_uri_parse_scheme(fake(info)->uri);
}
char* mimeType(NautilusFileInfo* info) {
    return g_strdup(fake(info)->directory ? "inode/directory" : "text/plain");
}
gboolean isMimeType(NautilusFileInfo* info, const char* type) {
    char* own = mimeType(info);
    const gboolean same = std::strcmp(own, type) == 0;
    g_free(own);
    return same;
}
gboolean isDirectory(NautilusFileInfo* info) {
    return fake(info)->directory;
}
void addEmblem(NautilusFileInfo*, const char*) {}
char* stringAttribute(NautilusFileInfo*, const char*) {
    return nullptr;
}
void addStringAttribute(NautilusFileInfo*, const char*, const char*) {}
void invalidate(NautilusFileInfo*) {}
GFileType fileType(NautilusFileInfo* info) {
    return fake(info)->directory ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR;
}
// Each call makes a new GFile, whose reference goes to the caller.
GFile* location(NautilusFileInfo* info) {
    return g_file_new_for_uri(fake(info)->uri);
}
GFile* noLocation(NautilusFileInfo*) {
    return nullptr;
}
NautilusFileInfo* noParent(NautilusFileInfo*) {
    return nullptr;
}
GMount* noMount(NautilusFileInfo*) {
    return nullptr;
}
gboolean canWrite(NautilusFileInfo*) {
    return TRUE;
}

void initFileInfo(gpointer interface, gpointer /*data*/) {
    auto* const fileInfo = static_cast<NautilusFileInfoInterface*>(interface);
    fileInfo->is_gone = isGone;
    fileInfo->get_name = name;
    fileInfo->get_uri = uri;
    fileInfo->get_parent_uri = noText;
    fileInfo->get_uri_scheme = scheme;
    fileInfo->get_mime_type = mimeType;
    fileInfo->is_mime_type = isMimeType;
    fileInfo->is_directory = isDirectory;
    fileInfo->add_emblem = addEmblem;
    fileInfo->get_string_attribute = stringAttribute;
    fileInfo->add_string_attribute = addStringAttribute;
    fileInfo->invalidate_extension_info = invalidate;
    // The activation URI is the item's own URI, so the same function serves both slots.
    fileInfo->get_activation_uri = uri;
    fileInfo->get_file_type = fileType;
    fileInfo->get_location = location;
    fileInfo->get_parent_location = noLocation;
    fileInfo->get_parent_info = noParent;
    fileInfo->get_mount = noMount;
    fileInfo->can_write = canWrite;
}

// The static local registers the type once, on first use; GLib refuses a second registration under
// the same name. The interface is added before the type is returned, so no instance exists without
// it.
GType fakeFileInfoType() {
    static const GType type = [] {
        const GType registered =
            g_type_register_static_simple(G_TYPE_OBJECT, "NimboraTestFakeFileInfo", sizeof(FakeFileInfoClass),
                                          initClass, sizeof(FakeFileInfo), nullptr, GTypeFlags(0));
        GInterfaceInfo fileInfo{};
        fileInfo.interface_init = initFileInfo;
        g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
        return registered;
    }();
    return type;
}

}  // namespace

NautilusFileInfo* newFakeFileInfo(const std::string& uri, bool directory) {
    auto* const info = static_cast<FakeFileInfo*>(g_object_new(fakeFileInfoType(), nullptr));
    // The item keeps its own copy, so the argument need not outlive the call; finalize() frees it.
    info->uri = g_strdup(uri.c_str());
    info->directory = directory;
    return NAUTILUS_FILE_INFO(info);
}

std::string localUri(const std::string& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

}  // namespace nimbora::faldrin::test
