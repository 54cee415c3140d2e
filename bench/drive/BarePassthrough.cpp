// Serves a mounted folder by repeating file requests as system calls on a backing folder. start()
// hands libfuse a table of handlers and the address of backing_, then runs the request loop on a
// thread of its own. Open and create keep a real descriptor in fi->fh, which read, write, fsync
// and release then use; the other handlers mostly work by path. The destructor ends the loop and
// joins the thread before it frees the session.
#define FUSE_USE_VERSION 314
#include "bench/drive/BarePassthrough.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace nimbora::bench {
namespace {

// private_data is the &backing_ that start() gave to fuse_new(). `path` begins with a slash, so
// the strings are joined: "/tmp/b" and "/dir/f" give "/tmp/b/dir/f", where the path operator /
// would drop the backing folder.
std::string backed(const char* path) {
    const auto* self = static_cast<const std::filesystem::path*>(fuse_get_context()->private_data);
    return self->string() + path;
}

// libfuse expects a negated errno: a call that failed with ENOENT (2) returns -2.
int result(int value) {
    return value < 0 ? -errno : 0;
}

fuse_operations passthroughOperations() {
    fuse_operations ops{};
    ops.getattr = [](const char* path, struct stat* out, fuse_file_info*) {
        return result(::lstat(backed(path).c_str(), out));
    };
    ops.mkdir = [](const char* path, mode_t mode) { return result(::mkdir(backed(path).c_str(), mode)); };
    ops.unlink = [](const char* path) { return result(::unlink(backed(path).c_str())); };
    ops.rmdir = [](const char* path) { return result(::rmdir(backed(path).c_str())); };
    ops.rename = [](const char* from, const char* to, unsigned int) {
        return result(::rename(backed(from).c_str(), backed(to).c_str()));
    };
    ops.chmod = [](const char* path, mode_t mode, fuse_file_info*) {
        return result(::chmod(backed(path).c_str(), mode));
    };
    ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
        // `fi` is null when the file is truncated by path, without an open descriptor.
        return result(fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size)
                                    : ::truncate(backed(path).c_str(), size));
    };
    ops.utimens = [](const char* path, const timespec times[2], fuse_file_info*) {
        return result(::utimensat(AT_FDCWD, backed(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
    ops.open = [](const char* path, fuse_file_info* fi) {
        const int fd = ::open(backed(path).c_str(), fi->flags);
        if (fd < 0) return -errno;
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    };
    ops.create = [](const char* path, mode_t mode, fuse_file_info* fi) {
        const int fd = ::open(backed(path).c_str(), fi->flags, mode);
        if (fd < 0) return -errno;
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    };
    ops.read = [](const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
        const ssize_t done = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
        return done < 0 ? -errno : static_cast<int>(done);
    };
    ops.write = [](const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
        const ssize_t done = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
        return done < 0 ? -errno : static_cast<int>(done);
    };
    ops.release = [](const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); };
    ops.fsync = [](const char*, int, fuse_file_info* fi) {
        return result(::fsync(static_cast<int>(fi->fh)));
    };
    ops.statfs = [](const char* path, struct statvfs* out) {
        return result(::statvfs(backed(path).c_str(), out));
    };
    ops.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
        DIR* dir = ::opendir(backed(path).c_str());
        if (dir == nullptr) return -errno;
        while (const dirent* entry = ::readdir(dir)) {
            struct stat attributes {};
            attributes.st_ino = entry->d_ino;
            // d_type is the file type of st_mode shifted down by 12 bits: DT_DIR, 4, becomes
            // 0040000, S_IFDIR.
            attributes.st_mode = static_cast<mode_t>(entry->d_type) << 12;
            // Offset 0 makes libfuse collect the whole listing in this one call, so the handler
            // can ignore the offset it receives.
            if (fill(buffer, entry->d_name, &attributes, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
        }
        ::closedir(dir);
        return 0;
    };
    return ops;
}

}  // namespace

bool BarePassthrough::start(const std::filesystem::path& backing, const std::filesystem::path& mountPoint) {
    backing_ = backing;
    const char* arguments[] = {"bare-passthrough"};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(arguments));
    const fuse_operations ops = passthroughOperations();
    // libfuse copies the handler table, so `ops` may be local, but it keeps the pointer to
    // backing_, which must stay valid until fuse_destroy().
    fuse_ = fuse_new(&args, &ops, sizeof ops, &backing_);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr || fuse_mount(fuse_, mountPoint.c_str()) != 0) {
        std::fprintf(stderr, "the bare passthrough cannot be mounted at %s\n", mountPoint.c_str());
        if (fuse_ != nullptr) fuse_destroy(fuse_);
        // Null makes the destructor return early after a failed start.
        fuse_ = nullptr;
        return false;
    }
    thread_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 2);
        fuse_loop_cfg_set_idle_threads(config, 2);
        fuse_loop_mt(fuse_, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

BarePassthrough::~BarePassthrough() {
    if (fuse_ == nullptr) return;
    // The unmount wakes workers that wait for a request, so the loop ends and join() returns. The
    // session goes last because the thread uses it until then.
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    if (thread_.joinable()) thread_.join();
    fuse_destroy(fuse_);
}

}  // namespace nimbora::bench
