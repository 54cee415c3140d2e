// The mirror of a sync folder (or of a backup folder made here): keeps the folder's tree and its
// local folder alike. This part writes the cloud's changes into the local folder, moves the
// local folder and keeps the per-file sync records (MirrorRecords.h).
//
// Every local path that comes from the tree is taken apart below the local folder: each of its
// components must be a valid entry name, and every create, write, rename and delete happens
// through a descriptor of the local folder opened beneath it without following any link, so no
// name from another computer and no link in the local folder leads out of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/vfs/FolderMirror.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

class VirtualFilesystem;

// Mirror work in progress in the whole process (scans, events and cloud writes of all mirrors).
std::atomic<std::int32_t>& mirrorActivityCount();

class MirrorVFS final : public FolderMirror, public std::enable_shared_from_this<MirrorVFS> {
  public:
    // Mirrors `vfs` with the local folder `localPath` (absolute). The tree's owner keeps it alive
    // while the mirror exists and stops the mirror before the tree goes.
    MirrorVFS(std::filesystem::path localPath, VirtualFilesystem& vfs);

    std::filesystem::path localPath() const;

    // Marks the mirror stopped; later moves are refused.
    void stop() override;

    // Moves the local folder to `path` (UTF-8) and re-files its records there. Refused (logged)
    // when `path` is not absolute, is or lies in the local folder, or exists; the rename never
    // replaces anything and does not cross file systems. Called with no lock held.
    void requestMove(const std::string& path) override;

    // The cloud deleted the item at `path`. A file goes when its record matches it (it has not
    // changed since it last agreed with the cloud); a folder is emptied bottom-up by the same
    // rule and removed when nothing is left in it. The records of the removed files, of `path`
    // and of every entry the tree still lists below it go. Called under the tree lock.
    void removeLocalCopy(const std::filesystem::path& path) override;

    // The cloud wrote `entry` at `path`: a folder is created, a file downloaded (an empty file is
    // created without a transfer) and given the entry's times, missing parents first. A present
    // file is replaced only when it matches its record, or when it has none and the entry is
    // newer; a local file as new as the entry keeps its content and gets the entry's record, a
    // newer one is kept for the upload its change brings. Called under the tree lock.
    void writeRemoteChange(const VFSEntryPtr& entry, const std::filesystem::path& path) override;

    // Downloads the file `entry` to `path` (writeLocalCopy) and sets its times; true when the
    // content was written.
    bool downloadToLocal(const std::filesystem::path& path, const VFSEntryPtr& entry);
    // Last access and last write of the regular file at `path` (never through a link; a folder
    // keeps its own) from the entry's atime and mtime, each taken as its low 32 bits, signed.
    void setLocalFileTimes(const std::filesystem::path& path, const VFSEntry& entry);

    // The records, under the tree's uuid.
    void saveEntryRecord(const std::filesystem::path& path, const VFSEntry& entry);
    bool readUuidElkEntry(const std::filesystem::path& path, SyncRecord& record);
    void removeUuidElkEntry(const std::filesystem::path& path);
    // Moves the record of every entry of the tree from below the local folder to below `newRoot`.
    void rebindRecords(const std::filesystem::path& newRoot);

  private:
    class LocalTarget;

    void removeFolderContent(int folder, const std::filesystem::path& path, int depth);
    void removeTreeRecords(const std::string& treeDir);

    VirtualFilesystem& vfs_;
    std::atomic<bool> stopRequested_{false};
    mutable std::mutex pathMutex_;
    std::filesystem::path localPath_;  // pathMutex_; changed only by a completed move
};

}  // namespace nimbora
