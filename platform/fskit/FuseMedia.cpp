// Serves a folder through libfuse's low-level API. mount() attaches the folder, gives its
// descriptor to a session and starts a thread for the session loop, whose workers enter
// FuseCallbacks; these unpack a request, call operations_ and reply. state_, guarded by
// stateMutex_, only moves forward from Idle through Starting, Mounted and Ending to Ended, so one
// object mounts at most once. The teardown stands at the end of runSession(), while unmount() sets
// it off and waits for it. Notices about stale cache content are posted to notifier_, and their
// jobs use session_, which runSession() destroys last.
#define FUSE_USE_VERSION 314
#include "platform/fskit/FuseMedia.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files/SystemError.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/ErrorTable.h"
#include "platform/fskit/KitLog.h"
#include "platform/fskit/KitText.h"
#include "platform/fskit/MountCommands.h"

namespace nimbora::fskit {

namespace {

// For this long the kernel may answer from its cache without sending a request. A change made
// behind its back can thus stay unseen for up to a second, unless a notice drops the cached entry
// sooner.
constexpr double kCacheTimeout = 1.0;  // seconds, entries and attributes alike
// How long mount() waits for the kernel's first request, and unmount() for the session's end.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kEndTimeout = std::chrono::seconds(10);

// setattr() passes the kernel's bit mask on with a plain cast, so the kit's bits must have the
// same values. A mismatch would set the wrong attribute without an error.
static_assert(FUSE_SET_ATTR_MODE == kSetMode && FUSE_SET_ATTR_UID == kSetOwner &&
              FUSE_SET_ATTR_GID == kSetGroup && FUSE_SET_ATTR_SIZE == kSetSize &&
              FUSE_SET_ATTR_ATIME == kSetAccessTime && FUSE_SET_ATTR_MTIME == kSetWriteTime &&
              FUSE_SET_ATTR_ATIME_NOW == kSetAccessTimeNow && FUSE_SET_ATTR_MTIME_NOW == kSetWriteTimeNow);

// True on threads that serve requests: they must not wait for the session to end.
thread_local bool tServesRequests = false;

std::wstring describePath(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (auto wide = decodeUtf8(text)) return *wide;
    std::wstring bytes;  // not UTF-8: one character per byte, for the message alone
    // The step through unsigned char keeps bytes above 127 positive: 0xE9 becomes character 0xE9,
    // where a signed char would be extended to a huge value.
    for (const char c : text) bytes.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return bytes;
}

}  // namespace

// The low-level callbacks: each takes its request apart, runs the kit's
// operation and replies.
struct FuseCallbacks {
    // Marks the calling thread as one that serves requests, which unmount() and waitUntilEnded()
    // read later. The mark is never cleared. init and destroy take their userdata directly and do
    // not set it.
    static FuseMedia& media(fuse_req_t req) {
        tServesRequests = true;
        return *static_cast<FuseMedia*>(fuse_req_userdata(req));
    }
    static KitOperations& ops(fuse_req_t req) { return media(req).operations_; }

    static fuse_entry_param entryParam(const EntryReply& entry) {
        fuse_entry_param param{};
        param.ino = entry.node;
        param.attr = entry.attributes;
        param.attr_timeout = kCacheTimeout;
        param.entry_timeout = kCacheTimeout;
        return param;
    }

    // An entry reply gives the kernel one reference to the node, which it returns later through
    // forget. If the reply fails, no forget will come for it, so the reference is dropped here;
    // otherwise the node would stay in the table.
    static void replyEntry(fuse_req_t req, const EntryReply& entry) {
        const fuse_entry_param param = entryParam(entry);
        // A reply the kernel did not take leaves no reference behind.
        if (fuse_reply_entry(req, &param) != 0) ops(req).forget(entry.node, 1);
    }

    // The first request of a session. The transfer limit must match the max_read option given in
    // mount(). Write-back caching is switched off so that writes reach the handlers as they are
    // made and the kernel does not keep its own idea of size and times. The kernel holds other
    // requests back until this one is answered, so "OnMount" is over before another handler runs.
    static void init(void* userdata, fuse_conn_info* conn) {
        conn->max_read = kMaxTransfer;
        conn->max_write = kMaxTransfer;
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
        static_cast<FuseMedia*>(userdata)->initialized();
    }

    // libfuse calls this at the latest from fuse_session_destroy(), and only if init ran.
    // "OnCleanup" therefore comes before the "OnUnmount" that runSession() raises afterwards.
    static void destroy(void* userdata) { static_cast<FuseMedia*>(userdata)->operations_.raiseCleanup(); }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        EntryReply entry;
        if (const int error = ops(req).lookup(parent, name, entry)) {
            fuse_reply_err(req, error);
            return;
        }
        replyEntry(req, entry);
    }

    // The kernel gives references back in bulk: after three successful lookups of one name, a
    // single forget with count 3 may arrive. It expects no answer, and fuse_reply_none() merely
    // releases the request.
    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
        ops(req).forget(ino, count);
        fuse_reply_none(req);
    }

    static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
        for (size_t i = 0; i < count; ++i) ops(req).forget(forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        struct stat attributes {};
        // With an open file (reads that check the size): that file's, whatever its name has become.
        const std::uint64_t* handle = fi != nullptr ? &fi->fh : nullptr;
        if (const int error = ops(req).getAttributes(ino, handle, attributes)) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_attr(req, &attributes, kCacheTimeout);
    }

    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* values, int toSet, fuse_file_info* fi) {
        struct stat attributes {};
        // A null pointer, not a special number, says that the request came without an open file,
        // so every handle value remains usable.
        const std::uint64_t* handle = fi != nullptr ? &fi->fh : nullptr;
        if (const int error =
                ops(req).setAttributes(ino, *values, static_cast<unsigned>(toSet), handle, attributes)) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_attr(req, &attributes, kCacheTimeout);
    }

    // Operations without an event of the kit.
    static void refuseNode(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
        fuse_reply_err(req, EPERM);
    }
    static void refuseSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
        fuse_reply_err(req, EPERM);
    }
    static void refuseLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
        fuse_reply_err(req, EPERM);
    }

    // The requested mode is not passed on; the attributes in the reply are what makeDirectory()
    // put into the entry.
    static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
        EntryReply entry;
        if (const int error = ops(req).makeDirectory(parent, name, entry)) {
            fuse_reply_err(req, error);
            return;
        }
        replyEntry(req, entry);
    }

    // Lookup and open in one request, so the reply hands over two things: a reference to the node
    // and an open handle. When the reply fails, both are taken back, the handle first because
    // release still names the node.
    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        EntryReply entry;
        std::uint64_t handle = 0;
        if (const int error = ops(req).createFile(parent, name, fi->flags, mode, entry, handle)) {
            fuse_reply_err(req, error);
            return;
        }
        fi->fh = handle;
        const fuse_entry_param param = entryParam(entry);
        if (fuse_reply_create(req, &param, fi) != 0) {
            ops(req).release(entry.node, handle);
            ops(req).forget(entry.node, 1);
        }
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        std::uint64_t handle = 0;
        if (const int error = ops(req).openFile(ino, fi->flags, handle)) {
            fuse_reply_err(req, error);
            return;
        }
        // libfuse brings this value back in fi->fh with later requests on the same open file. If
        // the reply fails, the kernel will send no release, so the handle is closed here.
        fi->fh = handle;
        if (fuse_reply_open(req, fi) != 0) ops(req).release(ino, handle);
    }

    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        // One buffer per worker thread, kept between requests.
        thread_local std::vector<char> buffer;
        // The buffer only grows, so its size can exceed this request's; `got` alone says how many
        // bytes are valid. Older bytes behind them belong to earlier reads and must not be sent.
        if (buffer.size() < size) buffer.resize(size);
        std::size_t got = 0;
        if (const int error = ops(req).read(ino, fi->fh, offset, size, buffer.data(), got)) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_buf(req, buffer.data(), got);
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
                      fuse_file_info* fi) {
        std::size_t written = 0;
        if (const int error = ops(req).write(ino, fi->fh, offset, data, size, written)) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_write(req, written);
    }

    // Sent for each close() of a descriptor, so a duplicated descriptor brings several flushes for
    // one handle, while release comes once at the end. The error given here is the one the caller
    // of close() sees; the kernel ignores that of release.
    static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        fuse_reply_err(req, ops(req).flush(ino, fi->fh));
    }

    // The ignored argument tells fdatasync from fsync; both run the same sync.
    static void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
        fuse_reply_err(req, ops(req).sync(ino, fi->fh));
    }

    static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        fuse_reply_err(req, ops(req).release(ino, fi->fh));
    }

    static void fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                          fuse_file_info* fi) {
        fuse_reply_err(req, ops(req).allocate(ino, fi->fh, mode, offset, length));
    }

    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        std::uint64_t handle = 0;
        if (const int error = ops(req).openDirectory(ino, handle)) {
            fuse_reply_err(req, error);
            return;
        }
        fi->fh = handle;
        if (fuse_reply_open(req, fi) != 0) ops(req).releaseDirectory(ino, handle);
    }

    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        std::vector<char> buffer(size);
        std::size_t used = 0;
        const int error =
            ops(req).readDirectory(ino, fi->fh, static_cast<std::uint64_t>(offset),
                                   [&](const ListedEntry& entry, std::uint64_t next) {
                                       struct stat attributes {};
                                       attributes.st_ino = entry.inode;
                                       attributes.st_mode = entry.directory ? S_IFDIR : S_IFREG;
                                       // fuse_add_direntry() returns the space an entry needs even
                                       // when it does not fit, and then writes nothing. A
                                       // five-letter name needs 24 + 5 bytes, rounded up to 32;
                                       // with 16 bytes left the callback returns false and the
                                       // entry waits for the next request. That request starts at
                                       // the `next` value stored with the last entry that did fit.
                                       // A reply of zero bytes tells the kernel that the listing
                                       // is over.
                                       const std::size_t needed = fuse_add_direntry(
                                           req, buffer.data() + used, size - used, entry.name.c_str(),
                                           &attributes, static_cast<off_t>(next));
                                       if (needed > size - used) return false;
                                       used += needed;
                                       return true;
                                   });
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        fuse_reply_err(req, ops(req).releaseDirectory(ino, fi->fh));
    }

    static void fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
        fuse_reply_err(req, ops(req).syncDirectory(ino));
    }

    static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
        fuse_reply_err(req, ops(req).unlink(parent, name));
    }

    static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
        fuse_reply_err(req, ops(req).removeDirectory(parent, name));
    }

    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int flags) {
        fuse_reply_err(req, ops(req).rename(parent, name, newParent, newName, flags));
    }

    static void statfs(fuse_req_t req, fuse_ino_t) {
        struct statvfs statistics {};
        // The forced unmount's own request, sent to wake the session loop: no handler runs for it.
        if (media(req).ending_) {
            fuse_reply_statfs(req, &statistics);
            return;
        }
        if (const int error = ops(req).volumeStatistics(statistics)) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_statfs(req, &statistics);
    }

    // The volume's label and id on the root (KitOperations.h); no other request is known.
    static void ioctl(fuse_req_t req, fuse_ino_t ino, unsigned command, void*, fuse_file_info*,
                      unsigned flags, const void* in, size_t inSize, size_t) {
        // ENOTTY is the usual answer for an ioctl that a file does not know. Requests from 32-bit
        // callers on a 64-bit kernel (FUSE_IOCTL_COMPAT) get it too, before any operation runs.
        if (ino != kRootNode || (flags & FUSE_IOCTL_COMPAT) != 0) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        KitOperations& operations = ops(req);
        int error = 0;
        switch (command) {
            case FS_IOC_GETFSLABEL: {
                std::string label;
                if ((error = operations.volumeLabel(label)) != 0) break;
                char out[FSLABEL_MAX] = {};
                // One byte less than the array is copied, so the zeros it started with always
                // leave a terminator. A label longer than FSLABEL_MAX - 1 bytes is cut there.
                label.copy(out, sizeof out - 1);
                fuse_reply_ioctl(req, 0, out, sizeof out);
                return;
            }
            case FS_IOC_SETFSLABEL: {
                const auto* text = static_cast<const char*>(in);
                // The label ends at the first zero byte or at inSize, whichever comes first, so
                // text without a terminator is not read past its end. No input at all counts as an
                // empty label.
                error = operations.setVolumeLabel(
                    inSize == 0 ? std::string_view() : std::string_view(text, strnlen(text, inSize)));
                if (error == 0) {
                    fuse_reply_ioctl(req, 0, nullptr, 0);
                    return;
                }
                break;
            }
            case kGetVolumeIdRequest: {
                std::uint32_t id = 0;
                if ((error = operations.volumeId(id)) != 0) break;
                fuse_reply_ioctl(req, 0, &id, sizeof id);
                return;
            }
            default:
                error = ENOTTY;
        }
        fuse_reply_err(req, error);
    }

    static fuse_lowlevel_ops table() {
        fuse_lowlevel_ops ops{};
        ops.init = init;
        ops.destroy = destroy;
        ops.lookup = lookup;
        ops.forget = forget;
        ops.forget_multi = forgetMulti;
        ops.getattr = getattr;
        ops.setattr = setattr;
        // mknod, symlink and link get callbacks of their own so that callers see EPERM; libfuse
        // would answer an entry left null with ENOSYS.
        ops.mknod = refuseNode;
        ops.mkdir = mkdir;
        ops.unlink = unlink;
        ops.rmdir = rmdir;
        ops.symlink = refuseSymlink;
        ops.rename = rename;
        ops.link = refuseLink;
        ops.open = open;
        ops.read = read;
        ops.write = write;
        ops.flush = flush;
        ops.release = release;
        ops.fsync = fsync;
        ops.opendir = opendir;
        ops.readdir = readdir;
        ops.releasedir = releasedir;
        ops.fsyncdir = fsyncdir;
        ops.statfs = statfs;
        // No extended attributes: the kernel asks once, learns so, and asks no more.
        ops.ioctl = ioctl;
        ops.create = create;
        ops.fallocate = fallocate;
        return ops;
    }
};

// operations_ reads settings_, since the parameter has been moved from; the class must therefore
// declare settings_ before operations_. Stale names are posted rather than sent to the kernel on
// the spot, because libfuse warns that a notification made inside a related request can deadlock.
FuseMedia::FuseMedia(KitFileSystem* sender, const KitEventSlots& events, MediaSettings settings)
    : settings_(std::move(settings)),
      operations_(sender, events, settings_.readOnly, settings_.requestTimeout) {
    operations_.setInvalidationSink([this](std::vector<Spellings> stale) {
        notifier_.post([this, stale = std::move(stale)] { invalidate(stale); }, false);
    });
}

// unmount() does nothing unless the media is mounted, and it may give up waiting, so the join is
// what guarantees that the session thread no longer uses the members. A thread serving requests
// must not destroy the object: the loop waits for that thread while the join waits for the loop.
// The last stop covers media whose session never ran.
FuseMedia::~FuseMedia() {
    try {
        unmount(true);
    } catch (const std::exception& error) {
        kitLog(std::string("forced unmount failed: ") + error.what());
    }
    if (sessionThread_.joinable()) sessionThread_.join();
    notifier_.stop();
}

// False while "OnMount" runs and again as soon as the session loop has ended, even though
// "OnUnmount" is still to come.
bool FuseMedia::mounted() const {
    std::lock_guard lock(stateMutex_);
    return state_ == State::Mounted;
}

// Returns once "OnMount" has run, or throws ECBFSError. A failed attempt also uses the object up:
// its state becomes Ended, and a second call is refused with code 183.
void FuseMedia::mount() {
    {
        std::lock_guard lock(stateMutex_);
        if (state_ != State::Idle) throw ECBFSError(kErrorAlreadyExists, L"The media was mounted before");
        state_ = State::Starting;
    }
    const std::filesystem::path& folder = settings_.mountPoint;
    // Always throws. The code after each call relies on this, for instance on session_ not being
    // null.
    auto fail = [&](int code, const std::string& why) {
        {
            std::lock_guard lock(stateMutex_);
            state_ = State::Ended;
        }
        throw ECBFSError(code, L"Mounting at " + describePath(folder) + L" failed: " +
                                   decodeUtf8(why).value_or(L"(unreadable reason)"));
    };

    // This comes before stat(), which fails with ENOTCONN on a folder whose FUSE process has died.
    // If clearing it fails, that is only logged, and the checks below decide whether mounting can
    // go on.
    if (isStaleMount(folder)) {
        // Left by a process that was killed while mounted.
        std::string message;
        if (unmountFuse(folder, true, message) != 0) kitLog("clearing a stale mount failed: " + message);
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) fail(windowsCodeFromErrno(errno), systemErrorText(errno));
    if (!S_ISDIR(status.st_mode)) fail(windowsCodeFromErrno(ENOTDIR), "the mounting point is not a folder");
    if (access("/dev/fuse", F_OK) != 0) fail(kErrorNotReady, "FUSE is not available (no /dev/fuse)");

    FuseMountOptions options;
    options.fileSystemName = settings_.fileSystemName;
    options.readOnly = settings_.readOnly;
    options.maxRead = kMaxTransfer;
    std::string sessionOptions = "max_read=" + std::to_string(kMaxTransfer);
    const char* arguments[] = {"nimbora-fskit", "-o", sessionOptions.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    const fuse_lowlevel_ops callbacks = FuseCallbacks::table();
    // Created before the mount, so a failure here leaves no mount to undo. libfuse copies the
    // callback table, which may therefore be a local variable.
    session_ = fuse_session_new(&args, &callbacks, sizeof callbacks, this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) fail(kErrorInternal, "the FUSE session cannot be created");

    const FuseMountResult mounted = mountFuse(folder, options);
    if (mounted.fd < 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        fail(mounted.error == EACCES || mounted.error == EPERM ? kErrorAccessDenied
                                                               : windowsCodeFromErrno(mounted.error),
             mounted.message);
    }
    // The session takes the descriptor of the mount made above.
    const std::string device = "/dev/fd/" + std::to_string(mounted.fd);
    // For a path of the form /dev/fd/N libfuse adopts descriptor N instead of mounting. It then
    // knows no mounting point, so taking the mount away stays with unmountFuse(). On success the
    // session owns the descriptor and closes it; on failure it is closed here.
    if (fuse_session_mount(session_, device.c_str()) != 0) {
        std::string message;
        unmountFuse(folder, true, message);
        close(mounted.fd);
        fuse_session_destroy(session_);
        session_ = nullptr;
        fail(kErrorInternal, "the FUSE session cannot take the mount");
    }
    sessionThread_ = std::thread([this] { runSession(); });

    std::unique_lock lock(stateMutex_);
    // Two things end the wait: initialized() setting Mounted, or runSession() setting Ending
    // because the loop stopped early. The time that the "OnMount" handler takes counts towards the
    // limit.
    if (!stateChanged_.wait_for(lock, kStartTimeout, [&] { return state_ != State::Starting; })) {
        kitLog("the kernel sent no first request; giving up the mount");
        std::string message;
        unmountFuse(folder, true, message);
        detached_ = true;
        fuse_session_exit(session_);
        // The session thread needs stateMutex_ to finish, so joining it with the lock held would
        // never return.
        lock.unlock();
        sessionThread_.join();
        throw ECBFSError(kErrorTimeout, L"Mounting at " + describePath(folder) + L" timed out");
    }
    // initialized_ is tested instead of state_, because a session that did start may already have
    // moved on to Ending. Such a mount counts as successful.
    if (!initialized_) {
        lock.unlock();
        sessionThread_.join();
        throw ECBFSError(kErrorInternal, L"Mounting at " + describePath(folder) +
                                             L" failed: the session ended before it started");
    }
}

// The event is raised before the lock is taken, so its handler can call mounted() without blocking
// on stateMutex_. mount() is woken only after the handler has returned.
void FuseMedia::initialized() {
    operations_.raiseMount();
    std::lock_guard lock(stateMutex_);
    initialized_ = true;
    if (state_ == State::Starting) state_ = State::Mounted;
    stateChanged_.notify_all();
}

// Body of the session thread: it runs the loop, then takes everything down in a fixed order.
// "OnCleanup" and "OnUnmount" follow the close events of files still open, and Ended is announced
// last.
void FuseMedia::runSession() {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, settings_.workerThreads);
    // With the idle limit equal to the maximum, workers are kept once started and not ended and
    // created again as the load changes.
    fuse_loop_cfg_set_idle_threads(config, settings_.workerThreads);
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int result = fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    // Reading from the FUSE device gives ENODEV after an unmount, which is the normal end of a
    // session and not worth a message.
    if (result != 0 && result != -ENODEV)
        kitLog("the FUSE session ended with error " + std::to_string(result));
    {
        std::lock_guard lock(stateMutex_);
        state_ = State::Ending;
    }
    // Notices use session_, so the notifier has to stop before the session is destroyed below.
    notifier_.stop();
    operations_.stopWatchdog();
    if (!detached_) {
        // The loop ended on its own (an error): take the mount away unless the kernel already did.
        pollfd device{fuse_session_fd(session_), 0, 0};
        if (poll(&device, 1, 0) == 1 && (device.revents & POLLERR) == 0) {
            std::string message;
            if (unmountFuse(settings_.mountPoint, true, message) != 0) kitLog(message);
        }
    }
    // Files still open get their close events: no release will come for them.
    operations_.closeAllHandles();
    fuse_session_destroy(session_);  // closes the connection; raises "OnCleanup"
    session_ = nullptr;
    bool raise = false;
    {
        std::lock_guard lock(stateMutex_);
        raise = initialized_;
    }
    // Raised only if "OnMount" was raised, and without the lock, so the handler may query the
    // state. Ended is set afterwards, which means that a completed wait in waitUntilEnded()
    // implies that this event is over.
    if (raise) operations_.raiseUnmount();
    std::lock_guard lock(stateMutex_);
    state_ = State::Ended;
    stateChanged_.notify_all();
}

// Does nothing unless the state is Mounted, so repeated calls are harmless. The plain way lets the
// kernel decide whether the volume is busy; EBUSY becomes code 32 and the media stays mounted, so
// the call can be repeated. The forced way detaches the folder first and then ends the loop.
void FuseMedia::unmount(bool force) {
    {
        std::lock_guard lock(stateMutex_);
        if (state_ != State::Mounted) return;
    }
    std::string message;
    if (!force) {
        const int error = unmountFuse(settings_.mountPoint, false, message);
        if (error == EBUSY) {
            throw ECBFSError(kErrorSharingViolation, L"The volume at " + describePath(settings_.mountPoint) +
                                                         L" is in use: files are open");
        }
        if (error != 0) throw ECBFSError(windowsCodeFromErrno(error), decodeUtf8(message).value_or(L""));
        // No call to end the loop is needed here: after a complete unmount the kernel drops the
        // connection and the workers' reads fail.
        detached_ = true;
    } else {
        // A notice in flight may wait on a request: let it finish while the loop still serves them.
        notifier_.stop();
        // Set before the wake-up request is sent, so that statfs() answers it with zeros and calls
        // no handler.
        ending_ = true;
        // Kept to reach the session once the folder no longer leads to it.
        const int root = ::open(settings_.mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (unmountFuse(settings_.mountPoint, true, message) != 0) kitLog(message);
        detached_ = true;
        {
            std::lock_guard lock(stateMutex_);
            // runSession() leaves Mounted under this same lock before it destroys the session, so
            // session_ is still valid here.
            if (state_ == State::Mounted) fuse_session_exit(session_);
        }
        if (root >= 0) {
            // The loop notices the exit only when a request arrives: send one. A request
            // thread needs none, it returns to the loop itself.
            struct statfs statistics {};
            if (!tServesRequests) ::fstatfs(root, &statistics);
            ::close(root);
        }
    }
    waitUntilEnded();
}

// After the time limit the session is left to finish by itself and the caller gets only a log
// line; the destructor joins the thread later. On a request thread it returns at once, so
// "OnUnmount" may still be ahead when unmount() returns there.
void FuseMedia::waitUntilEnded() {
    if (tServesRequests) return;  // the session waits for this very thread
    std::unique_lock lock(stateMutex_);
    if (!stateChanged_.wait_for(lock, kEndTimeout, [&] { return state_ == State::Ended; })) {
        kitLog("the FUSE session of " + settings_.mountPoint.string() + " has not ended yet");
    }
}

// Throws code 21 when not mounted. The names are moved into the job, which may run after this call
// has returned.
void FuseMedia::notifyChange(std::vector<std::string> names, std::uint32_t action, bool wait) {
    if (!mounted()) throw ECBFSError(kErrorNotReady, L"The media is not mounted");
    notifier_.post([this, names = std::move(names), action] { applyNotice(names, action); }, wait);
}

// `names` leads from the root to the changed item, one name per folder level; an empty list means
// the root itself.
void FuseMedia::applyNotice(const std::vector<std::string>& names, std::uint32_t action) {
    InodeTable& table = operations_.table();
    if (names.empty()) {
        // An offset of -1 drops the attributes alone, whereas offset 0 with length 0, used for a
        // changed child below, also drops all cached file data.
        fuse_lowlevel_notify_inval_inode(session_, kRootNode, -1, 0);
        return;
    }
    // A folder the kernel does not know has nothing cached below it.
    NodeId parent = kRootNode;
    // Stops before the last name: for {"a", "b", "c.txt"} it finds "a" and then "b", leaving
    // "c.txt" for the code below. With a single name it does not run, and the parent is the root.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const auto next = table.find(parent, names[i]);
        if (!next) return;
        parent = *next;
    }
    const std::string& name = names.back();
    const auto child = table.find(parent, name);
    // A removed name that the table does not know falls through to the code below, which drops the
    // name and the parent's attributes.
    if (action == kNotifyRemoved && child) {
        const Spellings gone = table.detach(parent, name);
        for (const std::string& spelling : gone.names) {
            // Unlike a plain entry invalidation, this also tells inotify watchers about the
            // deletion. When the kernel refuses it, the entry is at least invalidated, so the next
            // access looks the name up again.
            if (fuse_lowlevel_notify_delete(session_, parent, *child, spelling.data(), spelling.size()) !=
                0) {
                fuse_lowlevel_notify_inval_entry(session_, parent, spelling.data(), spelling.size());
            }
        }
        fuse_lowlevel_notify_inval_inode(session_, parent, -1, 0);
        return;
    }
    // Added or modified: the kernel looks the name up again, under every spelling it holds.
    std::vector<std::string> spellings = {name};
    if (child) {
        fuse_lowlevel_notify_inval_inode(session_, *child, 0, 0);
        spellings = table.spellingsOf(*child).names;
    }
    // The kernel caches each exact spelling as an entry of its own, so invalidating only the
    // reported one would leave the others in use. Names it does not hold give an error, which is
    // ignored.
    for (const std::string& spelling : spellings) {
        fuse_lowlevel_notify_inval_entry(session_, parent, spelling.data(), spelling.size());
    }
    fuse_lowlevel_notify_inval_inode(session_, parent, -1, 0);
}

// Drops names only; attributes and data of the nodes stay cached. Each group carries the parent
// folder that its spellings belong to.
void FuseMedia::invalidate(const std::vector<Spellings>& stale) {
    for (const Spellings& spellings : stale) {
        for (const std::string& name : spellings.names) {
            fuse_lowlevel_notify_inval_entry(session_, spellings.parent, name.data(), name.size());
        }
    }
}

}  // namespace nimbora::fskit
