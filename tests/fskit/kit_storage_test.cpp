// The kit object's own operations, on the direct media (no kernel needed):
// the mount sequence and its refusals, unmount rules, notices and handler failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fskit/DirectMedia.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/fskit/MemoryDrive.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {
namespace {

using fskit::ECBFSError;
using fskit::KitEventSlots;
using fskit::MediaKind;

// Turns the outcome of an operation into a number to compare: 0 when nothing is thrown, else the
// code carried by the ECBFSError. Other exception types pass through and fail the test, so they
// can't be mistaken for a kit refusal.
int codeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ECBFSError& error) {
        return error.code();
    }
    return 0;
}

// Each test gets a fresh folder and a fresh drive. temp_ is declared before drive_, so the drive
// is destroyed first, while the folder it may still be mounted on exists.
class StorageTest : public ::testing::Test {
  protected:
    // The kind is chosen before the test body runs, hence before any storage or mount exists.
    void SetUp() override { drive_.setMediaKind(MediaKind::Direct); }

    // The pointer is dereferenced unchecked; the tests call this only after mountAt.
    fskit::DirectMedia& media() { return *drive_.directMedia(); }

    TempDir temp_{"nimbora-fskit"};
    MemoryDrive drive_;
};

TEST_F(StorageTest, MountIsRefusedWhileANamedEventHasNoHandler) {
    // Each row pairs the event name expected in the error text with a function that empties that
    // slot. An event without a row is not checked here, so a newly required one needs its own.
    const std::pair<const char*, std::function<void(KitEventSlots&)>> unbind[] = {
        {"OnMount", [](KitEventSlots& s) { s.OnMount = nullptr; }},
        {"OnUnmount", [](KitEventSlots& s) { s.OnUnmount = nullptr; }},
        {"OnGetVolumeSize", [](KitEventSlots& s) { s.OnGetVolumeSize = nullptr; }},
        {"OnGetVolumeLabel", [](KitEventSlots& s) { s.OnGetVolumeLabel = nullptr; }},
        {"OnSetVolumeLabel", [](KitEventSlots& s) { s.OnSetVolumeLabel = nullptr; }},
        {"OnGetVolumeId", [](KitEventSlots& s) { s.OnGetVolumeId = nullptr; }},
        {"OnCreateFile", [](KitEventSlots& s) { s.OnCreateFile = nullptr; }},
        {"OnOpenFile", [](KitEventSlots& s) { s.OnOpenFile = nullptr; }},
        {"OnCloseFile", [](KitEventSlots& s) { s.OnCloseFile = nullptr; }},
        {"OnGetFileInfo", [](KitEventSlots& s) { s.OnGetFileInfo = nullptr; }},
        {"OnEnumerateDirectory", [](KitEventSlots& s) { s.OnEnumerateDirectory = nullptr; }},
        {"OnCloseEnumeration", [](KitEventSlots& s) { s.OnCloseEnumeration = nullptr; }},
        {"OnSetAllocationSize", [](KitEventSlots& s) { s.OnSetAllocationSize = nullptr; }},
        {"OnSetEndOfFile", [](KitEventSlots& s) { s.OnSetEndOfFile = nullptr; }},
        {"OnSetFileAttributes", [](KitEventSlots& s) { s.OnSetFileAttributes = nullptr; }},
        {"OnCanFileBeDeleted", [](KitEventSlots& s) { s.OnCanFileBeDeleted = nullptr; }},
        {"OnDeleteFile", [](KitEventSlots& s) { s.OnDeleteFile = nullptr; }},
        {"OnRenameOrMoveFile", [](KitEventSlots& s) { s.OnRenameOrMoveFile = nullptr; }},
        {"OnReadFile", [](KitEventSlots& s) { s.OnReadFile = nullptr; }},
        {"OnWriteFile", [](KitEventSlots& s) { s.OnWriteFile = nullptr; }},
    };
    // 20 events on both media kinds make 40 attempts. The Fuse passes can run without a kernel
    // mount because the refusal is expected first.
    for (const MediaKind kind : {MediaKind::Fuse, MediaKind::Direct}) {
        for (const auto& [event, clear] : unbind) {
            // A new drive for each pass: with a shared one, slots emptied earlier would stay empty
            // and the error could name the wrong event.
            MemoryDrive drive;
            drive.setMediaKind(kind);
            clear(drive);
            // These two calls stand outside the try block, so they must succeed with the slot
            // empty; only mountMedia may refuse.
            drive.createStorage();
            drive.addMountingPoint(temp_.path(), 0x20000);
            try {
                drive.mountMedia(600000);
                ADD_FAILURE() << "mounted without " << event;
            } catch (const ECBFSError& error) {
                EXPECT_EQ(error.code(), 87);
                // Code 87 is the same for each row, so the name in the message is what shows that
                // the right slot was missed.
                EXPECT_NE(std::string(error.what()).find(event), std::string::npos) << error.what();
            }
            EXPECT_FALSE(drive.mediaMounted());
            // The check has to come before the mount handler is called, or the drive would see a
            // mount that never took place.
            EXPECT_EQ(drive.count("OnMount"), 0u);
        }
    }
}

TEST_F(StorageTest, OptionalEventsMayStayUnbound) {
    drive_.OnIsDirectoryEmpty = nullptr;
    drive_.OnFlushFile = nullptr;
    drive_.OnCleanup = nullptr;
    drive_.addFolder(L"/full");
    drive_.addFile(L"/full/x", "x");
    drive_.addFolder(L"/empty");
    drive_.mountAt(temp_.path().string());
    // Added straight to the drive after mounting, so the media calls below must find a folder the
    // kit was never told about.
    drive_.addFolder(L"/other");
    // Without the emptiness event the kit lists the folder itself.
    EXPECT_EQ(media().rmdir("/full"), ENOTEMPTY);
    // A refused rename must leave both folders in place, because the next line still needs /other.
    EXPECT_EQ(media().rename("/other", "/full"), ENOTEMPTY);
    // An empty folder may be replaced. From here on /empty is the former /other, and that is what
    // the rmdir below removes.
    EXPECT_EQ(media().rename("/other", "/empty"), 0);
    EXPECT_EQ(media().rmdir("/empty"), 0);
    std::uint64_t handle = 0;
    // Opening and closing a file covers the unbound flush and cleanup events; the context count of
    // 0 at the end shows that the close still released what the open made.
    ASSERT_EQ(media().open("/full/x", O_RDWR, 0, handle), 0);
    EXPECT_EQ(media().close(handle), 0);
    EXPECT_EQ(drive_.openContexts(), 0u);
}

TEST_F(StorageTest, OperationsOutOfOrderAreRefused) {
    // The steps of this test build on each other, so their order matters. With no storage yet,
    // these three calls give 21.
    EXPECT_EQ(codeOf([&] { drive_.addMountingPoint(temp_.path(), 0); }), 21);
    EXPECT_EQ(codeOf([&] { drive_.mountMedia(0); }), 21);
    EXPECT_EQ(codeOf([&] { drive_.deleteStorage(false); }), 21);
    drive_.createStorage();
    EXPECT_EQ(codeOf([&] { drive_.createStorage(); }), 183);
    // With a storage but no mounting point the code changes from 21 to 87.
    EXPECT_EQ(codeOf([&] { drive_.mountMedia(0); }), 87);
    // A notice needs mounted media; a storage alone is not enough.
    EXPECT_EQ(codeOf([&] { drive_.notifyDirectoryChange(L"/a", 3, false); }), 21);
    drive_.addMountingPoint(temp_.path(), 0x20000);
    // The same path is refused a second time even though the flags differ.
    EXPECT_EQ(codeOf([&] { drive_.addMountingPoint(temp_.path(), 0); }), 183);
    EXPECT_EQ(codeOf([&] { drive_.setWorkerThreadCount(0); }), 87);
    drive_.mountMedia(0);
    EXPECT_EQ(codeOf([&] { drive_.mountMedia(0); }), 183);
    // The action is checked as well as the state: 4 is refused with 87 on mounted media, while 3
    // and 1 are accepted below.
    EXPECT_EQ(codeOf([&] { drive_.notifyDirectoryChange(L"/a", 4, false); }), 87);
    // Either separator; the root too.
    EXPECT_EQ(codeOf([&] { drive_.notifyDirectoryChange(L"\\dir\\file", 3, false); }), 0);
    EXPECT_EQ(codeOf([&] { drive_.notifyDirectoryChange(L"/", 1, true); }), 0);

    // As the drive's teardown does it: mounting points from the last, then the storage.
    EXPECT_EQ(drive_.mountingPointCount(), 1u);
    // Removing the only mounting point also unmounts: OnUnmount has run once although the test
    // never calls unmountMedia.
    drive_.deleteMountingPoint(0);
    EXPECT_FALSE(drive_.mediaMounted());
    EXPECT_EQ(drive_.count("OnUnmount"), 1u);
    drive_.deleteStorage(false);
    EXPECT_FALSE(drive_.storageExists());
}

TEST_F(StorageTest, PlainUnmountWaitsForOpenFilesForcedUnmountClosesThem) {
    drive_.addFile(L"/f", "data");
    drive_.mountAt(temp_.path().string());
    std::uint64_t handle = 0;
    ASSERT_EQ(media().open("/f", O_RDWR, 0, handle), 0);
    // The refusal with 32 must leave the mount as it was, which the next line checks.
    EXPECT_EQ(codeOf([&] { drive_.unmountMedia(false); }), 32);
    EXPECT_TRUE(drive_.mediaMounted());
    // The test never closes its handle, so the single OnCloseFile and the zero contexts below come
    // from the forced unmount.
    drive_.unmountMedia(true);
    EXPECT_FALSE(drive_.mediaMounted());
    EXPECT_EQ(drive_.count("OnCloseFile"), 1u);
    EXPECT_EQ(drive_.count("OnUnmount"), 1u);
    EXPECT_EQ(drive_.openContexts(), 0u);
    // Unmounting what is not mounted changes nothing.
    drive_.unmountMedia(false);
    EXPECT_EQ(drive_.count("OnUnmount"), 1u);
}

TEST_F(StorageTest, ExceptionsOtherThanTheKitsEndTheRequestWithIo) {
    drive_.addFile(L"/f", "data");
    // Only the read throws, so the mount, the open and the close go through undisturbed.
    drive_.setEventHook([](const std::string& event, const std::wstring&) {
        if (event == "OnReadFile") throw std::runtime_error("broken handler");
    });
    drive_.mountAt(temp_.path().string());
    std::uint64_t handle = 0;
    ASSERT_EQ(media().open("/f", O_RDONLY, 0, handle), 0);
    std::string data;
    // The exception must not reach the caller. It becomes EIO, and the handle stays valid for the
    // close that follows.
    EXPECT_EQ(media().read(handle, 0, 10, data), EIO);
    EXPECT_EQ(media().close(handle), 0);
}

TEST_F(StorageTest, ReadsPastTheEndAndNegativeOffsets) {
    drive_.addFile(L"/f", "0123456789");
    drive_.mountAt(temp_.path().string());
    std::uint64_t handle = 0;
    ASSERT_EQ(media().open("/f", O_RDONLY, 0, handle), 0);
    std::string data;
    // 100 bytes asked for at offset 8 of a 10-byte file give the 2 that are left, and a short read
    // is no error.
    ASSERT_EQ(media().read(handle, 8, 100, data), 0);
    EXPECT_EQ(data, "89");
    // The handler leaves the count alone past the end: the kit's preset 0 stands.
    ASSERT_EQ(media().read(handle, 50, 10, data), 0);
    EXPECT_EQ(data, "");
    EXPECT_EQ(media().read(handle, -1, 10, data), EINVAL);
    EXPECT_EQ(media().close(handle), 0);
    EXPECT_EQ(media().read(handle, 0, 10, data), EBADF);
}

TEST_F(StorageTest, RenameOverWaitsForAQueryOfTheOldNameInFlight) {
    drive_.mountAt(temp_.path().string());
    std::uint64_t handle = 0;
    // /a gets 17 bytes and /b gets 3, so the size reported later tells which file answered.
    ASSERT_EQ(media().open("/a", O_CREAT | O_RDWR, 0644, handle), 0);
    ASSERT_EQ(media().write(handle, 0, "seventeen bytes!!"), 0);
    std::uint64_t other = 0;
    ASSERT_EQ(media().open("/b", O_CREAT | O_RDWR, 0644, other), 0);
    ASSERT_EQ(media().write(other, 0, "new"), 0);
    ASSERT_EQ(media().close(other), 0);

    // The attribute query of the open file holds its name for a while; a rename over that name
    // meanwhile must wait, or the query would answer with the other file.
    std::mutex mutex;
    std::condition_variable changed;
    bool querying = false, renamed = false;  // guarded by mutex
    drive_.setEventHook([&](const std::string& event, const std::wstring& path) {
        if (event != "OnGetFileInfo" || path != L"/a") return;
        std::unique_lock lock(mutex);
        querying = true;
        changed.notify_all();
        // If the rename waits as it must, renamed stays false and this runs its full 500 ms. If
        // the rename slips through, the hook wakes early and the query goes on with /a already
        // naming the 3-byte file.
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return renamed; });
    });
    struct stat status {};
    std::thread query([&] { EXPECT_EQ(media().fstat(handle, status), 0); });
    {
        // The rename may start only once the query is inside its handler; otherwise it could
        // finish first and the test would prove nothing.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return querying; }));
    }
    // Removed so that later queries of /a, such as the second fstat, don't pause as well.
    drive_.setEventHook(nullptr);
    std::thread rename([&] {
        EXPECT_EQ(media().rename("/b", "/a"), 0);
        std::lock_guard lock(mutex);
        renamed = true;
        changed.notify_all();
    });
    // status is written on the query thread, so it is read only after the join.
    query.join();
    rename.join();
    EXPECT_EQ(status.st_size, 17);
    // The open handle stays with its own file: 17 bytes, although /a now names the file with 3.
    ASSERT_EQ(media().fstat(handle, status), 0);
    EXPECT_EQ(status.st_size, 17);
    EXPECT_EQ(media().close(handle), 0);
}

TEST_F(StorageTest, VolumeQueriesThroughTheDirectMedia) {
    drive_.mountAt(temp_.path().string());
    struct statvfs volume {};
    ASSERT_EQ(media().statfs(volume), 0);
    // Blocks are counted in units of f_frsize, so with 512-byte units f_blocks equals the drive's
    // sector count directly.
    EXPECT_EQ(volume.f_frsize, 512u);
    EXPECT_EQ(volume.f_blocks, MemoryDrive::kTotalSectors);
    std::string label;
    ASSERT_EQ(media().volumeLabel(label), 0);
    EXPECT_EQ(label, "Test volume");
    // The label is cut at 33 characters, as the drive's buffer bound does.
    drive_.setLabel(std::wstring(40, L'L'));
    ASSERT_EQ(media().volumeLabel(label), 0);
    EXPECT_EQ(label, std::string(33, 'L'));
    ASSERT_EQ(media().setVolumeLabel("Renamed"), 0);
    EXPECT_EQ(drive_.label(), L"Renamed");
    // A lone 0xFF byte is not valid UTF-8, so the label can't be converted for the drive and is
    // refused.
    EXPECT_EQ(media().setVolumeLabel("\xff"), EINVAL);
    std::uint32_t id = 0;
    ASSERT_EQ(media().volumeId(id), 0);
    EXPECT_EQ(id, MemoryDrive::kVolumeId);
}

}  // namespace
}  // namespace nimbora::test
