/*
 * Tells whether a handler set is complete enough to mount with, by comparing the twenty required
 * slots with null in one table and giving back the name of the first empty one.
 */
#include "platform/fskit/KitTypes.h"

namespace nimbora::fskit {

const char* KitEventSlots::firstMissingEvent() const {
    // The optional slots are left out on purpose: an unbound one must not count as missing. A new
    // required event needs a row here as well as its slot, or its absence goes unnoticed.
    const std::pair<bool, const char*> slots[] = {
        {OnMount != nullptr, "OnMount"},
        {OnUnmount != nullptr, "OnUnmount"},
        {OnGetVolumeSize != nullptr, "OnGetVolumeSize"},
        {OnGetVolumeLabel != nullptr, "OnGetVolumeLabel"},
        {OnSetVolumeLabel != nullptr, "OnSetVolumeLabel"},
        {OnGetVolumeId != nullptr, "OnGetVolumeId"},
        {OnCreateFile != nullptr, "OnCreateFile"},
        {OnOpenFile != nullptr, "OnOpenFile"},
        {OnCloseFile != nullptr, "OnCloseFile"},
        {OnGetFileInfo != nullptr, "OnGetFileInfo"},
        {OnEnumerateDirectory != nullptr, "OnEnumerateDirectory"},
        {OnCloseEnumeration != nullptr, "OnCloseEnumeration"},
        {OnSetAllocationSize != nullptr, "OnSetAllocationSize"},
        {OnSetEndOfFile != nullptr, "OnSetEndOfFile"},
        {OnSetFileAttributes != nullptr, "OnSetFileAttributes"},
        {OnCanFileBeDeleted != nullptr, "OnCanFileBeDeleted"},
        {OnDeleteFile != nullptr, "OnDeleteFile"},
        {OnRenameOrMoveFile != nullptr, "OnRenameOrMoveFile"},
        {OnReadFile != nullptr, "OnReadFile"},
        {OnWriteFile != nullptr, "OnWriteFile"},
    };
    // Row order decides the answer: with OnUnmount and OnReadFile both unbound, the result is
    // "OnUnmount".
    for (const auto& [bound, name] : slots) {
        if (!bound) return name;
    }
    return nullptr;
}

}  // namespace nimbora::fskit
