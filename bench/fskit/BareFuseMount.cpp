/*
 * Mounts a folder through mountFuse and serves it with a libfuse low-level session on a background
 * thread. The destructor unmounts first, which lets the loop return, then joins the thread, and
 * only then destroys the session the loop was using.
 */
#include "bench/fskit/BareFuseMount.h"

#include <cstdio>
#include <string>

#include "platform/fskit/MountCommands.h"

namespace nimbora::bench {

// 1 << 20 is 1048576, the same figure as max_read in start's arguments; change both together.
constexpr unsigned kMaxTransfer = 1 << 20;

bool BareFuseMount::start(const std::filesystem::path& folder, const fuse_lowlevel_ops& ops, void* userdata) {
    folder_ = folder;
    const char* arguments[] = {"bare", "-o", "max_read=1048576", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    session_ = fuse_session_new(&args, &ops, sizeof ops, userdata);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return false;
    const fskit::FuseMountOptions options{"bare", false, kMaxTransfer};
    const fskit::FuseMountResult mounted = fskit::mountFuse(folder, options);
    // libfuse takes a /dev/fd/N path as an already opened FUSE descriptor and does no mount of its
    // own.
    if (mounted.fd < 0 ||
        fuse_session_mount(session_, ("/dev/fd/" + std::to_string(mounted.fd)).c_str()) != 0) {
        std::fprintf(stderr, "bare mount failed: %s\n", mounted.message.c_str());
        fuse_session_destroy(session_);
        session_ = nullptr;
        return false;
    }
    thread_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 2);
        fuse_loop_cfg_set_idle_threads(config, 2);
        fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

BareFuseMount::~BareFuseMount() {
    // Only a successful start leaves a thread; join without one would throw.
    if (!thread_.joinable()) return;
    std::string message;
    fskit::unmountFuse(folder_, true, message);  // the loop ends with the connection
    thread_.join();
    fuse_session_destroy(session_);
}

}  // namespace nimbora::bench
