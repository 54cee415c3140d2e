// A bare libfuse low-level file system, mounted the way the kit mounts its media (same mount
// helper, same options) and served by two worker threads: the limit the kit benchmarks compare with.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif

#include <fuse_lowlevel.h>

#include <filesystem>
#include <thread>

namespace nimbora::bench {

class BareFuseMount {
  public:
    BareFuseMount() = default;
    // Unmounts (lazily: nothing stays open) and ends the session.
    ~BareFuseMount();

    BareFuseMount(const BareFuseMount&) = delete;
    BareFuseMount& operator=(const BareFuseMount&) = delete;

    // Mounts `ops` (with `userdata`) at `folder` with max_read 1 MiB; false, with a message on
    // stderr, when it cannot.
    bool start(const std::filesystem::path& folder, const fuse_lowlevel_ops& ops, void* userdata);

  private:
    std::filesystem::path folder_;
    fuse_session* session_ = nullptr;
    std::thread thread_;
};

}  // namespace nimbora::bench
