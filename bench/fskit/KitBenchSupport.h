// What the kit benchmarks share: a kit handler set whose events do the least they may, a bare
// libfuse low-level file system mounted the way the kit mounts its media (the limit the kit is
// measured against: same mount helper, options, worker threads and time-outs), and the mounting
// of both.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>

#include <filesystem>
#include <thread>

#include "platform/fskit/KitFileSystem.h"

namespace nimbora::bench {

// Every one of the twenty named events bound: nothing is there but the root, which lists empty;
// creations, renames and writes are refused. A benchmark rebinds the events it measures.
class BenchDrive : public fskit::KitFileSystem {
  public:
    BenchDrive();
    // Deletes the storage (unmounting first).
    ~BenchDrive() override;
};

class BareFuseMount {
  public:
    BareFuseMount() = default;
    // Unmounts (lazily: nothing stays open) and ends the session.
    ~BareFuseMount();

    BareFuseMount(const BareFuseMount&) = delete;
    BareFuseMount& operator=(const BareFuseMount&) = delete;

    // Mounts `ops` (with `userdata`) at `folder` with max_read 1 MiB and serves it on two threads;
    // false, with a message on stderr, when it cannot.
    bool start(const std::filesystem::path& folder, const fuse_lowlevel_ops& ops, void* userdata);

  private:
    std::filesystem::path folder_;
    fuse_session* session_ = nullptr;
    std::thread thread_;
};

// Mounts `kit` at `kitFolder` (two worker threads) and `ops` at `bareFolder`; false, with the
// reason printed, when FUSE cannot be used here.
bool mountKitAndBare(fskit::KitFileSystem& kit, const std::filesystem::path& kitFolder, BareFuseMount& bare,
                     const std::filesystem::path& bareFolder, const fuse_lowlevel_ops& ops, void* userdata);

}  // namespace nimbora::bench
