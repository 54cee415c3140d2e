// A bare libfuse file system that passes every request to a folder of the local disk: the cost of
// FUSE alone, for the drive's small-file benchmarks. Path-based (libfuse's high-level interface),
// served on two threads as the drive is.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

struct fuse;

namespace nimbora::bench {

class BarePassthrough {
  public:
    BarePassthrough() = default;
    // Unmounts and ends the session.
    ~BarePassthrough();
    BarePassthrough(const BarePassthrough&) = delete;
    BarePassthrough& operator=(const BarePassthrough&) = delete;

    // Presents `backing` at `mountPoint`; false, with a message on stderr, when it cannot.
    bool start(const std::filesystem::path& backing, const std::filesystem::path& mountPoint);

  private:
    std::filesystem::path backing_;
    fuse* fuse_ = nullptr;
    std::thread thread_;
};

}  // namespace nimbora::bench
