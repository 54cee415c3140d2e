// The fixture of the drive's tests on real mounts: skipped where FUSE cannot be used here, a home
// folder for mount points, a small local tree to build folders from, and the record's state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora::test {

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = fuseUnavailableReason())
            GTEST_SKIP() << "FUSE cannot be used here: " << *reason;
        driveTestService();
        ASSERT_TRUE(startTransferWorkers());
        writeFile(tree_ / "notes.txt", std::string(1000, 'n'));
        writeFile(tree_ / "Photos" / "beach.jpg", std::string(600 * 1024, 'b'));
    }

    // A folder of the small tree, or of nothing with `empty`.
    std::shared_ptr<VirtualFilesystem> folder(const std::string& description, std::int32_t type = 0,
                                              bool empty = false) {
        return buildFolder(empty ? empty_.path() : tree_.path(), type, description,
                           (home_ / description).string());
    }

    static FileSystemState stateOf(VirtualFilesystem& folder) {
        FilesystemInfo record;
        SafeSingleton<ConfigStore>::instance()->getFilesystem(folder.folderUuid(), record);
        return record.state;
    }

    TempDir home_{"drive-home"};
    TempDir tree_{"drive-tree"};
    TempDir empty_{"drive-empty"};
};

}  // namespace nimbora::test
