/*
 * Sets up the two file systems that the FUSE benchmarks compare. BenchDrive binds minimal handlers
 * first, and a derived benchmark class then rebinds those it measures in its own constructor,
 * which runs later. mountKitAndBare checks the FUSE device, mounts the kit, then hands the
 * low-level operations to BareFuseMount::start. From there a background thread runs the bare
 * session's loop until the destructor unmounts the folder. Both sides get two workers, so neither
 * gains from extra parallelism.
 */
#include "bench/fskit/KitBenchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/MountCommands.h"

namespace nimbora::bench {
namespace {

using fskit::FileTime;
using fskit::KitFileObject;
using fskit::KitFileSystem;
using fskit::KitHandle;

// Equals the 1048576 in the max_read text of start(); change both together, along with the
// conn->max_read that the benchmarks' init handlers set.
constexpr unsigned kMaxTransfer = 1 << 20;
// Windows codes of the refusals.
constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;

// Opening the device, not just looking for its node, also catches missing permission or an absent
// driver. The descriptor serves only as a probe and is closed at once.
bool fuseUsable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

BenchDrive::BenchDrive() {
    OnMount = [](KitFileSystem*) {};
    OnUnmount = [](KitFileSystem*) {};
    OnGetVolumeSize = [](KitFileSystem*, std::uint64_t& total, std::uint64_t& free) {
        total = free = std::uint64_t{1} << 30;
    };
    OnGetVolumeLabel = [](KitFileSystem*, wchar_t*) {};
    OnSetVolumeLabel = [](KitFileSystem*, const std::wstring&) {};
    OnGetVolumeId = [](KitFileSystem*, std::uint32_t& id) { id = 1; };
    OnCreateFile = [](KitFileSystem*, const std::wstring&, std::uint32_t, std::uint32_t, std::uint32_t,
                      KitHandle&) { throw fskit::ECBFSError(kAccessDenied); };
    // Only the root opens, and the handle is left as it came; "/data", for example, raises code 2
    // unless a derived class rebinds this event.
    OnOpenFile = [](KitFileSystem*, const std::wstring& name, std::uint32_t, std::uint32_t, KitHandle&) {
        if (name != L"/") throw fskit::ECBFSError(kFileNotFound);
    };
    OnCloseFile = [](KitFileSystem*, KitFileObject&, KitHandle) {};
    OnGetFileInfo = [](KitFileSystem*, const std::wstring&, bool& exists, FileTime&, FileTime&, FileTime&,
                       std::uint64_t&, std::uint64_t&, std::uint64_t&, std::uint32_t&, std::uint32_t&,
                       std::uint32_t&, FileTime&) { exists = false; };
    OnEnumerateDirectory = [](KitFileSystem*, KitFileObject&, KitHandle&, const std::wstring*, std::uint32_t,
                              bool, bool& found, wchar_t*, std::uint32_t&, std::uint32_t&, std::uint32_t&,
                              FileTime&, FileTime&, FileTime&, std::uint64_t&, std::uint64_t&, std::uint64_t&,
                              std::uint32_t&) { found = false; };
    OnCloseEnumeration = [](KitFileSystem*, KitFileObject&, KitHandle) {};
    OnSetAllocationSize = [](KitFileSystem*, KitFileObject&, KitHandle, std::uint64_t) {};
    OnSetEndOfFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::uint64_t) {};
    OnSetFileAttributes = [](KitFileSystem*, KitFileObject&, KitHandle, const FileTime*, const FileTime*,
                             const FileTime*, std::uint32_t) {};
    OnCanFileBeDeleted = [](KitFileSystem*, KitFileObject&, bool& allowed) { allowed = false; };
    OnDeleteFile = [](KitFileSystem*, KitFileObject&) {};
    OnRenameOrMoveFile = [](KitFileSystem*, KitFileObject&, const std::wstring&) {
        throw fskit::ECBFSError(kAccessDenied);
    };
    // Leaves the byte count as the caller set it and does not touch the buffer.
    OnReadFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::int64_t, void*, std::uint32_t,
                    std::uint32_t&) {};
    OnWriteFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::int64_t, const void*, std::uint32_t,
                     std::uint32_t&) { throw fskit::ECBFSError(kAccessDenied); };
}

BenchDrive::~BenchDrive() {
    // No storage exists if mounting was skipped before createStorage, so there may be nothing to
    // delete.
    if (storageExists()) deleteStorage(true);
}

// `userdata` must outlive this object, since requests can reach the handlers until the destructor
// has joined the loop.
bool BareFuseMount::start(const std::filesystem::path& folder, const fuse_lowlevel_ops& ops, void* userdata) {
    folder_ = folder;
    const char* arguments[] = {"bare", "-o", "max_read=1048576", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    session_ = fuse_session_new(&args, &ops, sizeof ops, userdata);
    // The argument array lives on the stack; FUSE_ARGS_INIT marks it as not allocated, so this
    // frees only a copy libfuse may have put in its place.
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return false;
    const fskit::FuseMountOptions options{"bare", false, kMaxTransfer};
    const fskit::FuseMountResult mounted = fskit::mountFuse(folder, options);
    // libfuse takes a mount point of the form /dev/fd/N as an already mounted descriptor, so
    // descriptor 7 becomes "/dev/fd/7" and libfuse does no mounting itself.
    if (mounted.fd < 0 ||
        fuse_session_mount(session_, ("/dev/fd/" + std::to_string(mounted.fd)).c_str()) != 0) {
        std::fprintf(stderr, "bare mount failed: %s\n", mounted.message.c_str());
        fuse_session_destroy(session_);
        session_ = nullptr;
        return false;
    }
    // The loop blocks until the session ends, hence its own thread. session_ is set before the
    // thread starts and stays unchanged until the join.
    thread_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 2);
        // Allowing two idle threads keeps both workers alive between requests instead of ending
        // and recreating one.
        fuse_loop_cfg_set_idle_threads(config, 2);
        fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

BareFuseMount::~BareFuseMount() {
    // The thread is joinable only after a successful start; otherwise no session is left to
    // release.
    if (!thread_.joinable()) return;
    std::string message;
    fskit::unmountFuse(folder_, true, message);  // the loop ends with the connection
    // The join must come before the destroy, because the workers use the session until the loop
    // returns.
    thread_.join();
    fuse_session_destroy(session_);
}

bool mountKitAndBare(fskit::KitFileSystem& kit, const std::filesystem::path& kitFolder, BareFuseMount& bare,
                     const std::filesystem::path& bareFolder, const fuse_lowlevel_ops& ops, void* userdata) {
    if (!fuseUsable()) {
        std::printf("FUSE benchmarks skipped: /dev/fuse cannot be opened here\n");
        return false;
    }
    try {
        kit.setWorkerThreadCount(2);
        kit.createStorage();
        kit.addMountingPoint(kitFolder, 0x20000);
        kit.mountMedia(600000);
    } catch (const std::exception& error) {
        // Storage created before the exception stays with `kit`; a BenchDrive deletes it in its
        // destructor.
        std::printf("FUSE benchmarks skipped: %s\n", error.what());
        return false;
    }
    // If this fails, the kit remains mounted until its owner takes it down.
    return bare.start(bareFolder, ops, userdata);
}

}  // namespace nimbora::bench
