// The kit's media without the kernel: the program's own calls play the part
// of the kernel's requests and reach the handlers through the same operation
// mapping as FUSE requests, on the calling thread. Handler tests use it to
// drive a handler set with neither a mount nor timing.
//
// Paths are UTF-8 with "/" between names, from the volume's root ("/a/b.txt";
// "/" is the root). Every request returns 0 or an errno value, as the
// corresponding system call would fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fskit/KitMedia.h"
#include "platform/fskit/KitOperations.h"

namespace nimbora::fskit {

class DirectMedia final : public KitMedia {
  public:
    // `sender` is the kit object handed to every event; it must outlive this object.
    DirectMedia(KitFileSystem* sender, const KitEventSlots& events, const MediaSettings& settings);
    ~DirectMedia() override;

    DirectMedia(const DirectMedia&) = delete;
    DirectMedia& operator=(const DirectMedia&) = delete;

    // Raises "OnMount" on the calling thread.
    void mount() override;
    // Plain: refused with ECBFSError 32 while a file is open. Forced: closes
    // what is open. Then raises "OnUnmount" on the calling thread.
    void unmount(bool force) override;
    bool mounted() const override { return mounted_.load(); }
    // Nothing is cached without a kernel: the notice is checked and dropped.
    void notifyChange(std::vector<std::string> names, std::uint32_t action, bool wait) override;
    std::uint64_t slowRequests() const override { return operations_.slowRequests(); }

    // File requests. `handle` names an open file until close().
    int stat(std::string_view path, struct stat& out);
    // open(2): O_CREAT, O_EXCL and O_TRUNC as there; `mode` for a new file.
    int open(std::string_view path, int flags, mode_t mode, std::uint64_t& handle);
    // read(2) at `offset`: `data` receives at most `size` bytes (fewer at the end of the file).
    int read(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data);
    // write(2) at `offset` of all of `data`.
    int write(std::uint64_t handle, std::int64_t offset, std::string_view data);
    // fstat(2): the open file's attributes, whatever its name has become.
    int fstat(std::uint64_t handle, struct stat& out);
    int fsync(std::uint64_t handle);
    int ftruncate(std::uint64_t handle, std::uint64_t size);
    int fallocate(std::uint64_t handle, int mode, std::int64_t offset, std::int64_t length);
    // close(2): the flush event, then the close event; the flush's failure is returned.
    int close(std::uint64_t handle);

    // Requests by path.
    int mkdir(std::string_view path);
    int truncate(std::string_view path, std::uint64_t size);
    int chmod(std::string_view path, mode_t mode);
    // utimensat(2) times: [0] access, [1] modification; UTIME_NOW and UTIME_OMIT as there.
    int utimens(std::string_view path, const struct timespec times[2]);
    int unlink(std::string_view path);
    int rmdir(std::string_view path);
    // renameat2(2) flags: RENAME_NOREPLACE, RENAME_EXCHANGE.
    int rename(std::string_view from, std::string_view to, unsigned flags = 0);
    // Every name the directory lists, "." and ".." included when the handler lists them.
    int list(std::string_view path, std::vector<std::string>& names);
    int statfs(struct statvfs& out);
    // The ioctl(2) requests of the mount's root: FS_IOC_GETFSLABEL, FS_IOC_SETFSLABEL and
    // kGetVolumeIdRequest (KitOperations.h).
    int volumeLabel(std::string& label);
    int setVolumeLabel(std::string_view label);
    int volumeId(std::uint32_t& id);

  private:
    class Walk;

    // Run `request` with the folder of the last name of `path` (and that name),
    // or with the node `path` names, looked up as the kernel would.
    template <class Request>
    int atParent(std::string_view path, Request&& request);
    template <class Request>
    int atNode(std::string_view path, Request&& request);
    int nodeOf(std::uint64_t handle, NodeId& node);
    int listNode(NodeId node, std::vector<std::string>& names);
    int setAttributes(std::string_view path, const struct stat& values, unsigned toSet);

    KitOperations operations_;
    std::atomic<bool> mounted_{false};
    std::mutex handlesMutex_;
    std::unordered_map<std::uint64_t, NodeId> handles_;  // guarded by handlesMutex_: open file -> node
};

}  // namespace nimbora::fskit
