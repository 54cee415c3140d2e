// The operation mapping of the kit: each file-system operation as the kernel
// asks it (by node id and name) becomes the kit's events, and the events'
// Windows codes become errno values. Both media run their requests through
// one KitOperations, so the FUSE media and the direct media behave alike.
//
// Every operation returns 0 or a positive errno value. Operations may run on
// several threads at once.
//
// An operation that comes with an open handle is served for that handle's
// file, whatever its name has become. A node detached by an unlink or a
// rename over it keeps its open handles until the last close; the kit then
// answers its attributes from the record the inode table keeps for it, since
// its last path names another file or nothing (see KitFileObject).
#pragma once

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fskit/ChangeTimes.h"
#include "platform/fskit/FileInfo.h"
#include "platform/fskit/InodeTable.h"
#include "platform/fskit/KitTypes.h"

namespace nimbora::fskit {

class RequestWatchdog;

// The volume's label and id are asked for with ioctl(2) on the mount's root: the label with the
// file systems' own FS_IOC_GETFSLABEL and FS_IOC_SETFSLABEL, the id with this request (an
// std::uint32_t comes back). The kit keeps no extended attributes, so the kernel, told so once,
// never asks it about any again: not before each write, as it does while a file system answers
// for attributes.
inline constexpr unsigned kGetVolumeIdRequest = _IOR('N', 1, std::uint32_t);

// What setAttributes changes (FUSE's FUSE_SET_ATTR_* values).
enum SetAttribute : unsigned {
    kSetMode = 1 << 0,
    kSetOwner = 1 << 1,
    kSetGroup = 1 << 2,
    kSetSize = 1 << 3,
    kSetAccessTime = 1 << 4,
    kSetWriteTime = 1 << 5,
    kSetAccessTimeNow = 1 << 7,
    kSetWriteTimeNow = 1 << 8,
};

// rename(2) flags the kit knows.
inline constexpr unsigned kRenameNoReplace = 1;
inline constexpr unsigned kRenameExchange = 2;

// A node as a lookup, create or mkdir hands it to the caller, with one reference counted.
struct EntryReply {
    NodeId node = 0;
    struct stat attributes {};
};

// One name of a directory listing.
struct ListedEntry {
    std::string name;
    std::uint64_t inode = 0;  // what readdir reports as the entry's inode number
    bool directory = false;
};
// Receives entries from readDirectory with the offset that follows each;
// returns false when it has no room for the entry (which is then served again).
using DirectoryEmitter = std::function<bool(const ListedEntry& entry, std::uint64_t nextOffset)>;
// Receives the spellings the kernel must forget after a delete or a rename.
using InvalidationSink = std::function<void(std::vector<Spellings>)>;

// FileTime and POSIX time.
FileTime fileTimeFromPosix(const struct timespec& time);
struct timespec posixTimeFromFileTime(FileTime time);

class KitOperations {
  public:
    // `sender` is the kit object handed to every event and must outlive this
    // object; `events` is copied. `requestTimeout` of zero disables the watchdog.
    KitOperations(KitFileSystem* sender, const KitEventSlots& events, bool readOnly,
                  std::chrono::milliseconds requestTimeout);
    ~KitOperations();

    KitOperations(const KitOperations&) = delete;
    KitOperations& operator=(const KitOperations&) = delete;

    // Set once, before the first request.
    void setInvalidationSink(InvalidationSink sink) { invalidate_ = std::move(sink); }
    InodeTable& table() { return table_; }

    // "OnMount", "OnUnmount" and "OnCleanup"; failures are logged.
    void raiseMount();
    void raiseUnmount();
    void raiseCleanup();
    // Stops the request watchdog (before the session ends).
    void stopWatchdog();
    std::uint64_t slowRequests() const;

    int lookup(NodeId parent, std::string_view name, EntryReply& out);
    void forget(NodeId node, std::uint64_t count) { table_.forget(node, count); }
    // `handle` is the open file's handle, or null when the caller has none.
    int getAttributes(NodeId node, const std::uint64_t* handle, struct stat& out);
    // `handle` is the open file's handle, or null when the caller has none.
    int setAttributes(NodeId node, const struct stat& values, unsigned toSet, const std::uint64_t* handle,
                      struct stat& out);

    int makeDirectory(NodeId parent, std::string_view name, EntryReply& out);
    int createFile(NodeId parent, std::string_view name, int flags, mode_t mode, EntryReply& out,
                   std::uint64_t& handle);
    int openFile(NodeId node, int flags, std::uint64_t& handle);
    int read(NodeId node, std::uint64_t handle, std::int64_t offset, std::size_t size, char* buffer,
             std::size_t& bytesRead);
    int write(NodeId node, std::uint64_t handle, std::int64_t offset, const char* data, std::size_t size,
              std::size_t& bytesWritten);
    int flush(NodeId node, std::uint64_t handle);
    // fsync of an open file ("OnSyncFile", else "OnFlushFile") and of a directory.
    int sync(NodeId node, std::uint64_t handle);
    int syncDirectory(NodeId node);
    int release(NodeId node, std::uint64_t handle);
    int allocate(NodeId node, std::uint64_t handle, int mode, std::int64_t offset, std::int64_t length);

    int openDirectory(NodeId node, std::uint64_t& handle);
    // Serves the listing of an open directory from `offset` (0 = first name).
    int readDirectory(NodeId node, std::uint64_t handle, std::uint64_t offset, const DirectoryEmitter& emit);
    int releaseDirectory(NodeId node, std::uint64_t handle);
    // Closes every file and directory still open, raising their close events:
    // after a forced unmount no one else will.
    void closeAllHandles();
    std::size_t openHandleCount();

    int unlink(NodeId parent, std::string_view name);
    int removeDirectory(NodeId parent, std::string_view name);
    int rename(NodeId parent, std::string_view name, NodeId newParent, std::string_view newName,
               unsigned flags);

    int volumeStatistics(struct statvfs& out);
    // The label as UTF-8, at most kVolumeLabelLength characters.
    int volumeLabel(std::string& label);
    // EROFS on a read-only medium, EINVAL for a label that is not UTF-8.
    int setVolumeLabel(std::string_view label);
    int volumeId(std::uint32_t& id);

  private:
    struct OpenHandle;

    template <class Call>
    int invoke(const char* event, NodeId node, Call&& call);
    template <class Call>
    int transfer(const char* event, NodeId node, std::uint64_t handle, std::int64_t offset, std::size_t size,
                 std::size_t& transferred, Call&& call);

    int queryInfo(NodeId node, const std::string& path, FileInfo& info);
    // queryInfo, with `missing` when the handler reports no such file.
    int existingInfo(NodeId node, const std::string& path, FileInfo& info, int missing = ENOENT);
    // The path of `name` under `parent`: EINVAL for a name the drive cannot hold, ENOENT for an
    // unknown parent.
    int childPathOf(NodeId parent, std::string_view name, std::string& path) const;
    // The node and attributes of the existing child `name` (at `path`) of `parent`.
    int enterChild(NodeId parent, std::string_view name, const std::string& path, int missing,
                   EntryReply& out);
    // What the file of `node` is now: asked of the handler by the node's path, or what the table
    // kept of a detached node (`path` is then empty). ESTALE for a detached node without a record.
    int currentInfo(NodeId node, std::string& path, FileInfo& info);
    // The reply for `node`; `named` is false for a detached node. Notes the node's inode number.
    void fillAttributes(NodeId node, const FileInfo& info, bool named, struct stat& out);
    int attributesOf(NodeId node, const std::string& path, struct stat& out);
    int attributesOfNode(NodeId node, struct stat& out);
    // The inode number under which the kit files a change of the file of `node`.
    std::uint64_t changeKey(NodeId node) const;
    int isEmptyDirectory(NodeId node, const std::string& path, bool& empty);
    // 0 when the folder `name` (at `path`) of `parent` is empty, else ENOTEMPTY or the error.
    int requireEmptyFolder(NodeId parent, std::string_view name, const std::string& path);
    int removeEntry(NodeId parent, std::string_view name, bool directory);
    // Opens a folder for listing; `fixedPath` keeps `path` instead of following the node.
    int openListing(NodeId node, const std::string& path, bool fixedPath, std::uint64_t& handle);
    int readDirectoryUnlocked(NodeId node, std::uint64_t handle, std::uint64_t offset,
                              const DirectoryEmitter& emit);
    int pullEntry(NodeId node, OpenHandle& open, KitFileObject& directory);
    std::string pathOf(NodeId node, const OpenHandle& open) const;

    std::uint64_t addHandle(std::shared_ptr<OpenHandle> open);
    std::shared_ptr<OpenHandle> findHandle(std::uint64_t handle);
    std::shared_ptr<OpenHandle> takeHandle(std::uint64_t handle);
    void closeHandle(NodeId node, OpenHandle& open);
    void notifyStale(std::vector<Spellings> stale, const std::vector<Spellings>& handledByKernel);

    KitFileSystem* const sender_;
    const KitEventSlots events_;
    const bool readOnly_;
    const uid_t owner_;
    const gid_t group_;
    InodeTable table_;
    ChangeTimes changes_;
    InvalidationSink invalidate_;
    std::unique_ptr<RequestWatchdog> watchdog_;

    // Held shared while a name is resolved and an event by that name raised, exclusive while an
    // unlink or a rename changes names (the handler's event and the table), so that a name
    // resolved for an event names its file. Taken only by the public operations, never nested.
    std::shared_mutex namesMutex_;

    std::mutex handlesMutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<OpenHandle>> handles_;  // guarded by handlesMutex_
    std::uint64_t nextHandle_ = 1;                                            // guarded by handlesMutex_
};

}  // namespace nimbora::fskit
