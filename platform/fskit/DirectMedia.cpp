/*
 * Carries out file requests by calling KitOperations directly, with the lookups a kernel would
 * make first. A request by path goes through atParent or atNode, where a Walk resolves the names,
 * the request runs on the node found, and the Walk then gives its references back. A request by
 * handle finds its node in handles_, which open fills and close and unmount empty. Requests answer
 * with 0 or an errno value, ENOTCONN while nothing is mounted; mount, unmount and notifyChange
 * throw instead.
 */
#include "platform/fskit/DirectMedia.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/KitLog.h"

namespace nimbora::fskit {

namespace {

// Names per directory read, about what fits a kernel page.
constexpr std::size_t kNamesPerRead = 64;

}  // namespace

// Resolves paths name by name, as the kernel does, and drops the references
// its lookups took when it goes.
class DirectMedia::Walk {
  public:
    explicit Walk(KitOperations& operations) : operations_(operations) {}
    // One reference goes back per entry of held_, so a node looked up twice on the same walk is
    // listed twice and forgotten twice. Copying is ruled out below because a copy would give them
    // back again.
    ~Walk() {
        for (const NodeId node : held_) operations_.forget(node, 1);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    int lookup(NodeId parent, const std::string& name, EntryReply& entry) {
        const int error = operations_.lookup(parent, name, entry);
        // A failed lookup took no reference, so there is none to give back.
        if (error == 0) held_.push_back(entry.node);
        return error;
    }
    // For a node that came from createFile or makeDirectory instead of a lookup, so that its
    // reference is given back as well.
    void hold(NodeId node) { held_.push_back(node); }

    // Every name of `path` but the last is looked up; `leaf` is the last ("" for the root).
    int toParent(std::string_view path, NodeId& parent, std::string& leaf) {
        std::vector<std::string> names;
        // Empty pieces are skipped, so "/a//b/" gives "a" and "b", and both "" and "/" give no
        // names, which means the root. When no slash is left, min turns npos into the path's
        // length.
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            if (end > start) names.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        parent = kRootNode;
        leaf.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Refused rather than resolved, also as the last name: the walk only goes downwards.
            if (names[i] == "." || names[i] == "..") return EINVAL;
            if (i + 1 == names.size()) {
                leaf = names[i];
                break;
            }
            EntryReply entry;
            if (const int error = lookup(parent, names[i], entry)) return error;
            // The last name is not looked up here, so whether it exists and what it is remains for
            // the caller to find out.
            if (!S_ISDIR(entry.attributes.st_mode)) return ENOTDIR;
            parent = entry.node;
        }
        return 0;
    }

    int toNode(std::string_view path, NodeId& node) {
        std::string leaf;
        if (const int error = toParent(path, node, leaf)) return error;
        // The root needs no lookup: toParent has already set the node to kRootNode, and no
        // reference is taken on it.
        if (leaf.empty()) return 0;
        EntryReply entry;
        if (const int error = lookup(node, leaf, entry)) return error;
        node = entry.node;
        return 0;
    }

  private:
    KitOperations& operations_;
    std::vector<NodeId> held_;
};

DirectMedia::DirectMedia(KitFileSystem* sender, const KitEventSlots& events, const MediaSettings& settings)
    : operations_(sender, events, settings.readOnly, settings.requestTimeout) {}

DirectMedia::~DirectMedia() {
    try {
        // Forced, because open handles would otherwise make unmount throw. An error is logged here
        // since an exception leaving a destructor ends the program.
        unmount(true);
    } catch (const std::exception& error) {
        kitLog(std::string("forced unmount failed: ") + error.what());
    }
}

void DirectMedia::mount() {
    if (mounted_) throw ECBFSError(kErrorAlreadyExists, L"The media is mounted already");
    operations_.raiseMount();
    // Set only after raiseMount returns; if that throws, the media stays unmounted and mount may
    // be called again.
    mounted_ = true;
}

void DirectMedia::unmount(bool force) {
    if (!mounted_) return;
    if (!force && operations_.openHandleCount() > 0) {
        throw ECBFSError(kErrorSharingViolation, L"The volume is in use: files are open");
    }
    // Cleared before the handles go, so that a request made from here on gets ENOTCONN. A later
    // unmount, the destructor's included, then returns at once, even if a step below throws.
    mounted_ = false;
    operations_.closeAllHandles();
    {
        std::lock_guard lock(handlesMutex_);
        handles_.clear();
    }
    operations_.stopWatchdog();
    operations_.raiseUnmount();
}

void DirectMedia::notifyChange(std::vector<std::string>, std::uint32_t, bool) {
    if (!mounted_) throw ECBFSError(kErrorNotReady, L"The media is not mounted");
}

template <class Request>
int DirectMedia::atParent(std::string_view path, Request&& request) {
    if (!mounted_) return ENOTCONN;
    // The walk lives until the request has returned, so the parent's reference is held throughout.
    // The request gets the walk too, and what it looks up or holds there is given back at the same
    // time.
    Walk walk(operations_);
    NodeId parent = 0;
    std::string leaf;
    if (const int error = walk.toParent(path, parent, leaf)) return error;
    return request(walk, parent, leaf);
}

template <class Request>
int DirectMedia::atNode(std::string_view path, Request&& request) {
    if (!mounted_) return ENOTCONN;
    Walk walk(operations_);
    NodeId node = 0;
    if (const int error = walk.toNode(path, node)) return error;
    // The walk still holds the node's reference while the request runs.
    return request(node);
}

int DirectMedia::nodeOf(std::uint64_t handle, NodeId& node) {
    if (!mounted_) return ENOTCONN;
    // The lock covers only the search; the node is copied out, so the file operation that follows
    // runs without it.
    std::lock_guard lock(handlesMutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    node = it->second;
    return 0;
}

int DirectMedia::stat(std::string_view path, struct stat& out) {
    return atNode(path, [&](NodeId node) { return operations_.getAttributes(node, nullptr, out); });
}

int DirectMedia::fstat(std::uint64_t handle, struct stat& out) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    return operations_.getAttributes(node, &handle, out);
}

int DirectMedia::open(std::string_view path, int flags, mode_t mode, std::uint64_t& handle) {
    return atParent(path, [&](Walk& walk, NodeId parent, const std::string& leaf) {
        if (leaf.empty()) return EISDIR;
        EntryReply entry;
        // The lookup decides the way: a name that exists is opened, and a missing one is created
        // only with O_CREAT. Any other lookup error goes back to the caller.
        int error = walk.lookup(parent, leaf, entry);
        if (error == 0) {
            // Tested before the folder check, so O_CREAT with O_EXCL on an existing folder gives
            // EEXIST, not EISDIR.
            if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return EEXIST;
            if (S_ISDIR(entry.attributes.st_mode)) return EISDIR;
            error = operations_.openFile(entry.node, flags, handle);
        } else if (error == ENOENT && (flags & O_CREAT) != 0) {
            error = operations_.createFile(parent, leaf, flags, mode, entry, handle);
            if (error == 0) walk.hold(entry.node);
        }
        if (error != 0) return error;
        std::lock_guard lock(handlesMutex_);
        // Later requests carry only the handle, while KitOperations wants the node as well, so the
        // pair is kept until close or unmount.
        handles_.emplace(handle, entry.node);
        return 0;
    });
}

int DirectMedia::read(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) {
    data.clear();
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    std::vector<char> buffer(std::min(size, kMaxTransfer));
    while (data.size() < size) {
        // A request of two and a half times kMaxTransfer takes three calls, the last for the
        // remaining half. If one fails, data keeps what the earlier calls read.
        const std::size_t wanted = std::min(size - data.size(), kMaxTransfer);
        std::size_t got = 0;
        const auto at = offset + static_cast<std::int64_t>(data.size());
        if (const int error = operations_.read(node, handle, at, wanted, buffer.data(), got)) return error;
        data.append(buffer.data(), got);
        if (got < wanted) break;  // the end of the file
    }
    return 0;
}

int DirectMedia::write(std::uint64_t handle, std::int64_t offset, std::string_view data) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t chunk = std::min(data.size() - done, kMaxTransfer);
        std::size_t written = 0;
        if (const int error = operations_.write(node, handle, offset + static_cast<std::int64_t>(done),
                                                data.data() + done, chunk, written)) {
            return error;
        }
        // Advances by what was taken, not by what was offered, so a short write goes on with the
        // rest. After an error the parts already written stay written, and the caller is not told
        // how many bytes that was.
        done += written;
    }
    return 0;
}

int DirectMedia::fsync(std::uint64_t handle) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    return operations_.sync(node, handle);
}

int DirectMedia::ftruncate(std::uint64_t handle, std::uint64_t size) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    struct stat values {
    }, out{};
    // Only the size is filled in, and kSetSize says that only the size counts; the zeros in the
    // other fields are not to be applied.
    values.st_size = static_cast<off_t>(size);
    return operations_.setAttributes(node, values, kSetSize, &handle, out);
}

int DirectMedia::fallocate(std::uint64_t handle, int mode, std::int64_t offset, std::int64_t length) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    return operations_.allocate(node, handle, mode, offset, length);
}

int DirectMedia::close(std::uint64_t handle) {
    NodeId node = 0;
    if (const int error = nodeOf(handle, node)) return error;
    // A flush error is reported but does not keep the handle open: it is released and erased
    // either way, and using it again gives EBADF.
    const int flushed = operations_.flush(node, handle);
    operations_.release(node, handle);
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
    return flushed;
}

int DirectMedia::mkdir(std::string_view path) {
    return atParent(path, [&](Walk& walk, NodeId parent, const std::string& leaf) {
        // An empty leaf means the root, which exists.
        if (leaf.empty()) return EEXIST;
        EntryReply entry;
        const int error = walk.lookup(parent, leaf, entry);
        if (error == 0) return EEXIST;
        // Only a name known to be missing may be made; a lookup that failed for another reason
        // says nothing about that.
        if (error != ENOENT) return error;
        const int made = operations_.makeDirectory(parent, leaf, entry);
        if (made == 0) walk.hold(entry.node);
        return made;
    });
}

int DirectMedia::setAttributes(std::string_view path, const struct stat& values, unsigned toSet) {
    return atNode(path, [&](NodeId node) {
        // The attributes after the change are handed back here and dropped, as callers by path get
        // only the error.
        struct stat out {};
        return operations_.setAttributes(node, values, toSet, nullptr, out);
    });
}

int DirectMedia::truncate(std::string_view path, std::uint64_t size) {
    struct stat values {};
    values.st_size = static_cast<off_t>(size);
    return setAttributes(path, values, kSetSize);
}

int DirectMedia::chmod(std::string_view path, mode_t mode) {
    struct stat values {};
    values.st_mode = mode;
    return setAttributes(path, values, kSetMode);
}

int DirectMedia::utimens(std::string_view path, const struct timespec times[2]) {
    struct stat values {};
    unsigned toSet = 0;
    // Each time has three cases: UTIME_NOW asks for the present time, UTIME_OMIT sets no bit, and
    // anything else is a time to store. An omitted access time with a write time of 100 seconds
    // gives kSetWriteTime alone, with st_mtim at 100. Both entries are read without a test, so the
    // array may not be null.
    if (times[0].tv_nsec == UTIME_NOW) {
        toSet |= kSetAccessTimeNow;
    } else if (times[0].tv_nsec != UTIME_OMIT) {
        toSet |= kSetAccessTime;
        values.st_atim = times[0];
    }
    if (times[1].tv_nsec == UTIME_NOW) {
        toSet |= kSetWriteTimeNow;
    } else if (times[1].tv_nsec != UTIME_OMIT) {
        toSet |= kSetWriteTime;
        values.st_mtim = times[1];
    }
    // With both times omitted toSet is 0, but the path is still resolved, so a missing file is
    // reported.
    return setAttributes(path, values, toSet);
}

int DirectMedia::unlink(std::string_view path) {
    return atParent(path, [&](Walk&, NodeId parent, const std::string& leaf) {
        return leaf.empty() ? EISDIR : operations_.unlink(parent, leaf);
    });
}

int DirectMedia::rmdir(std::string_view path) {
    return atParent(path, [&](Walk& walk, NodeId parent, const std::string& leaf) {
        if (leaf.empty()) return EBUSY;
        // Known to the table first, as the kernel's lookup makes it.
        EntryReply entry;
        // A missing name ends here with the lookup's error, before removeDirectory is called.
        if (const int error = walk.lookup(parent, leaf, entry)) return error;
        return operations_.removeDirectory(parent, leaf);
    });
}

int DirectMedia::rename(std::string_view from, std::string_view to, unsigned flags) {
    if (!mounted_) return ENOTCONN;
    // One walk serves both paths, so the references on both parents and on the renamed item last
    // until the rename is done.
    Walk walk(operations_);
    NodeId parent = 0, newParent = 0;
    std::string leaf, newLeaf;
    if (const int error = walk.toParent(from, parent, leaf)) return error;
    if (const int error = walk.toParent(to, newParent, newLeaf)) return error;
    if (leaf.empty() || newLeaf.empty()) return EBUSY;
    // Both names are looked up first, as the kernel does.
    EntryReply entry;
    if (const int error = walk.lookup(parent, leaf, entry)) return error;
    const int target = walk.lookup(newParent, newLeaf, entry);
    // A missing target is the usual case and an existing one is left for the rename and its flags
    // to settle; other errors stop here.
    if (target != 0 && target != ENOENT) return target;
    return operations_.rename(parent, leaf, newParent, newLeaf, flags);
}

int DirectMedia::list(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    return atNode(path, [&](NodeId node) { return listNode(node, names); });
}

int DirectMedia::listNode(NodeId node, std::vector<std::string>& names) {
    std::uint64_t handle = 0;
    if (const int error = operations_.openDirectory(node, handle)) return error;
    int error = 0;
    for (std::uint64_t offset = 0;;) {
        const std::size_t before = names.size();
        std::uint64_t next = offset;
        error = operations_.readDirectory(node, handle, offset,
                                          [&](const ListedEntry& entry, std::uint64_t after) {
                                              // A refused entry does not move `next`, so the
                                              // following read starts with it. With 150 names and
                                              // no earlier stop, the reads bring 64, 64 and 22
                                              // names, and a fourth that brings none ends the
                                              // loop.
                                              if (names.size() - before == kNamesPerRead) return false;
                                              names.push_back(entry.name);
                                              next = after;
                                              return true;
                                          });
        // A read that brings fewer than kNamesPerRead names is not taken as the end; only an empty
        // one is.
        if (error != 0 || names.size() == before) break;
        offset = next;
    }
    // Reached after an error as well, so the directory handle is released either way; names then
    // keeps what was read before it.
    operations_.releaseDirectory(node, handle);
    return error;
}

// This and the label and id requests concern the whole volume, so they need no walk, only a
// mounted media.
int DirectMedia::statfs(struct statvfs& out) {
    if (!mounted_) return ENOTCONN;
    return operations_.volumeStatistics(out);
}

int DirectMedia::volumeLabel(std::string& label) {
    if (!mounted_) return ENOTCONN;
    return operations_.volumeLabel(label);
}

int DirectMedia::setVolumeLabel(std::string_view label) {
    if (!mounted_) return ENOTCONN;
    return operations_.setVolumeLabel(label);
}

int DirectMedia::volumeId(std::uint32_t& id) {
    if (!mounted_) return ENOTCONN;
    return operations_.volumeId(id);
}

}  // namespace nimbora::fskit
