// Set-up shared by the mirror tests: a signed-in account on the local service, a local folder and
// a tree with its root entry, and the local times the tests set and read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora::test {

class MirrorFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        tree_.setMountPoint(local_.path().string());
        tree_.setLocalPath(local_.path().string());
        auto root = std::make_shared<VFSEntry>();
        root->type = kDirectoryEntry;
        root->nlink = 2;
        tree_.createEntry("/", kDefaultPermissions, root);
    }

    std::filesystem::path local(const std::string& relative) const { return local_.path() / relative; }

    bool hasRecord(const std::filesystem::path& path) {
        SyncRecord record;
        return readUuidElkEntry(path, tree_.folderUuid(), record);
    }

    TempDir local_{"mirror-local"};
    VirtualFilesystem tree_;
};

inline void setLocalTimes(const std::filesystem::path& path, std::int64_t accessed, std::int64_t modified) {
    const timespec times[2] = {{static_cast<time_t>(accessed), 0}, {static_cast<time_t>(modified), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Waits up to `bound` (a generous liveness bound) for `condition`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline struct stat localStatus(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

}  // namespace nimbora::test
