// Writing, resizing and committing through the drive's handlers, called as the kit calls them
// on open files the test files itself; what the handlers stored is read back from the block
// stores and the service, and compared with a local file given the same requests.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/FolderLogs.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/drive/SampleTree.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

constexpr std::uint64_t kBlock = kBlockSize;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The content a file's block list names, each block read back as a reader sees it: zeros past a
// short block, up to the entry's size.
std::string storedContent(const VFSEntry& entry) {
    BlockTransfer transfer;
    std::string list;
    if (entry.size == 0) return {};
    if (!transfer.getBlock(entry.keypair, list)) return "<no block list>";
    std::string content;
    for (std::size_t at = 0; at + kKeypairRecordSize <= list.size(); at += kKeypairRecordSize) {
        HEHKeypair keypair;
        std::memcpy(&keypair, list.data() + at, kKeypairRecordSize);
        std::string block;
        if (!transfer.getBlock(keypair, block)) return "<missing block>";
        block.resize(kBlock, '\0');
        content += block;
    }
    content.resize(entry.size, '\0');
    return content;
}

std::uint64_t writeBlockCalls() {
    return test::counterValue("AlreadyCloudifiedCount") + test::counterValue("NetworkUploadCount") +
           test::counterValue("CloudWriterUploadCount");
}

class DriveWriteTest : public test::DriveTest {
  protected:
    void SetUp() override {
        test::DriveTest::SetUp();
        if (IsSkipped()) return;
        for (const auto& [name, size] : initialSizes_) test::writeFile(tree_ / name, content(name, size));
        tree = folder("Writes");
        drive = std::make_unique<WinCBFS>("Writes", (home_ / "Writes").string(), tree);
    }

    void TearDown() override {
        if (!IsSkipped()) test::driveTestService().clearHooks();
        drive.reset();
    }

    static std::string content(const std::string& name, std::uint64_t size) {
        return test::sampleContent("/" + name, size);
    }

    // An open file of `path` as the drive's open makes it, filed under a new handle.
    fskit::KitHandle open(const std::string& path) {
        auto context = std::make_shared<VFSEntryContext>();
        context->entry = tree->getEntry(path);
        EXPECT_TRUE(context->entry) << path;
        if (!context->entry) return 0;
        std::lock_guard lock(tree->treeLock());
        EXPECT_TRUE(context->entry->loadBlockList(context->blockTransfer));
        context->writeAccess = true;
        const fskit::KitHandle handle = tree->addOpenContext(std::move(context));
        paths_[handle] = std::wstring(path.begin(), path.end());
        return handle;
    }

    // The kit's object of an open file: its handle and the path it was opened by.
    fskit::KitFileObject fileOf(fskit::KitHandle handle) {
        const auto found = paths_.find(handle);
        return fskit::KitFileObject(found == paths_.end() ? std::wstring() : found->second, handle);
    }

    std::uint32_t write(fskit::KitHandle handle, std::uint64_t at, const std::string& data) {
        fskit::KitFileObject file = fileOf(handle);
        std::uint32_t written = 0;
        drive->WriteFileEvent(file, handle, static_cast<std::int64_t>(at), data.data(),
                              static_cast<std::uint32_t>(data.size()), written);
        return written;
    }

    // The errno-like outcome of a flush: 0, or the Windows code it raised.
    int flush(fskit::KitHandle handle) {
        fskit::KitFileObject file = fileOf(handle);
        try {
            drive->FlushFileEvent(&file);
        } catch (const fskit::ECBFSError& error) {
            return error.code();
        }
        return 0;
    }

    int setEnd(fskit::KitHandle handle, std::uint64_t size, bool allocation = false) {
        fskit::KitFileObject file = fileOf(handle);
        try {
            if (allocation) {
                drive->SetAllocationSizeEvent(file, handle, size);
            } else {
                drive->SetEndOfFileEvent(file, handle, size);
            }
        } catch (const fskit::ECBFSError& error) {
            return error.code();
        }
        return 0;
    }

    // A local copy of the file's first content, for the same requests.
    std::filesystem::path localCopy(const std::string& name) {
        const std::filesystem::path path = local_ / name;
        test::writeFile(path, content(name, initialSizes_.at(name)));
        return path;
    }

    const std::map<std::string, std::uint64_t> initialSizes_ = {
        {"empty.bin", 0}, {"small.bin", 1000}, {"one.bin", kMiB}, {"three.bin", 3 * kMiB}};
    test::TempDir local_{"drive-write-local"};
    std::shared_ptr<VirtualFilesystem> tree;
    std::unique_ptr<WinCBFS> drive;
    std::map<fskit::KitHandle, std::wstring> paths_;
};

TEST_F(DriveWriteTest, WritesAndSizeChangesStoreWhatALocalFileHolds) {
    struct Case {
        const char* what;
        const char* file;
        // The request, on the drive's open file and on the local descriptor.
        std::function<void(fskit::KitHandle)> onDrive;
        std::function<void(int)> onLocal;
        std::vector<std::uint32_t> lengths;  // the records' lengths afterwards
        std::vector<bool> dirtyBeforeFlush;  // the records' dirty marks before the flush, when given
    };
    const std::string ten(10, 'x');
    const std::string across = test::sampleContent("/across", 100000);
    const std::vector<Case> cases = {
        {"10 bytes at 1000000 of an empty file",
         "empty.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(write(h, 1000000, ten), 10u); },
         [&](int fd) { ASSERT_EQ(::pwrite(fd, ten.data(), ten.size(), 1000000), 10); },
         {524288, 475722},
         {false, true}},
        {"a write across two blocks",
         "one.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(write(h, 500000, across), 100000u); },
         [&](int fd) { ASSERT_EQ(::pwrite(fd, across.data(), across.size(), 500000), 100000); },
         {524288, 524288},
         {false, true}},
        {"truncate to 0",
         "one.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(setEnd(h, 0), 0); },
         [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); },
         {},
         {}},
        {"1 MiB to 600000",
         "one.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(setEnd(h, 600000), 0); },
         [](int fd) { ASSERT_EQ(::ftruncate(fd, 600000), 0); },
         {0, 75712},
         {}},
        {"3 MiB to 1 MiB",
         "three.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(setEnd(h, kMiB), 0); },
         [](int fd) { ASSERT_EQ(::ftruncate(fd, kMiB), 0); },
         {0, 524288},
         {}},
        {"grow 1000 bytes to 1 MiB",
         "small.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(setEnd(h, kMiB), 0); },
         [](int fd) { ASSERT_EQ(::ftruncate(fd, kMiB), 0); },
         {0, 524288},
         {}},
        {"allocate 4 MiB",
         "small.bin",
         [&](fskit::KitHandle h) { EXPECT_EQ(setEnd(h, 4 * kMiB, true), 0); },
         [](int fd) { ASSERT_EQ(::posix_fallocate(fd, 0, 4 * kMiB), 0); },
         {0, 524288, 524288, 524288, 524288, 524288, 524288, 524288},
         {}},
    };
    std::map<std::string, VFSEntryPtr> originals;
    for (const auto& [name, size] : initialSizes_) originals[name] = tree->getEntry("/" + name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the file's first content.
        const std::string path = "/" + std::string(c.file);
        const VFSEntryPtr fresh = originals.at(c.file)->copy();
        fresh->blockMap.clear();
        fresh->blockMapLoaded = false;
        {
            std::lock_guard lock(tree->treeLock());
            tree->directories()[VfsKey("/")][VfsKey(c.file)] = fresh;
            tree->markEntryChanged(fresh, "test");
            fresh->ctime = 1;
        }
        const std::filesystem::path local = localCopy(c.file);
        const int fd = ::open(local.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        c.onLocal(fd);
        ::close(fd);

        const fskit::KitHandle handle = open(path);
        c.onDrive(handle);
        EXPECT_GT(fresh->ctime, 1);
        if (!c.dirtyBeforeFlush.empty()) {
            // A block the writer left is stored by the drive's workers meanwhile.
            EXPECT_TRUE(test::waitUntil([&] {
                std::lock_guard lock(tree->treeLock());
                for (std::uint32_t i = 0; i < c.dirtyBeforeFlush.size(); ++i) {
                    if (fresh->blockMap[i].dirty != c.dirtyBeforeFlush[i]) return false;
                }
                return true;
            }));
            std::lock_guard lock(tree->treeLock());
            ASSERT_EQ(fresh->blockMap.size(), c.dirtyBeforeFlush.size());
            for (std::uint32_t i = 0; i < c.dirtyBeforeFlush.size(); ++i) {
                EXPECT_EQ(fresh->blockMap[i].dirty, c.dirtyBeforeFlush[i]) << "block " << i;
                EXPECT_EQ(static_cast<bool>(fresh->blockMap[i].blockBuffer), c.dirtyBeforeFlush[i])
                    << "block " << i;
            }
        }
        EXPECT_EQ(flush(handle), 0);
        tree->removeOpenContext(handle);

        const std::string expected = test::readFile(local);
        std::lock_guard lock(tree->treeLock());
        EXPECT_EQ(fresh->size, expected.size());
        EXPECT_TRUE(storedContent(*fresh) == expected);
        ASSERT_EQ(fresh->blockMap.size(), c.lengths.size());
        for (std::uint32_t i = 0; i < c.lengths.size(); ++i) {
            if (c.lengths[i] != 0) {
                EXPECT_EQ(fresh->blockMap[i].length, c.lengths[i]) << "block " << i;
            }
            EXPECT_FALSE(fresh->blockMap[i].dirty);
        }
        if (c.lengths.empty()) {
            const HEHKeypair none{};
            EXPECT_EQ(std::memcmp(&fresh->keypair, &none, sizeof none), 0);
        }
    }
}

// Sequential writes store each block once, as the writer moves on, and the block list once.
TEST_F(DriveWriteTest, ASequentialWriteStoresEachBlockOnce) {
    const fskit::KitHandle handle = open("/empty.bin");
    const std::string data = test::sampleContent("/sequential", 2 * kMiB);
    const std::uint64_t before = writeBlockCalls();
    for (std::uint64_t at = 0; at < data.size(); at += 128 * 1024) {
        ASSERT_EQ(write(handle, at, data.substr(at, 128 * 1024)), 128u * 1024);
    }
    ASSERT_EQ(flush(handle), 0);
    EXPECT_EQ(writeBlockCalls() - before, 5u);  // four blocks and the list
    tree->removeOpenContext(handle);
    EXPECT_TRUE(storedContent(*tree->getEntry("/empty.bin")) == data);
}

// Blocks the writer leaves are stored by the drive's workers while it goes on; a block written
// again after it was left keeps its last bytes, whichever store finishes first.
TEST_F(DriveWriteTest, BlocksTheWriterLeavesAreStoredByTheWorkersWithTheirLastBytes) {
    const fskit::KitHandle handle = open("/empty.bin");
    std::string data = test::sampleContent("/left", 4 * kBlock);
    const std::uint64_t sealed = drive->sealedBlocks();
    ASSERT_EQ(write(handle, 0, data.substr(0, 2 * kBlock)), 2 * kBlock);
    const std::string again = test::sampleContent("/again", 1000);
    data.replace(100, again.size(), again);
    ASSERT_EQ(write(handle, 100, again), again.size());
    ASSERT_EQ(write(handle, 2 * kBlock, data.substr(2 * kBlock)), 2 * kBlock);
    ASSERT_EQ(flush(handle), 0);
    tree->removeOpenContext(handle);
    EXPECT_GE(drive->sealedBlocks() - sealed, 2u);
    EXPECT_FALSE(drive->holdsUnstoredData());
    EXPECT_TRUE(storedContent(*tree->getEntry("/empty.bin")) == data);
}

// Once the uploader has sent a written file's blocks and taken them out of "cache", a read of the
// file has read-ahead bring the blocks that follow back.
TEST_F(DriveWriteTest, AReadOfAFileWrittenAndUploadedFetchesAhead) {
    const fskit::KitHandle handle = open("/empty.bin");
    const std::string data = test::sampleContent("/uploaded", 6 * kBlock);
    ASSERT_EQ(write(handle, 0, data), data.size());
    ASSERT_EQ(flush(handle), 0);
    std::vector<std::string> ids;
    for (std::uint32_t index = 0; index < 6; ++index)
        ids.push_back(hexEncode(tree->getEntry("/empty.bin")->blockMap.at(index).keypair.blockId));
    ASSERT_TRUE(test::waitUntil([&] {
        return std::none_of(ids.begin(), ids.end(),
                            [](const std::string& id) { return blockCache()->contains(id); });
    })) << "the uploader did not take the blocks out of \"cache\"";

    std::string first(4096, '\0');
    std::uint32_t read = 0;
    fskit::KitFileObject file = fileOf(handle);
    drive->ReadFileEvent(file, handle, 0, first.data(), static_cast<std::uint32_t>(first.size()), read);
    EXPECT_EQ(read, first.size());
    EXPECT_TRUE(first == data.substr(0, first.size()));
    EXPECT_TRUE(test::waitUntil([&] {
        return blockCache()->contains(ids[1]) && blockCache()->contains(ids[4]);
    })) << "the blocks after the one read were not fetched ahead";
    tree->removeOpenContext(handle);
}

// A flush that stored a change returns once it is recorded for the folder log; one of a file only read
// changes nothing, not even the file's time of change.
TEST_F(DriveWriteTest, AFlushWithChangesIsInTheFolderLogAndOneWithoutRecordsNothing) {
    const fskit::KitHandle written = open("/one.bin");
    const fskit::KitHandle truncated = open("/three.bin");
    const fskit::KitHandle readOnly = open("/small.bin");
    const fskit::KitHandle growing = open("/empty.bin");  // written, not flushed
    const std::uint64_t readTime = tree->getEntry("/small.bin")->nimboraTime;
    ASSERT_EQ(write(written, 10, "changed"), 7u);
    ASSERT_EQ(setEnd(truncated, 5), 0);
    ASSERT_EQ(write(growing, 0, test::sampleContent("/growing", kMiB)), kMiB);
    const std::uint64_t recorded = drive->recordedChanges();
    ASSERT_EQ(flush(readOnly), 0);
    EXPECT_EQ(drive->recordedChanges(), recorded);
    EXPECT_EQ(tree->getEntry("/small.bin")->nimboraTime, readTime);
    EXPECT_FALSE(tree->uuidSync().copyPendingUuids().contains(tree->getEntry("/small.bin")->uuid));
    ASSERT_EQ(flush(written), 0);
    ASSERT_EQ(flush(truncated), 0);
    EXPECT_GT(drive->recordedChanges(), recorded);
    for (const fskit::KitHandle handle : {written, truncated, readOnly}) tree->removeOpenContext(handle);

    // The log names each file with a size its block list agrees with; the file still being
    // written keeps its last stored state there.
    auto reloaded = std::make_shared<VirtualFilesystem>();
    ASSERT_TRUE(reloaded->loadLocalManifest(tree->folderUuid()));
    for (const auto& [name, size] : initialSizes_) {
        BlockTransfer transfer;
        EXPECT_TRUE(reloaded->getEntry("/" + name)->loadBlockList(transfer)) << name;
    }
    EXPECT_EQ(reloaded->getEntry("/empty.bin")->size, 0u);
    tree->removeOpenContext(growing);
    for (const char* path : {"/one.bin", "/three.bin"}) {
        SCOPED_TRACE(path);
        const VFSEntryPtr logged = reloaded->getEntry(path);
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->size, tree->getEntry(path)->size);
        EXPECT_TRUE(storedContent(*logged) == storedContent(*tree->getEntry(path)));
    }
    std::string expected = content("one.bin", kMiB);
    expected.replace(10, 7, "changed");
    EXPECT_TRUE(storedContent(*reloaded->getEntry("/one.bin")) == expected);
    EXPECT_EQ(reloaded->getEntry("/three.bin")->size, 5u);
}

// Blocks the block stores and the server refuse fail the flush with nothing recorded; they stay
// in memory, and the next commit, by any open file, stores them.
TEST_F(DriveWriteTest, ARefusedBlockFailsTheFlushAndTheNextCommitStoresIt) {
    const VFSEntryPtr entry = tree->getEntry("/small.bin");
    const HEHKeypair oldList = entry->keypair;
    const std::string data = test::sampleContent("/refused", 1000);
    HEHKeypair keypair;
    encryptBlock(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &keypair);
    const std::filesystem::path blocker =
        outgoingCache()->blockPath(hexEncode(keypair.blockId)).parent_path();
    ASSERT_FALSE(std::filesystem::exists(blocker));
    test::writeFile(blocker, "not a folder");
    test::driveTestService().hookReply("PUT", "UNAUTHORIZED\n", 100);

    const fskit::KitHandle handle = open("/small.bin");
    const std::uint64_t recorded = drive->recordedChanges();
    ASSERT_EQ(write(handle, 0, data), 1000u);
    EXPECT_EQ(flush(handle), 29);
    EXPECT_EQ(std::memcmp(&entry->keypair, &oldList, sizeof oldList), 0);
    EXPECT_EQ(drive->recordedChanges(), recorded);
    EXPECT_TRUE(drive->holdsUnstoredData());
    tree->removeOpenContext(handle);

    test::driveTestService().clearHooks();
    std::filesystem::remove(blocker);
    const fskit::KitHandle next = open("/small.bin");
    EXPECT_EQ(flush(next), 0);
    tree->removeOpenContext(next);
    EXPECT_FALSE(drive->holdsUnstoredData());
    EXPECT_TRUE(storedContent(*entry) == data);
    EXPECT_GT(drive->recordedChanges(), recorded);
}

TEST_F(DriveWriteTest, AShrinkWhoseLastBlockCannotBeFetchedChangesNothing) {
    const VFSEntryPtr entry = tree->getEntry("/one.bin");
    const fskit::KitHandle handle = open("/one.bin");
    const std::string before = storedContent(*entry);
    {
        std::lock_guard lock(tree->treeLock());
        blockCache()->removeBlock(hexEncode(entry->blockMap[1].keypair.blockId));
    }
    test::driveTestService().hookFail("GET", 100);
    EXPECT_EQ(setEnd(handle, 600000), 29);
    test::driveTestService().clearHooks();
    tree->removeOpenContext(handle);
    EXPECT_EQ(entry->size, kMiB);
    EXPECT_EQ(entry->blockMap.size(), 2u);
    EXPECT_TRUE(storedContent(*entry) == before);
}

// A file unlinked, or replaced by a rename, while open for writing takes its writes and commits
// them, but is not recorded again: it would come back in the tree of every computer.
TEST_F(DriveWriteTest, AFileTheTreeNoLongerHoldsCommitsWithoutComingBack) {
    const VFSEntryPtr unlinked = tree->getEntry("/one.bin");
    const VFSEntryPtr replaced = tree->getEntry("/three.bin");
    const fskit::KitHandle first = open("/one.bin");
    const fskit::KitHandle second = open("/three.bin");
    ASSERT_EQ(tree->deleteEntry("/one.bin", false, false), 0);
    ASSERT_EQ(tree->renameEntry("/small.bin", "/three.bin"), 0);
    const std::uint64_t recorded = drive->recordedChanges();
    for (const fskit::KitHandle handle : {first, second}) {
        ASSERT_EQ(write(handle, 0, "still written"), 13u);
        ASSERT_EQ(setEnd(handle, 13), 0);
        EXPECT_EQ(flush(handle), 0);
        tree->removeOpenContext(handle);
    }
    EXPECT_EQ(drive->recordedChanges(), recorded);
    EXPECT_FALSE(tree->getEntry("/one.bin"));
    EXPECT_NE(tree->getEntry("/three.bin"), replaced);
    for (const VFSEntryPtr& entry : {unlinked, replaced}) {
        EXPECT_FALSE(tree->uuidSync().indexes(entry));
        EXPECT_EQ(storedContent(*entry), "still written");
    }
}

// Flushes on the kit's two threads at once: each records its change, and a tree opened from the
// folder log afterwards has the last state of both files.
TEST_F(DriveWriteTest, ConcurrentFlushesEachRecordTheirChange) {
    constexpr int kRounds = 8;
    const std::uint64_t recorded = drive->recordedChanges();
    const auto writer = [&](const std::string& path) {
        const fskit::KitHandle handle = open(path);
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(write(handle, 0, path + " round " + std::to_string(round)),
                      path.size() + 7 + std::to_string(round).size());
            ASSERT_EQ(flush(handle), 0);
        }
        tree->removeOpenContext(handle);
    };
    std::thread other(writer, "/one.bin");
    writer("/three.bin");
    other.join();
    EXPECT_EQ(drive->recordedChanges() - recorded, 2u * kRounds);
    auto reloaded = std::make_shared<VirtualFilesystem>();
    ASSERT_TRUE(reloaded->loadLocalManifest(tree->folderUuid()));
    for (const std::string path : {"/one.bin", "/three.bin"}) {
        const VFSEntryPtr entry = reloaded->getEntry(path);
        ASSERT_TRUE(entry) << path;
        const std::string last = path + " round " + std::to_string(kRounds - 1);
        EXPECT_EQ(storedContent(*entry).substr(0, last.size()), last) << path;
    }
}

// A change that can be written neither to the folder's change journal nor to its log fails the
// flush and the fsync of a directory; once they can be written, the next flush records it.
TEST_F(DriveWriteTest, AChangeThatCannotBeRecordedFailsTheFlushAndTheDirectorySync) {
    const std::optional<FolderLogs> logs = SafeSingleton<ConfigStore>::instance()->accountFolderLogs();
    ASSERT_TRUE(logs);
    // Folders where the journal and the log's current copy belong: neither can be written.
    const std::vector<std::filesystem::path> blockers = {logs->journalPath(tree->folderUuid()),
                                                         logs->currentPath(tree->folderUuid())};
    std::filesystem::remove(blockers[0]);
    std::filesystem::remove(blockers[1]);
    for (const auto& blocker : blockers) test::writeFile(blocker / "in the way", "");
    const fskit::KitHandle handle = open("/small.bin");
    ASSERT_EQ(write(handle, 0, "unrecorded"), 10u);
    EXPECT_EQ(flush(handle), 29);
    const auto syncDirectory = [&] {
        try {
            drive->SyncDirectoryEvent(L"/");
        } catch (const fskit::ECBFSError& error) {
            return error.code();
        }
        return 0;
    };
    EXPECT_EQ(syncDirectory(), 29);

    for (const auto& blocker : blockers) std::filesystem::remove_all(blocker);
    EXPECT_EQ(flush(handle), 0);
    EXPECT_EQ(syncDirectory(), 0);
    tree->removeOpenContext(handle);
    auto reloaded = std::make_shared<VirtualFilesystem>();
    ASSERT_TRUE(reloaded->loadLocalManifest(tree->folderUuid()));
    EXPECT_EQ(storedContent(*reloaded->getEntry("/small.bin")).substr(0, 10), "unrecorded");
}

// A size the drive cannot hold is refused as too large (EFBIG) before anything is allocated,
// and changes nothing.
TEST_F(DriveWriteTest, ASizeTheDriveCannotHoldIsTooLargeAndChangesNothing) {
    const VFSEntryPtr entry = tree->getEntry("/small.bin");
    const std::string before = storedContent(*entry);
    const fskit::KitHandle handle = open("/small.bin");
    fskit::KitFileObject file(L"", handle);
    for (const std::uint64_t size : {std::uint64_t{999999999999999}, (std::uint64_t{1} << 32) * kBlock + 1,
                                     (std::uint64_t{1} << 19) * kBlock + 1}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(setEnd(handle, size), 223);
        EXPECT_EQ(setEnd(handle, size, true), 223);
        std::uint32_t written = 0;
        try {
            drive->WriteFileEvent(file, handle, static_cast<std::int64_t>(size - 1), "x", 1, written);
            ADD_FAILURE() << "the write was taken";
        } catch (const fskit::ECBFSError& error) {
            EXPECT_EQ(error.code(), 223);
        }
        EXPECT_EQ(entry->size, 1000u);
        EXPECT_EQ(entry->blockMap.size(), 1u);
    }
    EXPECT_EQ(flush(handle), 0);
    tree->removeOpenContext(handle);
    EXPECT_TRUE(storedContent(*entry) == before);
    // An unknown handle writes nothing and changes no size.
    EXPECT_EQ(write(handle, 0, "x"), 0u);
    EXPECT_EQ(setEnd(handle, 0), 0);
    EXPECT_EQ(tree->getEntry("/small.bin")->size, 1000u);
}

// A write whose block cannot be fetched fails with the file as it was: no size, record or change
// is left for the commit to store as zeros.
TEST_F(DriveWriteTest, AWriteWhoseBlockCannotBeFetchedChangesNothing) {
    const VFSEntryPtr entry = tree->getEntry("/small.bin");
    const std::string before = storedContent(*entry);
    const fskit::KitHandle handle = open("/small.bin");
    {
        std::lock_guard lock(tree->treeLock());
        blockCache()->removeBlock(hexEncode(entry->blockMap[0].keypair.blockId));
    }
    test::driveTestService().hookFail("GET", 100, "error");
    fskit::KitFileObject file(L"", handle);
    std::uint32_t written = 0;
    const std::string tail(100, 't');
    try {
        drive->WriteFileEvent(file, handle, 1000, tail.data(), 100, written);
        ADD_FAILURE() << "the write was taken";
    } catch (const fskit::ECBFSError& error) {
        EXPECT_EQ(error.code(), 29);
    }
    test::driveTestService().clearHooks();
    EXPECT_EQ(entry->size, 1000u);
    EXPECT_FALSE(entry->listedSize);
    EXPECT_EQ(flush(handle), 0);
    tree->removeOpenContext(handle);
    EXPECT_FALSE(drive->holdsUnstoredData());
    EXPECT_EQ(entry->size, 1000u);
    EXPECT_TRUE(storedContent(*entry) == before);
}

// An allocation the kit decided on for a smaller size than a write has meanwhile given the file
// (fallocate racing an append) keeps the file as the write left it.
TEST_F(DriveWriteTest, AnAllocationBelowTheSizeAWriteReachedKeepsTheFile) {
    const VFSEntryPtr entry = tree->getEntry("/small.bin");
    const fskit::KitHandle handle = open("/small.bin");
    const std::string appended = test::sampleContent("/appended", 7000);
    ASSERT_EQ(write(handle, 1000, appended), 7000u);
    EXPECT_EQ(setEnd(handle, 5000, true), 0);
    EXPECT_EQ(entry->size, 8000u);
    EXPECT_EQ(flush(handle), 0);
    tree->removeOpenContext(handle);
    EXPECT_TRUE(storedContent(*entry) == content("small.bin", 1000) + appended);
}

// A block neither the block stores nor the server take is tried at the server once, without
// pauses (the commit runs under the tree lock): the flush fails at once and the block stays for
// the next commit.
TEST_F(DriveWriteTest, ARefusedBlockIsTriedOnceWithoutWaiting) {
    const std::string data = test::sampleContent("/tried-once", 1000);
    HEHKeypair keypair;
    encryptBlock(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &keypair);
    const std::filesystem::path blocker =
        outgoingCache()->blockPath(hexEncode(keypair.blockId)).parent_path();
    ASSERT_FALSE(std::filesystem::exists(blocker));
    test::writeFile(blocker, "not a folder");
    test::driveTestService().hookFail("PUT", 1000, "error");
    const auto puts = [] {
        std::size_t count = 0;
        for (const std::string& line : test::driveTestService().receivedLines(0, "api"))
            count += line.rfind("PUT:", 0) == 0;
        return count;
    };
    const std::size_t putsBefore = puts();

    const fskit::KitHandle handle = open("/small.bin");
    ASSERT_EQ(write(handle, 0, data), 1000u);
    EXPECT_EQ(flush(handle), 29);
    EXPECT_EQ(puts() - putsBefore, 1u);
    EXPECT_TRUE(drive->holdsUnstoredData());

    test::driveTestService().clearHooks();
    std::filesystem::remove(blocker);
    EXPECT_EQ(flush(handle), 0);
    tree->removeOpenContext(handle);
    EXPECT_TRUE(storedContent(*tree->getEntry("/small.bin")) == data);
}

}  // namespace
}  // namespace nimbora
