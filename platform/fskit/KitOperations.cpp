/*
 * Turns requests about nodes and open handles into calls of the event slots, and turns what the
 * handlers return or throw into errno values and POSIX structures. A typical request resolves its
 * node to a path in table_, raises its events through invoke, records the time in changes_ and
 * answers with attributes asked afresh. Requests that depend on a name staying put hold
 * namesMutex_ shared; removal and renaming hold it exclusively. Open files and listings live in
 * handles_ until release or closeAllHandles takes them out and closes them. A file that lost its
 * name while open is served through its handle and the information table_ kept.
 */
#include "platform/fskit/KitOperations.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cwchar>
#include <limits>
#include <optional>
#include <utility>

#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/ErrorTable.h"
#include "platform/fskit/KitLog.h"
#include "platform/fskit/KitText.h"
#include "platform/fskit/RequestWatchdog.h"

namespace nimbora::fskit {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600;
// A file time counts steps of 100 nanoseconds, so ten million make a second; the factor 100
// applied to tv_nsec below comes from the same step.
constexpr std::int64_t kTicksPerSecond = 10000000;
// readdir's inode number for a name the handler gave no file id.
constexpr std::uint64_t kUnknownInode = 0xffffffff;

// An empty path gives an empty string, which is the name an event receives for an open file that
// has lost its own.
std::wstring wide(const std::string& utf8) {
    // Paths are built from checked names, so they always decode.
    return decodeUtf8(utf8).value_or(std::wstring());
}

// O_RDONLY with O_TRUNC asks for write access too, because openFile truncates through the same
// open file. So O_RDONLY alone gives kGenericRead, and O_RDONLY | O_TRUNC gives kGenericRead |
// kGenericWrite.
std::uint32_t accessFor(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return kGenericWrite;
        case O_RDWR:
            return kGenericRead | kGenericWrite;
        default:
            return (flags & O_TRUNC) != 0 ? kGenericRead | kGenericWrite : kGenericRead;
    }
}

// O_TRUNC counts as writing even with O_RDONLY, so a read-only mount refuses it before any handler
// runs.
bool wantsWrite(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

FileTime now() {
    struct timespec time {};
    clock_gettime(CLOCK_REALTIME, &time);
    return fileTimeFromPosix(time);
}

// The inode number reported for the file of `node`.
std::uint64_t inodeNumber(NodeId node, const FileInfo& info) {
    // File id 0 means that the handler gave none. The same number is the key in changes_, so a
    // change recorded under it is found again by fillAttributes.
    return info.fileId != 0 ? info.fileId : node;
}

FileTime later(FileTime a, FileTime b) {
    return a.ticks >= b.ticks ? a : b;
}

}  // namespace

// Times before 1601 become 0, which means "not set"; the test also keeps the sum from being
// negative when it is cast to unsigned. Nanoseconds are cut to whole ticks: 1970-01-01 plus 599 ns
// gives 116444736000000000 + 5.
FileTime fileTimeFromPosix(const struct timespec& time) {
    if (time.tv_sec < -kEpochDifference) return FileTime{};
    return FileTime{static_cast<std::uint64_t>(time.tv_sec + kEpochDifference) * kTicksPerSecond +
                    static_cast<std::uint64_t>(time.tv_nsec) / 100};
}

// The remainder is taken before the epoch is moved, so tv_nsec stays within 0 to 999999900 for
// times before 1970 as well. One tick before 1970 gives tv_sec -1 and tv_nsec 999999900.
struct timespec posixTimeFromFileTime(FileTime time) {
    struct timespec out {};
    if (time.ticks == 0) return out;  // not set: shown as the epoch
    out.tv_sec =
        static_cast<time_t>(static_cast<std::int64_t>(time.ticks / kTicksPerSecond) - kEpochDifference);
    out.tv_nsec = static_cast<long>(time.ticks % kTicksPerSecond) * 100;
    return out;
}

// One open file or directory: what the handler gave back and, for a
// directory, the names pulled from the handler so far, so that any offset
// the kernel asks for again is served from here.
struct KitOperations::OpenHandle {
    // Requests look up the path by this node each time, so an open file follows a rename.
    NodeId node = 0;
    // Set by OnCreateFile or OnOpenFile and handed back with the later events of this handle. It
    // stays 0 for a listing of the root, which is not opened through the handler.
    KitHandle userContext = 0;
    // Tells closeHandle whether an OnCloseFile is owed.
    bool openedByHandler = false;
    bool directory = false;
    // Set for the kit's own listings of a folder it may not know as a node.
    std::string fixedPath;

    // Held while the enumeration events run, so two reads of one listing cannot pull names at the
    // same time.
    std::mutex listingMutex;
    // Grows at the end and is never reordered: the entry at index i is the one served for offset
    // i.
    std::vector<ListedEntry> entries;  // guarded by listingMutex
    KitHandle enumeration = 0;         // guarded by listingMutex
    // Set after the first pull even when that pull failed, so that OnCloseEnumeration is raised in
    // that case too.
    bool enumerationStarted = false;   // guarded by listingMutex
    // Once set, the handler is not asked again through this handle; names added later appear in a
    // new listing.
    bool exhausted = false;            // guarded by listingMutex
};

// The user and group running the program at this moment are reported as the owner of all files,
// and setAttributes accepts no others.
KitOperations::KitOperations(KitFileSystem* sender, const KitEventSlots& events, bool readOnly,
                             std::chrono::milliseconds requestTimeout)
    : sender_(sender), events_(events), readOnly_(readOnly), owner_(getuid()), group_(getgid()) {
    // The callback reads table_ when it is called, so the watchdog has to be stopped while table_
    // still exists; the destructor sees to that.
    watchdog_ = std::make_unique<RequestWatchdog>(requestTimeout, [this](std::uint64_t node) {
        std::string path = table_.pathOf(node);
        return path.empty() ? "(node " + std::to_string(node) + ", no name)" : path;
    });
}

KitOperations::~KitOperations() {
    stopWatchdog();
}

void KitOperations::stopWatchdog() {
    watchdog_->stop();
}

std::uint64_t KitOperations::slowRequests() const {
    return watchdog_->slowRequests();
}

// Runs one event under the watchdog and gives 0, the errno for the Windows code of an ECBFSError,
// or the errno for kErrorInternal after any other exception. Handler exceptions therefore do not
// reach the callers, which test the result instead. The node serves the watchdog alone, so callers
// pass the parent when the entry itself may have no node yet.
template <class Call>
int KitOperations::invoke(const char* event, NodeId node, Call&& call) {
    RequestWatchdog::Scope scope(watchdog_.get(), event, node);
    try {
        call();
        return 0;
    } catch (const ECBFSError& error) {
        // An ECBFSError is the handler's ordinary way to refuse a request, so it is not logged.
        return errnoFromWindowsCode(error.code());
    } catch (abi::__forced_unwind&) {
        // This clause must stay ahead of the catch-all, which would otherwise swallow the
        // cancellation; glibc ends the process when that happens.
        throw;  // thread cancellation must unwind
    } catch (const std::exception& error) {
        kitLog(std::string("handler of ") + event + " failed: " + error.what());
        return errnoFromWindowsCode(kErrorInternal);
    } catch (...) {
        kitLog(std::string("handler of ") + event + " failed with an unknown exception");
        return errnoFromWindowsCode(kErrorInternal);
    }
}

// The result is dropped, so a failing handler does not tell the caller of the mount anything; the
// same holds for the two methods below.
void KitOperations::raiseMount() {
    invoke("OnMount", kRootNode, [&] { events_.OnMount(sender_); });
}

void KitOperations::raiseUnmount() {
    invoke("OnUnmount", kRootNode, [&] { events_.OnUnmount(sender_); });
}

void KitOperations::raiseCleanup() {
    if (events_.OnCleanup != nullptr) invoke("OnCleanup", kRootNode, [&] { events_.OnCleanup(sender_); });
}

// An absent file is no error here: the result is 0 with info.exists false, which rename needs for
// a free target name. Callers that need the file to exist use existingInfo.
int KitOperations::queryInfo(NodeId node, const std::string& path, FileInfo& info) {
    info = FileInfo{};
    const std::wstring name = wide(path);
    const int error = invoke("OnGetFileInfo", node, [&] {
        events_.OnGetFileInfo(sender_, name, info.exists, info.creationTime, info.lastAccessTime,
                              info.lastWriteTime, info.endOfFile, info.allocationSize, info.fileId,
                              info.attributes, info.unixMode, info.linkCount, info.changeTime);
    });
    if (error == 0 && path == "/") {
        // The root is always a directory, whatever the handler knows of it.
        if (!info.exists) {
            // Clears whatever the handler filled in although it reported the root as absent.
            info = FileInfo{};
            info.exists = true;
            info.creationTime = info.lastAccessTime = info.lastWriteTime = now();
        }
        info.attributes |= kAttributeDirectory;
    }
    return error;
}

// Builds the stat from what the handler reported. Pass `named` false for a file that has lost its
// name, which gives it a link count of 0.
void KitOperations::fillAttributes(NodeId node, const FileInfo& info, bool named, struct stat& out) {
    out = {};
    out.st_ino = inodeNumber(node, info);
    const bool directory = info.directory();
    // The last rule that applies wins: the defaults, then 0444 for a file with the read-only
    // attribute, then the handler's own mode. A unixMode of 0100640 gives 0640 even when the
    // read-only attribute is set.
    mode_t permissions = directory ? 0755 : 0644;
    if (!directory && (info.attributes & kAttributeReadOnly) != 0) permissions = 0444;
    if (info.unixMode != 0) permissions = info.unixMode & 07777;
    // The type comes from the attributes; type bits in unixMode were masked off above, so the two
    // cannot contradict each other.
    out.st_mode = (directory ? S_IFDIR : S_IFREG) | permissions;
    out.st_nlink = !named ? 0 : info.linkCount != 0 ? info.linkCount : (directory ? 2 : 1);
    out.st_uid = owner_;
    out.st_gid = group_;
    // off_t is signed, so a larger size would come out negative without the limit.
    out.st_size =
        static_cast<off_t>(std::min<std::uint64_t>(info.endOfFile, std::numeric_limits<off_t>::max()));
    // st_blocks counts units of 512 bytes, rounded up: an allocation of 1025 bytes gives 3.
    out.st_blocks = static_cast<blkcnt_t>(
        std::min<std::uint64_t>((info.allocationSize + 511) / 512, std::numeric_limits<blkcnt_t>::max()));
    out.st_atim = posixTimeFromFileTime(info.lastAccessTime);
    out.st_mtim = posixTimeFromFileTime(info.lastWriteTime);
    // Without a change time from the handler, the later of the last write and the last change
    // recorded here is shown. A rename or a change of mode thus moves st_ctim although the last
    // write time stays.
    const FileTime changed = info.changeTime.ticks != 0
                                 ? info.changeTime
                                 : later(info.lastWriteTime, changes_.lastChange(out.st_ino));
    out.st_ctim = posixTimeFromFileTime(changed);
    // Kept so that changeKey finds the number later without asking the handler.
    table_.setInode(node, out.st_ino);
}

// Gives the key that fillAttributes looks up in changes_, for callers that have no FileInfo at
// hand. A node with no number stored yet uses its own, the same substitute that inodeNumber takes
// for a missing file id.
std::uint64_t KitOperations::changeKey(NodeId node) const {
    const std::uint64_t inode = table_.inodeOf(node);
    return inode != 0 ? inode : node;
}

// `missing` is the errno for a path the handler reports as absent. lookup passes ENOENT; after a
// creation it is EIO, since an entry just made ought to be there.
int KitOperations::existingInfo(NodeId node, const std::string& path, FileInfo& info, int missing) {
    if (const int error = queryInfo(node, path, info)) return error;
    return info.exists ? 0 : missing;
}

int KitOperations::childPathOf(NodeId parent, std::string_view name, std::string& path) const {
    if (const int error = checkName(name)) return error;
    path = table_.childPath(parent, name);
    return path.empty() ? ENOENT : 0;
}

// The node is remembered after the handler has confirmed the entry, so a failed lookup adds
// nothing to table_. Until then the query runs under the parent's node. The caller must hold
// namesMutex_, or the path could go out of date between the two steps.
int KitOperations::enterChild(NodeId parent, std::string_view name, const std::string& path, int missing,
                              EntryReply& out) {
    FileInfo info;
    if (const int error = existingInfo(parent, path, info, missing)) return error;
    out.node = table_.remember(parent, name);
    fillAttributes(out.node, info, true, out.attributes);
    return 0;
}

int KitOperations::attributesOf(NodeId node, const std::string& path, struct stat& out) {
    FileInfo info;
    if (const int error = existingInfo(node, path, info)) return error;
    fillAttributes(node, info, true, out);
    return 0;
}

// Asks the handler when the node has a name and otherwise takes the copy kept in table_. Callers
// tell the two apart by `path`, which is empty for a detached file.
int KitOperations::currentInfo(NodeId node, std::string& path, FileInfo& info) {
    path = table_.pathOf(node);
    if (!path.empty()) return existingInfo(node, path, info);
    // Its last path names another file or nothing: never ask the handler by it.
    if (auto kept = table_.detachedInfo(node)) {
        info = *kept;
        return 0;
    }
    // ESTALE means the node lost its name and nothing was kept of it; ENOENT means it has no path
    // for another reason.
    return table_.isDetached(node) ? ESTALE : ENOENT;
}

int KitOperations::attributesOfNode(NodeId node, struct stat& out) {
    std::string path;
    FileInfo info;
    if (const int error = currentInfo(node, path, info)) return error;
    fillAttributes(node, info, !path.empty(), out);
    return 0;
}

int KitOperations::lookup(NodeId parent, std::string_view name, EntryReply& out) {
    // Shared, so lookups run side by side, while removal and renaming wait and the path stays true
    // until the reply is filled.
    std::shared_lock names(namesMutex_);
    std::string path;
    if (const int error = childPathOf(parent, name, path)) return error;
    return enterChild(parent, name, path, ENOENT, out);
}

// A handle, when given, decides the node, so the answer is about the open file itself.
int KitOperations::getAttributes(NodeId node, const std::uint64_t* handle, struct stat& out) {
    if (handle != nullptr) {
        const auto open = findHandle(*handle);
        if (!open) return EBADF;
        node = open->node;
    }
    std::shared_lock names(namesMutex_);
    return attributesOfNode(node, out);
}

// Applies the size first and then mode and times, through the given handle or a file opened for
// this change alone. The first failure skips what follows, but a temporary file is still closed; a
// size already set stays set when the attributes then fail. The reply is asked afresh, so it shows
// what the handler made of the values.
int KitOperations::setAttributes(NodeId node, const struct stat& values, unsigned toSet,
                                 const std::uint64_t* handle, struct stat& out) {
    std::shared_lock names(namesMutex_);
    // Files belong to the mounting user; giving them to anyone else is refused.
    if (((toSet & kSetOwner) != 0 && values.st_uid != owner_) ||
        ((toSet & kSetGroup) != 0 && values.st_gid != group_)) {
        return EPERM;
    }
    const unsigned times = kSetAccessTime | kSetWriteTime | kSetAccessTimeNow | kSetWriteTimeNow;
    const bool size = (toSet & kSetSize) != 0;
    const bool attributes = (toSet & (kSetMode | times)) != 0;
    // A request that merely names the present owner or group ends here and succeeds on a read-only
    // mount too.
    if (!size && !attributes) return attributesOfNode(node, out);
    if (readOnly_) return EROFS;

    std::shared_ptr<OpenHandle> open;
    if (handle != nullptr) {
        open = findHandle(*handle);
        if (!open) return EBADF;
        node = open->node;
    }
    std::string path;
    FileInfo info;
    if (const int error = currentInfo(node, path, info)) return error;
    const bool named = !path.empty();
    // Without a handle the change goes to the file by its name, which a detached file has not.
    if (!named && !open) return ESTALE;

    const std::wstring name = wide(path);
    KitHandle context = 0;
    bool temporary = false;
    // The root without a handle takes neither branch: it is not opened, and its context stays 0.
    if (open) {
        context = open->userContext;
    } else if (node != kRootNode) {
        // No open file to hand the change to: open one for the change alone.
        const std::uint32_t access = (size ? kGenericWrite : 0) | (attributes ? kWriteAttributes : 0);
        if (const int error = invoke(
                "OnOpenFile", node, [&] { events_.OnOpenFile(sender_, name, access, kShareAll, context); })) {
            return error;
        }
        temporary = true;
    }

    KitFileObject file(name, context);
    const auto newSize = static_cast<std::uint64_t>(values.st_size);
    int error = 0;
    // The size comes before the times because changing the end of a file commonly stamps its last
    // write time; a time given in the same request has to win.
    if (size) {
        error =
            invoke("OnSetEndOfFile", node, [&] { events_.OnSetEndOfFile(sender_, file, context, newSize); });
    }
    // The event gets a whole attribute word, so a change of times alone passes the present
    // attributes back.
    std::uint32_t word = info.attributes;
    FileTime access, write;
    // These stay null for a time the request does not set, and the update of a detached file below
    // tests them for that.
    const FileTime* accessTime = nullptr;
    const FileTime* writeTime = nullptr;
    if (error == 0 && attributes) {
        // Mode 0444 adds kAttributeReadOnly, and 0644 removes it. If it was the single bit set,
        // the word becomes kAttributeNormal.
        if ((toSet & kSetMode) != 0) {
            // Only the read-only bit follows the mode; the word is never 0, which would clear it.
            word = (values.st_mode & 0222) == 0 ? word | kAttributeReadOnly : word & ~kAttributeReadOnly;
            if (word == 0) word = kAttributeNormal;
        }
        if ((toSet & (kSetAccessTime | kSetAccessTimeNow)) != 0) {
            access = (toSet & kSetAccessTimeNow) != 0 ? now() : fileTimeFromPosix(values.st_atim);
            accessTime = &access;
        }
        if ((toSet & (kSetWriteTime | kSetWriteTimeNow)) != 0) {
            write = (toSet & kSetWriteTimeNow) != 0 ? now() : fileTimeFromPosix(values.st_mtim);
            writeTime = &write;
        }
        error = invoke("OnSetFileAttributes", node, [&] {
            events_.OnSetFileAttributes(sender_, file, context, nullptr, accessTime, writeTime, word);
        });
    }
    // Closed after a failure as well; the result of the close does not replace the error of the
    // change.
    if (temporary) invoke("OnCloseFile", node, [&] { events_.OnCloseFile(sender_, file, context); });
    if (error != 0) return error;

    const FileTime changed = now();
    // Recorded before the reply is built, so the reply already carries the new change time.
    changes_.record(inodeNumber(node, info), changed);
    // The handler cannot be asked about this file by name again, so the kept copy has to take over
    // the same changes.
    if (!named) {
        table_.changeDetached(node, [&](FileInfo& kept) {
            // Same order as the events: the size stamps the last write time, and an explicit one
            // then replaces it.
            if (size) {
                kept.endOfFile = kept.allocationSize = newSize;
                kept.lastWriteTime = changed;
            }
            if (!attributes) return;
            kept.attributes = word;
            if (accessTime != nullptr) kept.lastAccessTime = *accessTime;
            if (writeTime != nullptr) kept.lastWriteTime = *writeTime;
        });
    }
    return attributesOfNode(node, out);
}

// Numbers only go up, so a handle that was released is not mistaken for one opened later.
std::uint64_t KitOperations::addHandle(std::shared_ptr<OpenHandle> open) {
    std::lock_guard lock(handlesMutex_);
    const std::uint64_t handle = nextHandle_++;
    handles_.emplace(handle, std::move(open));
    return handle;
}

// The shared pointer keeps the entry alive for the running request even when release removes it
// from the map meanwhile.
std::shared_ptr<KitOperations::OpenHandle> KitOperations::findHandle(std::uint64_t handle) {
    std::lock_guard lock(handlesMutex_);
    const auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

// Finding and erasing under one lock lets a single caller have the entry, so a handle released
// twice is closed once and the second release gets EBADF.
std::shared_ptr<KitOperations::OpenHandle> KitOperations::takeHandle(std::uint64_t handle) {
    std::lock_guard lock(handlesMutex_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return nullptr;
    auto open = std::move(it->second);
    handles_.erase(it);
    return open;
}

// A folder is made by OnCreateFile with kAttributeDirectory. That event also opens it, and since
// no handle goes back to the caller it is closed at once.
int KitOperations::makeDirectory(NodeId parent, std::string_view name, EntryReply& out) {
    if (readOnly_) return EROFS;
    std::shared_lock names(namesMutex_);
    std::string path;
    if (const int error = childPathOf(parent, name, path)) return error;
    const std::wstring wideName = wide(path);
    KitHandle context = 0;
    if (const int error = invoke("OnCreateFile", parent, [&] {
            events_.OnCreateFile(sender_, wideName, kGenericRead, kAttributeDirectory, kShareAll, context);
        })) {
        return error;
    }
    KitFileObject directory(wideName, context);
    invoke("OnCloseFile", parent, [&] { events_.OnCloseFile(sender_, directory, context); });
    changes_.record(changeKey(parent), now());
    return enterChild(parent, name, path, EIO, out);
}

int KitOperations::createFile(NodeId parent, std::string_view name, int flags, mode_t mode, EntryReply& out,
                              std::uint64_t& handle) {
    if (readOnly_) return EROFS;
    std::shared_lock names(namesMutex_);
    std::string path;
    if (const int error = childPathOf(parent, name, path)) return error;
    const std::wstring wideName = wide(path);
    // Of the mode, only the write bits count: 0444 makes a read-only file, while 0644 and 0200
    // both make a normal one.
    const std::uint32_t attributes = (mode & 0222) == 0 ? kAttributeReadOnly : kAttributeNormal;
    auto open = std::make_shared<OpenHandle>();
    if (const int error = invoke("OnCreateFile", parent, [&] {
            events_.OnCreateFile(sender_, wideName, accessFor(flags), attributes, kShareAll,
                                 open->userContext);
        })) {
        return error;
    }
    open->openedByHandler = true;
    changes_.record(changeKey(parent), now());
    // No handle will carry the handler's open file after this failure, so it is closed here. The
    // file itself remains created.
    if (const int error = enterChild(parent, name, path, EIO, out)) {
        KitFileObject file(wideName, open->userContext);
        invoke("OnCloseFile", parent, [&] { events_.OnCloseFile(sender_, file, open->userContext); });
        return error;
    }
    // Paired with table_.closed in closeHandle, so it comes after the last step that can fail.
    table_.opened(out.node);
    open->node = out.node;
    handle = addHandle(std::move(open));
    return 0;
}

// Opens through the handler first and truncates second, on the file just opened. The handle is
// registered once both have succeeded.
int KitOperations::openFile(NodeId node, int flags, std::uint64_t& handle) {
    if (readOnly_ && wantsWrite(flags)) return EROFS;
    std::shared_lock names(namesMutex_);
    const std::string path = table_.pathOf(node);
    // A detached file is opened by no name: its last one names another file or nothing.
    if (path.empty()) return table_.isDetached(node) ? ESTALE : ENOENT;
    const std::wstring name = wide(path);
    auto open = std::make_shared<OpenHandle>();
    open->node = node;
    if (const int error = invoke("OnOpenFile", node, [&] {
            events_.OnOpenFile(sender_, name, accessFor(flags), kShareAll, open->userContext);
        })) {
        return error;
    }
    open->openedByHandler = true;
    if ((flags & O_TRUNC) != 0) {
        KitFileObject file(name, open->userContext);
        if (const int error = invoke("OnSetEndOfFile", node,
                                     [&] { events_.OnSetEndOfFile(sender_, file, open->userContext, 0); })) {
            // The open is undone, as the caller gets no handle through which it could be closed
            // later.
            invoke("OnCloseFile", node, [&] { events_.OnCloseFile(sender_, file, open->userContext); });
            return error;
        }
        changes_.record(changeKey(node), now());
    }
    table_.opened(node);
    handle = addHandle(std::move(open));
    return 0;
}

// One read or write of an open file: `call` runs the event with the file,
// its user context and the count asked for, and reports the count done.
template <class Call>
int KitOperations::transfer(const char* event, NodeId node, std::uint64_t handle, std::int64_t offset,
                            std::size_t size, std::size_t& transferred, Call&& call) {
    // Set first, so the caller finds 0 after any of the failures below.
    transferred = 0;
    const auto open = findHandle(handle);
    if (!open) return EBADF;
    if (offset < 0) return EINVAL;
    // The events count in 32 bits. A longer request is cut to 4294967295 bytes and ends as a
    // partial transfer.
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t done = 0;
    // namesMutex_ is not taken here, so a long transfer does not hold up a rename. The path is the
    // one of this moment, and empty for a detached file; the user context goes along with it.
    KitFileObject file(wide(table_.pathOf(open->node)), open->userContext);
    if (const int error = invoke(event, node, [&] { call(file, open->userContext, wanted, done); }))
        return error;
    // A count beyond the request cannot be true, and passing it on would make the caller use bytes
    // outside its buffer.
    if (done > wanted) return EIO;
    transferred = done;
    return 0;
}

// The handler fills `buffer` directly, so it must have room for `size` bytes. Fewer bytes than
// asked for is a valid result.
int KitOperations::read(NodeId node, std::uint64_t handle, std::int64_t offset, std::size_t size,
                        char* buffer, std::size_t& bytesRead) {
    return transfer("OnReadFile", node, handle, offset, size, bytesRead,
                    [&](KitFileObject& file, KitHandle context, std::uint32_t wanted, std::uint32_t& done) {
                        events_.OnReadFile(sender_, file, context, offset, buffer, wanted, done);
                    });
}

int KitOperations::write(NodeId node, std::uint64_t handle, std::int64_t offset, const char* data,
                         std::size_t size, std::size_t& bytesWritten) {
    if (readOnly_) return EROFS;
    const int error =
        transfer("OnWriteFile", node, handle, offset, size, bytesWritten,
                 [&](KitFileObject& file, KitHandle context, std::uint32_t wanted, std::uint32_t& done) {
                     events_.OnWriteFile(sender_, file, context, offset, data, wanted, done);
                 });
    if (error != 0) return error;
    // Nothing written is a failure: the caller would retry the same write forever.
    if (bytesWritten == 0 && size > 0) return EIO;
    const FileTime changed = now();
    changes_.record(changeKey(node), changed);
    // Writing 50 bytes at offset 100 gives 150: a kept size of 120 grows to 150, one of 400 stays.
    const auto end = static_cast<std::uint64_t>(offset) + bytesWritten;
    table_.changeDetached(node, [&](FileInfo& kept) {
        kept.endOfFile = std::max(kept.endOfFile, end);
        kept.allocationSize = std::max(kept.allocationSize, end);
        kept.lastWriteTime = changed;
    });
    return 0;
}

// Without the optional event a valid handle is enough for success.
int KitOperations::flush(NodeId node, std::uint64_t handle) {
    const auto open = findHandle(handle);
    if (!open) return EBADF;
    if (events_.OnFlushFile == nullptr) return 0;
    std::shared_lock names(namesMutex_);
    KitFileObject file(wide(table_.pathOf(open->node)), open->userContext);
    return invoke("OnFlushFile", node, [&] { events_.OnFlushFile(sender_, &file); });
}

// Falls back to flush when there is no event for syncing, and thereby to plain success when that
// event is absent too.
int KitOperations::sync(NodeId node, std::uint64_t handle) {
    if (events_.OnSyncFile == nullptr) return flush(node, handle);
    const auto open = findHandle(handle);
    if (!open) return EBADF;
    std::shared_lock names(namesMutex_);
    KitFileObject file(wide(table_.pathOf(open->node)), open->userContext);
    return invoke("OnSyncFile", node, [&] { events_.OnSyncFile(sender_, &file); });
}

int KitOperations::syncDirectory(NodeId node) {
    if (events_.OnSyncDirectory == nullptr) return 0;
    std::shared_lock names(namesMutex_);
    const std::wstring path = wide(table_.pathOf(node));
    return invoke("OnSyncDirectory", node, [&] { events_.OnSyncDirectory(sender_, path); });
}

// The fixed path comes first because isEmptyDirectory may list a folder under its parent's node,
// whose path would be the wrong one.
std::string KitOperations::pathOf(NodeId node, const OpenHandle& open) const {
    return open.fixedPath.empty() ? table_.pathOf(node) : open.fixedPath;
}

// Call it after the handle has left handles_, so no new request can find the entry. The
// enumeration is closed before the file it belongs to. A failed close is just logged, because
// release reports success regardless.
void KitOperations::closeHandle(NodeId node, OpenHandle& open) {
    KitFileObject file(wide(pathOf(node, open)), open.userContext);
    if (open.directory) {
        std::lock_guard lock(open.listingMutex);
        if (open.enumerationStarted) {
            invoke("OnCloseEnumeration", node,
                   [&] { events_.OnCloseEnumeration(sender_, file, open.enumeration); });
        }
    }
    if (open.openedByHandler) {
        if (const int error =
                invoke("OnCloseFile", node, [&] { events_.OnCloseFile(sender_, file, open.userContext); })) {
            kitLog("closing \"" + table_.pathOf(node) + "\" failed with errno " + std::to_string(error));
        }
    }
    // Comes last, since the node's path is still needed for the events and the log line above.
    table_.closed(node);
}

// Must not take namesMutex_: isEmptyDirectory calls it while removeEntry or rename holds that lock
// exclusively, and the thread would wait for itself.
int KitOperations::release(NodeId node, std::uint64_t handle) {
    const auto open = takeHandle(handle);
    if (!open) return EBADF;
    closeHandle(node, *open);
    return 0;
}

int KitOperations::allocate(NodeId node, std::uint64_t handle, int mode, std::int64_t offset,
                            std::int64_t length) {
    if (mode != 0) return EOPNOTSUPP;
    if (readOnly_) return EROFS;
    // The limit is compared by subtraction because offset + length could overflow; past this line
    // the sum below is valid.
    if (offset < 0 || length <= 0 || offset > std::numeric_limits<std::int64_t>::max() - length)
        return EINVAL;
    const auto open = findHandle(handle);
    if (!open) return EBADF;
    std::shared_lock names(namesMutex_);
    std::string path;
    FileInfo info;
    if (const int error = currentInfo(open->node, path, info)) return error;
    // With a file of 1000 bytes, offset 0 and length 500 end at 500 and change nothing, while
    // length 4096 raises the event with 4096.
    const auto end = static_cast<std::uint64_t>(offset + length);
    // The handler takes an allocation size as the new end of file: a smaller one would truncate.
    if (end <= info.endOfFile) return 0;
    KitFileObject file(wide(path), open->userContext);
    if (const int error = invoke("OnSetAllocationSize", node, [&] {
            events_.OnSetAllocationSize(sender_, file, open->userContext, end);
        })) {
        return error;
    }
    const FileTime changed = now();
    changes_.record(inodeNumber(open->node, info), changed);
    table_.changeDetached(open->node, [&](FileInfo& kept) {
        kept.endOfFile = kept.allocationSize = end;
        kept.lastWriteTime = changed;
    });
    return 0;
}

int KitOperations::openDirectory(NodeId node, std::uint64_t& handle) {
    std::shared_lock names(namesMutex_);
    const std::string path = table_.pathOf(node);
    if (path.empty()) return table_.isDetached(node) ? ESTALE : ENOENT;
    return openListing(node, path, false, handle);
}

// Shared by openDirectory and isEmptyDirectory. It expects the caller to hold namesMutex_, shared
// or exclusive, and does not lock it itself. `fixedPath` ties the listing to `path` instead of the
// node's current name.
int KitOperations::openListing(NodeId node, const std::string& path, bool fixedPath, std::uint64_t& handle) {
    auto open = std::make_shared<OpenHandle>();
    open->node = node;
    open->directory = true;
    if (fixedPath) open->fixedPath = path;
    // The root is listed without being opened, so its events carry context 0.
    if (path != "/") {
        const std::wstring name = wide(path);
        if (const int error = invoke("OnOpenFile", node, [&] {
                events_.OnOpenFile(sender_, name, kGenericRead, kShareAll, open->userContext);
            })) {
            return error;
        }
        open->openedByHandler = true;
    }
    table_.opened(node);
    handle = addHandle(std::move(open));
    return 0;
}

// Asks the handler for the next name (always index 0: the handler drops what
// it returned) and appends it. Returns an errno, or 0 with the listing grown
// by one name, unchanged (a name that cannot be listed was skipped), or exhausted.
int KitOperations::pullEntry(NodeId node, OpenHandle& open, KitFileObject& directory) {
    bool found = false;
    // One element more than the longest name, so a name of full length still has room for a
    // terminator.
    wchar_t name[kMaxNameLength + 1] = {};
    std::uint32_t nameLength = 0, unixMode = 0, linkCount = 0, attributes = 0;
    FileTime creation, access, write;
    std::uint64_t endOfFile = 0, allocationSize = 0, fileId = 0;
    const int error = invoke("OnEnumerateDirectory", node, [&] {
        events_.OnEnumerateDirectory(sender_, directory, open.enumeration, nullptr, 0, false, found, name,
                                     nameLength, unixMode, linkCount, creation, access, write, endOfFile,
                                     allocationSize, fileId, attributes);
    });
    // Set before the error is looked at, because a failed pull may have left an enumeration that
    // has to be closed.
    open.enumerationStarted = true;
    if (error != 0) return error;
    if (!found) {
        open.exhausted = true;
        return 0;
    }
    // Has to precede the view below, which would otherwise reach past the buffer.
    if (nameLength > kMaxNameLength) {
        kitLog("a name listed in \"" + pathOf(node, open) + "\" is longer than the name buffer; skipped");
        return 0;
    }
    const std::wstring_view wideName(name, nameLength);
    const auto utf8 = encodeUtf8(wideName);
    // A slash or a null character cannot be part of a POSIX file name, and an empty name cannot be
    // looked up. Such an entry is skipped so that the rest of the folder stays listed.
    if (!utf8 || utf8->empty() || utf8->find('/') != std::string::npos ||
        utf8->find('\0') != std::string::npos) {
        kitLog("a name listed in \"" + pathOf(node, open) + "\" cannot be a file name here (\"" +
               encodeUtf8Lossy(wideName) + "\"); skipped");
        return 0;
    }
    ListedEntry entry;
    entry.name = *utf8;
    entry.directory = (attributes & kAttributeDirectory) != 0;
    if (entry.name == ".") {
        entry.inode = node;
    } else if (entry.name == "..") {
        // A node without a parent in table_ is given as its own parent.
        entry.inode = table_.parentOf(node).value_or(node);
    } else {
        entry.inode = fileId != 0 ? fileId : kUnknownInode;
    }
    open.entries.push_back(std::move(entry));
    return 0;
}

int KitOperations::readDirectory(NodeId node, std::uint64_t handle, std::uint64_t offset,
                                 const DirectoryEmitter& emit) {
    std::shared_lock names(namesMutex_);
    return readDirectoryUnlocked(node, handle, offset, emit);
}

// The caller must hold namesMutex_. isEmptyDirectory comes here directly, because readDirectory
// would lock it a second time on the same thread.
int KitOperations::readDirectoryUnlocked(NodeId node, std::uint64_t handle, std::uint64_t offset,
                                         const DirectoryEmitter& emit) {
    const auto open = findHandle(handle);
    if (!open || !open->directory) return EBADF;
    std::lock_guard lock(open->listingMutex);
    std::optional<KitFileObject> directory;  // made at the first pull of this call
    bool emitted = false;
    // The emitter gets index + 1, the offset at which the next read goes on. If it takes the
    // entries 0 and 1 and refuses 2, the last offset accepted is 2, so the next call starts with
    // the refused entry and nothing is lost.
    for (std::uint64_t index = offset;; ++index) {
        // A loop and not a single pull, because a skipped name leaves the listing unchanged. An
        // offset beyond the end pulls all remaining names and then gives an empty result.
        while (index >= open->entries.size() && !open->exhausted) {
            if (!directory) {
                // A folder that lost its name lists nothing more, as a removed folder does.
                const std::string path = pathOf(node, *open);
                if (path.empty()) return emitted ? 0 : ENOENT;
                directory.emplace(wide(path), open->userContext);
            }
            if (const int error = pullEntry(node, *open, *directory)) {
                // Names already given stand; the failure is reported on the next call.
                return emitted ? 0 : error;
            }
        }
        if (index >= open->entries.size()) return 0;
        if (!emit(open->entries[index], index + 1)) return 0;
        emitted = true;
    }
}

int KitOperations::releaseDirectory(NodeId node, std::uint64_t handle) {
    return release(node, handle);
}

// The map is emptied under the lock and the handles are closed after it, so handlers do not run
// while handlesMutex_ is held.
void KitOperations::closeAllHandles() {
    std::unordered_map<std::uint64_t, std::shared_ptr<OpenHandle>> open;
    {
        std::lock_guard lock(handlesMutex_);
        open.swap(handles_);
    }
    for (auto& [handle, entry] : open) closeHandle(entry->node, *entry);
}

// Open folders count as well as files, including the short-lived listing of isEmptyDirectory.
std::size_t KitOperations::openHandleCount() {
    std::lock_guard lock(handlesMutex_);
    return handles_.size();
}

// Asks the optional event, or else lists the folder itself. Its callers hold namesMutex_
// exclusively, so the steps here use the variants that do not lock it.
int KitOperations::isEmptyDirectory(NodeId node, const std::string& path, bool& empty) {
    if (events_.OnIsDirectoryEmpty != nullptr) {
        // A handler that returns without setting the value leaves the folder counted as not empty,
        // so it is kept.
        empty = false;
        return invoke("OnIsDirectoryEmpty", node,
                      [&] { events_.OnIsDirectoryEmpty(sender_, wide(path), empty); });
    }
    // Without the optional event: list until a name other than "." and "..".
    std::uint64_t handle = 0;
    if (const int error = openListing(node, path, true, handle)) return error;
    // Assumed until a real name turns up. The emitter then returns false, which ends the listing
    // without pulling the rest.
    empty = true;
    const int error = readDirectoryUnlocked(node, handle, 0, [&](const ListedEntry& entry, std::uint64_t) {
        if (entry.name == "." || entry.name == "..") return true;
        empty = false;
        return false;
    });
    release(node, handle);
    return error;
}

// A folder that was never looked up has no node, so its parent's number stands in for it; the
// listing still goes by `path`.
int KitOperations::requireEmptyFolder(NodeId parent, std::string_view name, const std::string& path) {
    const auto node = table_.find(parent, name);
    bool empty = false;
    if (const int error = isEmptyDirectory(node.value_or(parent), path, empty)) return error;
    return empty ? 0 : ENOTEMPTY;
}

// Checks kind, emptiness and the handler's consent before it deletes, and changes table_ after the
// handler has succeeded. A refusal at any step thus leaves the table as it was.
int KitOperations::removeEntry(NodeId parent, std::string_view name, bool directory) {
    if (readOnly_) return EROFS;
    // Exclusive for the whole method, so createFile and makeDirectory cannot add an entry between
    // the test for an empty folder and its deletion.
    std::unique_lock names(namesMutex_);
    std::string path;
    if (const int error = childPathOf(parent, name, path)) return error;
    FileInfo info;
    if (const int error = existingInfo(parent, path, info)) return error;
    if (info.directory() != directory) return directory ? ENOTDIR : EISDIR;
    if (directory) {
        if (const int error = requireEmptyFolder(parent, name, path)) return error;
    }
    KitFileObject file(wide(path), 0);
    // Deletion needs an explicit yes: a handler that sets nothing refuses it with EACCES.
    bool allowed = false;
    if (const int error = invoke("OnCanFileBeDeleted", parent,
                                 [&] { events_.OnCanFileBeDeleted(sender_, file, allowed); })) {
        return error;
    }
    if (!allowed) return EACCES;
    if (const int error = invoke("OnDeleteFile", parent, [&] { events_.OnDeleteFile(sender_, file); })) {
        return error;
    }
    // The file loses a link; when still open it lives on with what was known of it just now. Its
    // folder changed too.
    const FileTime changed = now();
    // Looked up before the detach below, which takes the name away from the node.
    if (const auto node = table_.find(parent, name)) changes_.record(inodeNumber(*node, info), changed);
    changes_.record(changeKey(parent), changed);
    // `info` was read before the deletion, because the handler can no longer tell it afterwards.
    Spellings gone = table_.detach(parent, name, &info);
    notifyStale({std::move(gone)}, {Spellings{parent, {std::string(name)}}});
    return 0;
}

int KitOperations::unlink(NodeId parent, std::string_view name) {
    return removeEntry(parent, name, false);
}

int KitOperations::removeDirectory(NodeId parent, std::string_view name) {
    return removeEntry(parent, name, true);
}

// Runs all checks, then one event, then updates change times and table_. No deletion is raised for
// an existing target, so OnRenameOrMoveFile has to replace it.
int KitOperations::rename(NodeId parent, std::string_view name, NodeId newParent, std::string_view newName,
                          unsigned flags) {
    // Swapping two entries is not supported, and unknown flags are refused rather than ignored.
    if ((flags & kRenameExchange) != 0 || (flags & ~(kRenameExchange | kRenameNoReplace)) != 0) return EINVAL;
    if (readOnly_) return EROFS;
    if (const int error = checkName(name)) return error;
    if (const int error = checkName(newName)) return error;
    std::unique_lock names(namesMutex_);
    const std::string from = table_.childPath(parent, name);
    const std::string to = table_.childPath(newParent, newName);
    if (from.empty() || to.empty()) return ENOENT;
    FileInfo source;
    if (const int error = existingInfo(parent, from, source)) return error;
    const auto sourceNode = table_.find(parent, name);
    // A rename that changes only the case of the name keeps its node.
    const bool sameNode = parent == newParent && foldCase(name) == foldCase(newName);
    FileInfo target;
    // Skipped for a change of case alone: asking for "REPORT.txt" may find the "report.txt" being
    // renamed, and kRenameNoReplace would then fail with EEXIST against the file itself.
    if (!sameNode) {
        // A folder cannot move into itself or into a folder beneath it, which would cut the branch
        // off from the root.
        if (source.directory() && sourceNode && table_.isWithin(newParent, *sourceNode)) return EINVAL;
        if (const int error = queryInfo(newParent, to, target)) return error;
        // A folder may replace an empty folder and a file may replace a file; mixed kinds are
        // refused with the errno that fits the target.
        if (target.exists) {
            if ((flags & kRenameNoReplace) != 0) return EEXIST;
            if (source.directory() && !target.directory()) return ENOTDIR;
            if (!source.directory() && target.directory()) return EISDIR;
            if (target.directory()) {
                if (const int error = requireEmptyFolder(newParent, newName, to)) return error;
            }
        }
    }
    KitFileObject file(wide(from), 0);
    const std::wstring wideTo = wide(to);
    if (const int error = invoke("OnRenameOrMoveFile", parent,
                                 [&] { events_.OnRenameOrMoveFile(sender_, file, wideTo); })) {
        return error;
    }
    const FileTime changed = now();
    if (sourceNode) changes_.record(inodeNumber(*sourceNode, source), changed);
    changes_.record(changeKey(parent), changed);
    changes_.record(changeKey(newParent), changed);
    // A file renamed over loses its name; when still open it lives on with what was known of it.
    const bool replaces = !sameNode && target.exists;
    // Has to run before the move, after which the new name belongs to the moved node.
    if (const auto targetNode = table_.find(newParent, newName); replaces && targetNode)
        changes_.record(inodeNumber(*targetNode, target), changed);
    notifyStale(table_.move(parent, name, newParent, newName, replaces ? &target : nullptr),
                {Spellings{parent, {std::string(name)}}, Spellings{newParent, {std::string(newName)}}});
    return 0;
}

// Passes on the spellings the kernel may still hold besides those it used in the request. If a
// file was known as "a.txt" and "A.TXT" and is removed as "a.txt", only "A.TXT" is left to
// invalidate. Each entry of `handledByKernel` must hold a name, as the first is read
// unconditionally.
void KitOperations::notifyStale(std::vector<Spellings> stale, const std::vector<Spellings>& handledByKernel) {
    if (!invalidate_) return;
    std::vector<Spellings> remaining;
    for (Spellings& spellings : stale) {
        std::erase_if(spellings.names, [&](const std::string& spelling) {
            for (const Spellings& handled : handledByKernel) {
                if (handled.parent == spellings.parent && handled.names.front() == spelling) return true;
            }
            return false;
        });
        if (!spellings.names.empty()) remaining.push_back(std::move(spellings));
    }
    // Both callers still hold namesMutex_ exclusively, so invalidate_ must not wait for a request
    // that needs that lock.
    if (!remaining.empty()) invalidate_(std::move(remaining));
}

int KitOperations::volumeStatistics(struct statvfs& out) {
    out = {};
    std::uint64_t total = 0, free = 0;
    if (const int error =
            invoke("OnGetVolumeSize", kRootNode, [&] { events_.OnGetVolumeSize(sender_, total, free); })) {
        return error;
    }
    // The handler's figures are taken as counts of 512-byte units, so a total of 2048 is shown as
    // 1 MiB.
    out.f_bsize = 512;
    out.f_frsize = 512;
    out.f_blocks = total;
    // Limited to the total, since more free than total would make the used space computed from the
    // two wrap around.
    out.f_bfree = std::min(free, total);
    out.f_bavail = out.f_bfree;
    out.f_namemax = 255;
    if (readOnly_) out.f_flag |= ST_RDONLY;
    return 0;
}

int KitOperations::volumeLabel(std::string& label) {
    wchar_t text[kVolumeLabelLength + 1] = {};
    if (const int error =
            invoke("OnGetVolumeLabel", kRootNode, [&] { events_.OnGetVolumeLabel(sender_, text); })) {
        return error;
    }
    // The length search stops at the buffer's limit, so a label of full length without a
    // terminator is read correctly.
    label = encodeUtf8Lossy(std::wstring_view(text, wcsnlen(text, kVolumeLabelLength)));
    return 0;
}

// Text that is not valid UTF-8 is refused with EINVAL before the handler is asked.
int KitOperations::setVolumeLabel(std::string_view label) {
    if (readOnly_) return EROFS;
    const auto text = decodeUtf8(label);
    if (!text) return EINVAL;
    return invoke("OnSetVolumeLabel", kRootNode, [&] { events_.OnSetVolumeLabel(sender_, *text); });
}

int KitOperations::volumeId(std::uint32_t& id) {
    return invoke("OnGetVolumeId", kRootNode, [&] { events_.OnGetVolumeId(sender_, id); });
}

}  // namespace nimbora::fskit
