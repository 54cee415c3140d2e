// Directory listings and the emptiness query.
#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

#include "core/drive/DriveNames.h"
#include "core/drive/EntryAttributes.h"
#include "core/drive/NameMask.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Log.h"
#include "core/runtime/TextUtils.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// The most a listed name may hold, in characters and in UTF-8 bytes: the kit's name buffer, and
// what a Linux file name may be.
constexpr std::size_t kMaxListedName = fskit::kMaxNameLength;

// The "." or ".." entry heading every listing.
VFSEntryPtr dotEntry(const char* name) {
    auto entry = std::make_shared<VFSEntry>();
    entry->name = name;
    entry->type = kDirectoryEntry;
    // The entry is made up for one listing and is not in the tree, so it has no times of its own
    // to show.
    entry->mtime = entry->ctime = entry->atime = static_cast<std::int64_t>(std::time(nullptr));
    entry->winflags = fskit::kAttributeDirectory;
    entry->platform = kWindowsAttributes;
    entry->size = 0;
    return entry;
}

bool listable(const std::wstring& name, const std::wstring* mask) {
    return mask == nullptr || matchesNameMask(name, *mask);
}

}  // namespace

fskit::KitHandle WinCBFS::addEnumeration(Listing listing) {
    std::lock_guard lock(enumerationsLock_);
    // Incremented before use, so the first handle is 1 and 0 stays free to mean "no listing yet"
    // in EnumerateDirectoryEvent.
    const fskit::KitHandle handle = ++lastEnumeration_;
    enumerations_.emplace(handle, std::move(listing));
    return handle;
}

WinCBFS::Listing WinCBFS::findEnumeration(fskit::KitHandle handle) {
    std::lock_guard lock(enumerationsLock_);
    const auto found = enumerations_.find(handle);
    // The caller gets its own shared pointer, so a listing removed meanwhile lives until the
    // caller is done with it.
    return found == enumerations_.end() ? nullptr : found->second;
}

void WinCBFS::removeEnumeration(fskit::KitHandle handle) {
    std::lock_guard lock(enumerationsLock_);
    enumerations_.erase(handle);
}

// Returns one entry a call. The first call, or a restart, copies the folder's entry pointers into
// a listing and files it; later calls find it by handle and take an entry out. Names added
// afterwards do not appear, but the entries are shared with the tree, so their attributes are read
// as they are at the time of the call.
void WinCBFS::EnumerateDirectoryEvent(fskit::KitFileObject& directory, fskit::KitHandle& enumerationHandle,
                                      const std::wstring* mask, std::uint32_t index, bool restart,
                                      bool& fileFound, wchar_t* fileName, std::uint32_t& fileNameLength,
                                      std::uint32_t&, std::uint32_t&, fskit::FileTime& creationTime,
                                      fskit::FileTime& lastAccessTime, fskit::FileTime& lastWriteTime,
                                      std::uint64_t& endOfFile, std::uint64_t& allocationSize,
                                      std::uint64_t& fileId, std::uint32_t& fileAttributes) {
    // Done before the handle is overwritten below, or the old listing would stay in the table with
    // no handle left to close it.
    if (enumerationHandle != 0 && restart) removeEnumeration(enumerationHandle);
    if (enumerationHandle == 0 || restart) {
        const std::string path = drivePath(directory.fileName());
        auto listing = std::make_shared<std::deque<VFSEntryPtr>>();
        {
            // This block ends before addEnumeration, so the tree lock and enumerationsLock_ are
            // not held together here.
            std::lock_guard lock(folder_->treeLock());
            const auto& table = folder_->directories();
            const auto names = table.find(VfsKeyProbe(path));
            // Thrown before anything is filed, so a missing directory leaves no listing behind.
            if (names == table.end()) throw fskit::ECBFSError(fskit::kErrorFileNotFound);
            for (const char* dot : {".", ".."}) {
                if (listable(utf8ToWide(dot), mask)) listing->push_back(dotEntry(dot));
            }
            for (const auto& [key, entry] : names->second) {
                if (!entry || entry->name.empty()) continue;
                const std::wstring name = utf8ToWide(entry->name);
                if (!listable(name, mask)) continue;
                // Both lengths are tested because they differ outside ASCII: 100 characters of
                // three bytes each make 300 bytes.
                if (name.size() > kMaxListedName || entry->name.size() > kMaxListedName) {
                    logWarning(LogCategory::Drive)
                        << "A name in \"" << path << "\" is longer than " << kMaxListedName
                        << " characters or bytes and is not listed: \"" << entry->name << "\"";
                    continue;
                }
                listing->push_back(entry);
            }
        }
        enumerationHandle = addEnumeration(std::move(listing));
    }

    fileFound = false;
    const Listing listing = findEnumeration(enumerationHandle);
    // Past the last remaining entry the listing is over; it stays filed until
    // CloseEnumerationEvent or a restart removes it.
    if (!listing || index >= listing->size()) return;
    const VFSEntryPtr entry = (*listing)[index];
    // The index counts among the entries not yet returned. With index 0 at each call, a listing of
    // ".", ".." and "a" gives these in turn, and the fourth call finds it empty.
    listing->erase(listing->begin() + index);
    fileFound = true;

    // Entries shared with the tree are read under its lock: another request may be changing them.
    std::lock_guard lock(folder_->treeLock());
    const std::wstring name = utf8ToWide(entry->name);
    if (name.size() > fskit::kMaxNameLength) {
        // Renamed since the listing was made to a name the buffer cannot hold: reported with none.
        fileNameLength = 0;
        // fileFound is already true, so this does not read as the end of the listing; the
        // attributes, times and sizes stay unwritten.
        return;
    }
    // No terminating null is written: fileNameLength tells where the name ends.
    std::copy(name.begin(), name.end(), fileName);
    fileNameLength = static_cast<std::uint32_t>(name.size());
    fileAttributes = entryAttributes(entry);
    creationTime = unixSecondsToFileTime(entry->birthtime);
    lastAccessTime = unixSecondsToFileTime(entry->atime);
    lastWriteTime = unixSecondsToFileTime(entry->mtime);
    endOfFile = entry->size;
    // A file's allocation is its exact size, not rounded up to sectors: 700 bytes give 700, not
    // 1024. Other entries report 0.
    allocationSize = entry->type == kFileEntry ? entry->size : 0;
    fileId = entry->fileId();
}

void WinCBFS::CloseEnumerationEvent(fskit::KitFileObject&, fskit::KitHandle enumerationHandle) {
    removeEnumeration(enumerationHandle);
}

// Reads the tree, not a listing, so the dot entries do not count, while a name too long to be
// listed does: a folder holding only such a name lists as empty but is reported as not empty.
void WinCBFS::IsDirectoryEmptyEvent(const std::wstring& directoryName, bool& isEmpty) {
    std::lock_guard lock(folder_->treeLock());
    const auto& table = folder_->directories();
    const auto names = table.find(VfsKeyProbe(drivePath(directoryName)));
    // A directory without a listing of its own holds nothing. The root's own entry, filed under
    // the empty name, is never listed and does not count.
    isEmpty = names == table.end() ||
              std::none_of(names->second.begin(), names->second.end(),
                           [](const auto& named) { return named.second && !named.second->name.empty(); });
}

}  // namespace nimbora
