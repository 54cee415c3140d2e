#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"

namespace nimbora {
namespace {

// The delete and rename handlers called as the kit calls them, on a tree of entries made here:
// "/a.txt", "/b.txt", "/Photos" holding "a.jpg", and the empty folder "/Empty".
class RenameHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::drainFolderQueues();
        for (const char* path : {"/a.txt", "/b.txt", "/Photos/a.jpg"}) add(path, kFileEntry);
        for (const char* path : {"/Photos", "/Empty"}) add(path, kDirectoryEntry);
        drive_ = std::make_unique<WinCBFS>("Renames", (home_ / "Renames").string(), folder_);
    }
    void TearDown() override {
        drive_.reset();
        test::drainFolderQueues();
    }

    VFSEntryPtr add(const std::string& path, char type) {
        auto entry = std::make_shared<VFSEntry>();
        entry->type = type;
        if (type == kDirectoryEntry) folder_->getDirectoryEntries(path);
        folder_->createEntry(path, 0644, entry);
        entry->ctime = 1000;  // long past: a stamp shows
        return entry;
    }

    // The Windows code the call raised, or 0.
    template <class Call>
    static int codeOf(Call&& call) {
        try {
            call();
        } catch (const fskit::ECBFSError& error) {
            return error.code();
        }
        return 0;
    }
    int remove(const std::wstring& path) {
        fskit::KitFileObject file(path, 0);
        return codeOf([&] { drive_->DeleteFileEvent(file); });
    }
    int rename(const std::wstring& from, const std::wstring& to) {
        fskit::KitFileObject file(from, 0);
        return codeOf([&] { drive_->RenameOrMoveFileEvent(file, to); });
    }

    bool deletionRecorded(const VFSEntryPtr& entry) {
        return folder_->uuidSync().copyDeleteList().count(entry->uuid) != 0;
    }
    bool changeRecorded(const VFSEntryPtr& entry) {
        return folder_->uuidSync().copyPendingUuids().count(entry->uuid) != 0;
    }
    // The file-manager refreshes queued so far, in order, relative to the mount point.
    std::vector<std::string> refreshes() const {
        const std::string mount = folder_->mountPoint();
        std::vector<std::string> paths;
        const auto queue = OSUpdateThread_ThreadGroup::queue();
        while (queue->size() > 0) {
            OSUpdateThread_ThreadGroup::Queue::Item item;
            if (!queue->pop(item, true)) break;
            const std::string path = item->string();
            paths.push_back(path.rfind(mount, 0) == 0 ? path.substr(mount.size()) : "outside: " + path);
        }
        return paths;
    }

    test::TempDir home_{"drive-rename-home"};
    std::shared_ptr<VirtualFilesystem> folder_ = std::make_shared<VirtualFilesystem>();
    std::unique_ptr<WinCBFS> drive_;
};

TEST_F(RenameHandlerTest, RefusalsNameTheirCauseAndChangeNothing) {
    const VFSEntryPtr a = folder_->getEntry("/a.txt");
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");
    struct Case {
        const char* what;
        bool move;
        std::wstring path, to;
        int code;
    };
    const Case cases[] = {
        {"move into a missing folder", true, L"/a.txt", L"/Missing/a.txt", fskit::kErrorFileNotFound},
        {"move of a missing entry", true, L"/none.txt", L"/c.txt", fskit::kErrorFileNotFound},
        {"delete of a folder holding a file", false, L"/Photos", L"", 145},
        {"delete of a missing entry", false, L"/none.txt", L"", fskit::kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.move ? rename(c.path, c.to) : remove(c.path), c.code) << c.what;
    }
    EXPECT_EQ(folder_->getEntry("/a.txt"), a);
    EXPECT_EQ(folder_->getEntry("/Photos/a.jpg"), photo);
    EXPECT_EQ(folder_->getEntry("/Missing/a.txt"), nullptr);
    EXPECT_EQ(a->ctime, 1000);
    EXPECT_TRUE(folder_->uuidSync().copyDeleteList().empty());
    EXPECT_TRUE(refreshes().empty());
}

TEST_F(RenameHandlerTest, AMoveOverAFileReplacesItAndRecordsItsDeletion) {
    const VFSEntryPtr a = folder_->getEntry("/a.txt");
    const VFSEntryPtr b = folder_->getEntry("/b.txt");
    const std::int64_t before = currentTimeMillis(false) / 1000;

    ASSERT_EQ(rename(L"/a.txt", L"/b.txt"), 0);
    EXPECT_EQ(folder_->getEntry("/a.txt"), nullptr);
    EXPECT_EQ(folder_->getEntry("/b.txt"), a);
    EXPECT_EQ(folder_->getDirectoryEntries("/").size(), 3u);  // b.txt, Photos, Empty
    EXPECT_TRUE(deletionRecorded(b));
    EXPECT_FALSE(deletionRecorded(a));
    EXPECT_TRUE(changeRecorded(a));
    EXPECT_GE(a->ctime, before);
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/a.txt", "/b.txt"}));
}

TEST_F(RenameHandlerTest, AMoveIntoAnotherFolderTakesTheEntryAlong) {
    const VFSEntryPtr photos = folder_->getEntry("/Photos");
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");

    ASSERT_EQ(rename(L"/Photos", L"/Empty/Pictures"), 0);
    EXPECT_EQ(folder_->getEntry("/Empty/Pictures"), photos);
    EXPECT_EQ(folder_->getEntry("/Empty/Pictures/a.jpg"), photo);
    EXPECT_EQ(folder_->getEntry("/Photos/a.jpg"), nullptr);
    EXPECT_EQ(photos->name, "Pictures");
    EXPECT_EQ(photos->parentUUID, folder_->getEntry("/Empty")->uuid);
    EXPECT_NE(photos->ctime, 1000);
    EXPECT_EQ(photo->ctime, 1000);  // what lies below is not changed by the move
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/Photos", "/Empty/Pictures"}));
}

TEST_F(RenameHandlerTest, ACaseOnlyRenameKeepsTheEntryAndRecordsNoDeletion) {
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");
    const std::uint64_t fileId = photo->fileId();

    ASSERT_EQ(rename(L"/Photos/a.jpg", L"/Photos/A.jpg"), 0);
    const VFSNameMap names = folder_->getDirectoryEntries("/Photos");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->second, photo);
    EXPECT_EQ(photo->name, "A.jpg");
    EXPECT_EQ(photo->fileId(), fileId);
    EXPECT_TRUE(changeRecorded(photo));
    EXPECT_TRUE(folder_->uuidSync().copyDeleteList().empty());
    EXPECT_NE(photo->ctime, 1000);
}

TEST_F(RenameHandlerTest, DeletesRecordTheRemovalAndRefreshThePlace) {
    const VFSEntryPtr b = folder_->getEntry("/b.txt");
    const VFSEntryPtr empty = folder_->getEntry("/Empty");
    bool allowed = false;
    fskit::KitFileObject file(L"/b.txt", 0);
    drive_->CanFileBeDeletedEvent(file, allowed);
    EXPECT_TRUE(allowed);

    EXPECT_EQ(remove(L"/b.txt"), 0);
    EXPECT_EQ(remove(L"/Empty"), 0);
    EXPECT_EQ(folder_->getEntry("/b.txt"), nullptr);
    EXPECT_EQ(folder_->getEntry("/Empty"), nullptr);
    EXPECT_TRUE(deletionRecorded(b));
    EXPECT_TRUE(deletionRecorded(empty));
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/b.txt", "/Empty"}));
}

// A file that lost its name (the kit's detached file object) is never looked up by its empty name:
// nothing at "/" or elsewhere goes.
TEST_F(RenameHandlerTest, ADetachedFileIsNotLookedUpByName) {
    fskit::KitFileObject detached(L"", 7);
    EXPECT_EQ(codeOf([&] { drive_->DeleteFileEvent(detached); }), 0);
    EXPECT_EQ(codeOf([&] { drive_->RenameOrMoveFileEvent(detached, L"/c.txt"); }), 0);
    EXPECT_EQ(folder_->getDirectoryEntries("/").size(), 4u);
    EXPECT_EQ(folder_->getEntry("/c.txt"), nullptr);
    EXPECT_TRUE(refreshes().empty());
}

}  // namespace
}  // namespace nimbora
