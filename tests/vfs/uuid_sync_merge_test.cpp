// The change tracker's merge of another tree's entries and tombstones (mergeFrom), on trees built
// in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/vfs/VirtualFilesystem.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

// Files a file or directory at `path` with `uuid` and `time` as its nimboraTime.
VFSEntryPtr put(VirtualFilesystem& tree, const std::string& path, const std::string& uuid, std::uint64_t time,
                std::int32_t type = kFileEntry) {
    auto entry = std::make_shared<VFSEntry>();
    entry->uuid = uuid;
    entry->type = type;
    entry = tree.createEntry(path, 0644, entry);
    entry->nimboraTime = time;
    return entry;
}

class UuidSyncMergeTest : public ::testing::Test {
  protected:
    UuidSyncMergeTest() { local_.uuidSync().adoptChildren("folder", local_); }
    ~UuidSyncMergeTest() override { test::drainOSUpdateQueue(); }

    // A received tree holding a copy of `path` with `uuid` at `time`, and the tombstones given.
    int merge(const std::string& path, const std::string& uuid, std::uint64_t time,
              const UUIDSyncManager::DeleteList& tombstones = {}) {
        VirtualFilesystem received;
        if (!path.empty()) put(received, path, uuid, time);
        for (const auto& [gone, at] : tombstones) received.uuidSync().recordDeletion(gone, at);
        received.uuidSync().adoptChildren("folder", received);
        return local_.mergeFrom(received);
    }

    VirtualFilesystem local_;
};

TEST_F(UuidSyncMergeTest, ATombstoneRemovesOnlyOlderEntriesAndRefusesOlderVersionsAfterwards) {
    put(local_, "/kept.txt", "u-kept", 5000);
    put(local_, "/older.txt", "u-older", 4000);
    local_.uuidSync().adoptChildren("folder", local_);

    // A deletion as old as the entry keeps it; an earlier entry goes. Both tombstones stay.
    EXPECT_EQ(merge("", "", 0, {{"u-kept", 5000}, {"u-older", 5000}}), 0);
    EXPECT_TRUE(local_.getEntry("/kept.txt"));
    EXPECT_FALSE(local_.getEntry("/older.txt"));
    EXPECT_EQ(local_.uuidSync().copyDeleteList(),
              (UUIDSyncManager::DeleteList{{"u-kept", 5000}, {"u-older", 5000}}));

    // An earlier tombstone does not replace a later one.
    merge("", "", 0, {{"u-older", 100}});
    EXPECT_EQ(local_.uuidSync().copyDeleteList().at("u-older"), 5000u);

    // A version older than the tombstone stays deleted; one exactly as old comes back.
    EXPECT_EQ(merge("/older.txt", "u-older", 4999), 0);
    EXPECT_FALSE(local_.getEntry("/older.txt"));
    EXPECT_EQ(merge("/older.txt", "u-older", 5000), 1);
    ASSERT_TRUE(local_.getEntry("/older.txt"));
    EXPECT_EQ(local_.getEntry("/older.txt")->nimboraTime, 5000u);
}

TEST_F(UuidSyncMergeTest, AParentChainThatLoopsIsFiledInTheRoot) {
    VirtualFilesystem received;
    const VFSEntryPtr x = put(received, "/x", "u-x", 10, kDirectoryEntry);
    const VFSEntryPtr y = put(received, "/y", "u-y", 10, kDirectoryEntry);
    x->parentUUID = "u-y";
    y->parentUUID = "u-x";
    received.uuidSync().adoptChildren("folder", received);
    EXPECT_EQ(local_.mergeFrom(received), 2);
    EXPECT_EQ(local_.getEntry("/x"), x);
    EXPECT_EQ(local_.getEntry("/y"), y);
}

TEST_F(UuidSyncMergeTest, AMovedDirectoryTakesItsSubtreeAndItsNewerChildrenStay) {
    put(local_, "/a", "u-a", 10, kDirectoryEntry);
    put(local_, "/a/b", "u-b", 10, kDirectoryEntry);
    put(local_, "/a/b/deep.txt", "u-deep", 10);
    put(local_, "/a/child.txt", "u-child", 10);
    local_.uuidSync().adoptChildren("folder", local_);

    VirtualFilesystem received;
    put(received, "/z", "u-a", 20, kDirectoryEntry);
    put(received, "/z/b", "u-b", 10, kDirectoryEntry);
    put(received, "/z/b/deep.txt", "u-deep", 10);
    put(received, "/z/child.txt", "u-child", 20)->size = 7;
    received.uuidSync().adoptChildren("folder", received);
    EXPECT_EQ(local_.mergeFrom(received), 2);

    EXPECT_FALSE(local_.getEntry("/a"));
    ASSERT_TRUE(local_.getEntry("/z"));
    EXPECT_TRUE(local_.getEntry("/z/b/deep.txt"));
    ASSERT_TRUE(local_.getEntry("/z/child.txt"));
    EXPECT_EQ(local_.getEntry("/z/child.txt")->size, 7u);
    std::lock_guard lock(local_.treeLock());
    EXPECT_EQ(local_.directories().count(VfsKeyProbe("/a")), 0u);
}

}  // namespace
}  // namespace nimbora
