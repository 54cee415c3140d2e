// A small in-memory file system written on the kit for the tests: a tree of
// folders and files under one recursive tree lock, handlers that behave as
// the virtual drive's do (index-0 enumeration of a snapshot, Windows codes
// for failures), and hooks to inject failures and to hold requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fskit/KitFileSystem.h"

namespace nimbora::test {

class MemoryDrive : public fskit::KitFileSystem {
  public:
    // Binds every handler, the three optional ones included.
    MemoryDrive();
    // Deletes the storage before the tree goes.
    ~MemoryDrive() override;

    // The standard sequence: worker threads, characteristics, storage,
    // mounting point with flags 0x20000, media with the time-out.
    void mountAt(const std::string& folder, bool readOnly = false, std::uint32_t timeoutMs = 600000);

    // The tree lock every handler takes for its whole run.
    std::recursive_mutex& treeLock() { return treeLock_; }
    // Direct changes of the tree, as a merge from elsewhere makes them (paths "/a/b").
    void addFile(const std::wstring& path, const std::string& data) { addEntry(path, false, data); }
    void addFolder(const std::wstring& path) { addEntry(path, true, {}); }
    bool renameEntry(const std::wstring& from, const std::wstring& to);
    bool removeEntry(const std::wstring& path);
    std::string fileData(const std::wstring& path);
    // The change time the file information event reports for the entry from now on (0: none, the default).
    void reportChangeTime(const std::wstring& path, fskit::FileTime time);

    // Every raise of `event` (as the kit names it) fails with `windowsCode` until
    // clearFailures(); the kernel retries some failed requests (reads) by itself.
    void fail(const std::string& event, int windowsCode);
    void clearFailures();
    // Called at the start of every handler with the event's name, before the tree lock.
    void setEventHook(std::function<void(const std::string& event, const std::wstring& path)> hook);
    // How often the event was raised.
    std::uint64_t count(const std::string& event);

    std::size_t openContexts();
    std::wstring label();
    void setLabel(const std::wstring& label) {
        std::lock_guard lock(treeLock_);
        label_ = label;
    }
    static constexpr std::uint64_t kTotalSectors = 1 << 24;  // 8 GiB of 512-byte sectors
    static constexpr std::uint32_t kVolumeId = 0x1234ABCD;

    // Blocks until "OnUnmount" has been raised `count` times (at most `seconds`).
    bool waitForUnmounts(std::uint64_t count, int seconds = 10);

  private:
    struct Node;
    using NodePtr = std::shared_ptr<Node>;

    static MemoryDrive& self(fskit::KitFileSystem* sender) { return *static_cast<MemoryDrive*>(sender); }
    void enter(const char* event, const std::wstring& path = {});
    void addEntry(const std::wstring& path, bool directory, const std::string& data);
    void resize(const char* event, fskit::KitFileObject& file, fskit::KitHandle context, std::uint64_t size);
    NodePtr find(const std::wstring& path);
    NodePtr parentOf(const std::wstring& path, std::wstring& leaf);
    NodePtr node(fskit::KitHandle context);
    std::uint64_t usedBytes(const NodePtr& from);

    static void onMount(fskit::KitFileSystem* sender);
    static void onUnmount(fskit::KitFileSystem* sender);
    static void onGetVolumeSize(fskit::KitFileSystem* sender, std::uint64_t& total, std::uint64_t& free);
    static void onGetVolumeLabel(fskit::KitFileSystem* sender, wchar_t* label);
    static void onSetVolumeLabel(fskit::KitFileSystem* sender, const std::wstring& label);
    static void onGetVolumeId(fskit::KitFileSystem* sender, std::uint32_t& id);
    static void onCreateFile(fskit::KitFileSystem* sender, const std::wstring& name, std::uint32_t access,
                             std::uint32_t attributes, std::uint32_t share, fskit::KitHandle& context);
    static void onOpenFile(fskit::KitFileSystem* sender, const std::wstring& name, std::uint32_t access,
                           std::uint32_t share, fskit::KitHandle& context);
    static void onCloseFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                            fskit::KitHandle context);
    static void onGetFileInfo(fskit::KitFileSystem* sender, const std::wstring& name, bool& exists,
                              fskit::FileTime& creation, fskit::FileTime& access, fskit::FileTime& write,
                              std::uint64_t& endOfFile, std::uint64_t& allocation, std::uint64_t& fileId,
                              std::uint32_t& attributes, std::uint32_t& mode, std::uint32_t& links,
                              fskit::FileTime& change);
    static void onEnumerateDirectory(fskit::KitFileSystem* sender, fskit::KitFileObject& directory,
                                     fskit::KitHandle& handle, const std::wstring* mask, std::uint32_t index,
                                     bool restart, bool& found, wchar_t* name, std::uint32_t& nameLength,
                                     std::uint32_t& mode, std::uint32_t& links, fskit::FileTime& creation,
                                     fskit::FileTime& access, fskit::FileTime& write,
                                     std::uint64_t& endOfFile, std::uint64_t& allocation,
                                     std::uint64_t& fileId, std::uint32_t& attributes);
    static void onCloseEnumeration(fskit::KitFileSystem* sender, fskit::KitFileObject& directory,
                                   fskit::KitHandle handle);
    static void onSetAllocationSize(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                                    fskit::KitHandle context, std::uint64_t size);
    static void onSetEndOfFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                               fskit::KitHandle context, std::uint64_t size);
    static void onSetFileAttributes(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                                    fskit::KitHandle context, const fskit::FileTime* creation,
                                    const fskit::FileTime* access, const fskit::FileTime* write,
                                    std::uint32_t attributes);
    static void onCanFileBeDeleted(fskit::KitFileSystem* sender, fskit::KitFileObject& file, bool& allowed);
    static void onDeleteFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file);
    static void onRenameOrMoveFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                                   const std::wstring& newName);
    static void onReadFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file, fskit::KitHandle context,
                           std::int64_t position, void* buffer, std::uint32_t size, std::uint32_t& done);
    static void onWriteFile(fskit::KitFileSystem* sender, fskit::KitFileObject& file,
                            fskit::KitHandle context, std::int64_t position, const void* buffer,
                            std::uint32_t size, std::uint32_t& done);
    static void onIsDirectoryEmpty(fskit::KitFileSystem* sender, const std::wstring& name, bool& empty);
    static void onFlushFile(fskit::KitFileSystem* sender, fskit::KitFileObject* file);
    static void onSyncFile(fskit::KitFileSystem* sender, fskit::KitFileObject* file);
    static void onSyncDirectory(fskit::KitFileSystem* sender, const std::wstring& name);
    static void onCleanup(fskit::KitFileSystem* sender);

    std::recursive_mutex treeLock_;
    NodePtr root_;                                              // guarded by treeLock_
    std::map<fskit::KitHandle, NodePtr> contexts_;              // guarded by treeLock_
    std::map<fskit::KitHandle, std::deque<NodePtr>> listings_;  // guarded by treeLock_
    fskit::KitHandle nextHandle_ = 1;                           // guarded by treeLock_
    std::uint64_t nextFileId_ = 100;                            // guarded by treeLock_
    std::wstring label_ = L"Test volume";                       // guarded by treeLock_

    std::mutex hooksMutex_;
    std::condition_variable unmounted_;
    std::map<std::string, int> failures_;                                // guarded by hooksMutex_
    std::map<std::string, std::uint64_t> counts_;                        // guarded by hooksMutex_
    std::function<void(const std::string&, const std::wstring&)> hook_;  // guarded by hooksMutex_
};

}  // namespace nimbora::test
