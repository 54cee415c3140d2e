// The drive's open and read handlers called directly, without a mount and without read-ahead
// workers, so that the prefetch queue can be inspected and the service's hooks meet only the
// handlers' own requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/drive/DriveErrors.h"
#include "core/drive/DriveReadAhead.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/PrefetchWork.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

using test::driveTestService;

constexpr std::uint32_t kReadRights = fskit::kGenericRead;

// The Windows code `call` raised as fskit::ECBFSError, 0 when it returned.
int raisedCode(const std::function<void()>& call) {
    // A code of 0 stands for success in every table below. An exception of another type is not
    // caught here, so it leaves this helper and fails the calling test.
    try {
        call();
    } catch (const fskit::ECBFSError& error) {
        return error.code();
    }
    return 0;
}

// Lines starting with `word` + ":" the service received so far, over all connections.
std::size_t receivedCount(const std::string& word) {
    std::size_t count = 0;
    // The match is tied to the start of the line, so "GET" counts "GET:..." and skips a line that
    // merely contains it. The count covers everything received so far, so a test takes it before
    // and after a step and compares the difference.
    for (const std::string& line : driveTestService().receivedLines())
        count += line.rfind(word + ":", 0) == 0;
    return count;
}

// Empties the shared prefetch queue and returns the items in the order the queue hands them out,
// which is what lets expectQueued check priorities. It also leaves the queue empty for the next
// case or test.
std::vector<std::shared_ptr<PrefetchWork>> takePrefetchQueue() {
    std::vector<std::shared_ptr<PrefetchWork>> items;
    const auto queue = BlockPrefetch_ThreadGroup::queue();
    while (queue->size() > 0) {
        std::shared_ptr<PrefetchWork> item;
        if (!queue->pop(item, true)) break;
        items.push_back(std::move(item));
    }
    return items;
}

// One folder built from a local tree, with its drive constructed but never mounted: the tests
// call the handlers as the kit's threads would.
class DirectReadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The service is asked for first, before any folder is built against it. The files must be
        // written before buildFolder, which takes its tree from this directory.
        driveTestService();
        tree_ = new test::TempDir("read-direct-tree");
        home_ = new test::TempDir("read-direct-home");
        test::writeFile(tree_->path() / "notes.txt", std::string(1000, 'n'));
        test::writeFile(tree_->path() / "six.bin", test::sampleContent("six.bin", 3 * 1024 * 1024));
        // The size is 7 bytes short of 40 full blocks: 40 * 524288 - 7 = 20971513 bytes, so the
        // block indexes run from 0 to 39 and the last block is a short one. "six.bin" is 3 MiB,
        // exactly six full blocks, 0 to 5.
        test::writeFile(tree_->path() / "forty.bin", test::sampleContent("forty.bin", 40 * kBlockSize - 7));
        std::filesystem::create_directory(tree_->path() / "Photos");
        folder_ = new std::shared_ptr<VirtualFilesystem>(
            test::buildFolder(tree_->path(), 0, "Direct", (home_->path() / "Direct").string()));
    }
    static void TearDownTestSuite() {
        // The suite gives up its share of the folder before the directories that the folder was
        // built from and mounts in are removed.
        delete folder_;
        delete home_;
        delete tree_;
    }

    void SetUp() override {
        // Each test gets a new drive on the one folder shared by the suite, so handles do not
        // carry over but tree entries do. Tests that change or inspect an entry therefore work on
        // one made by freshCopy.
        drive_ = std::make_unique<WinCBFS>("Direct", (home_->path() / "Direct").string(), *folder_);
        setDriveReadAhead(true);
    }
    void TearDown() override {
        // Handles are closed while the drive still exists. The hooks are cleared before the folder
        // queues are drained, so that no injected failure is still set while they drain, and
        // read-ahead is switched back on for tests that turned it off.
        for (const fskit::KitHandle handle : opened_) drive_->CloseFileEvent(noFile_, handle);
        drive_.reset();
        takePrefetchQueue();
        driveTestService().clearHooks();
        test::drainFolderQueues();
        setDriveReadAhead(true);
    }

    VirtualFilesystem& folder() { return **folder_; }

    // A fresh entry at `path` with the content of the entry at `source`: its block map not loaded,
    // so nothing of earlier tests' reads is left in it.
    VFSEntryPtr freshCopy(const std::string& source, const std::string& path) {
        // With the map cleared and marked as not loaded, the next open has to load the block list
        // again. Deleting and creating happen under one hold of the tree lock, so the path can be
        // reused, as "/fault.bin" is for row after row. The entry returned is the one the handlers
        // then work on, so tests can look into its block map.
        const VFSEntryPtr original = folder().getEntry(source);
        VFSEntryPtr copy = original->copy();
        copy->blockMap.clear();
        copy->blockMapLoaded = false;
        std::lock_guard lock(folder().treeLock());
        folder().deleteEntry(path, false, false);
        return folder().createEntry(path, 0644, copy);
    }

    // Opens `path` for reading; the code raised, the handle in `handle`.
    int open(const std::string& path, fskit::KitHandle& handle) {
        const int code =
            raisedCode([&] { drive_->OpenFileEvent(wide(path), kReadRights, fskit::kShareAll, handle); });
        // A refused open leaves no handle to close, so just the successful ones are kept for
        // TearDown.
        if (code == 0) opened_.push_back(handle);
        return code;
    }

    // Reads `count` bytes at `position`; the code raised, the bytes read in `data`.
    int read(fskit::KitHandle handle, std::int64_t position, std::uint32_t count, std::string& data,
             std::uint32_t preset = 0) {
        data.assign(count, '\0');
        // The handler gets `preset` as the starting count, which shows whether it wrote a count at
        // all: a preset of 77 that comes back as 77 was left alone, while 0 was set by the
        // handler.
        std::uint32_t done = preset;
        const int code =
            raisedCode([&] { drive_->ReadFileEvent(noFile_, handle, position, data.data(), count, done); });
        // The smaller of the two counts keeps `data` within the buffer that was passed. When a
        // successful read leaves the preset of 77 untouched, `data` holds 77 zero bytes that came
        // from this helper and not from the file.
        data.resize(code == 0 ? std::min(done, count) : 0);
        lastCount_ = done;
        return code;
    }

    // Widens byte by byte, which is right for ASCII paths and would garble a multi-byte UTF-8
    // name.
    static std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

    // Needs a loaded block map, so call it after the entry has been opened; before that, at()
    // throws.
    std::string idOf(const VFSEntryPtr& entry, std::uint32_t index) {
        return hexEncode(entry->blockMap.at(index).keypair.blockId);
    }

    inline static test::TempDir* tree_ = nullptr;
    inline static test::TempDir* home_ = nullptr;
    inline static std::shared_ptr<VirtualFilesystem>* folder_ = nullptr;
    std::unique_ptr<WinCBFS> drive_;
    // The same blank file object goes into each read and close; the handle is what tells the
    // handler which open is meant.
    fskit::KitFileObject noFile_{L"", 0};
    std::vector<fskit::KitHandle> opened_;
    std::uint32_t lastCount_ = 0;
};

// Takes the file's blocks out of "cache", so that reads and read-ahead find none of them there.
void uncache(const VFSEntryPtr& entry) {
    // The loop walks the block map, so it does nothing before an open has loaded that map. The
    // block that holds the list itself is named by entry->keypair and stays cached.
    for (const auto& item : entry->blockMap)
        blockCache()->removeBlock(hexEncode(item.second.keypair.blockId));
}

TEST_F(DirectReadTest, CreateAndOpenRefuseForbiddenNamesAndEntriesInTheWay) {
    const std::uint32_t file = fskit::kAttributeNormal;
    const std::uint32_t directory = fskit::kAttributeDirectory;
    struct Row {
        const char* name;
        bool create;
        const wchar_t* path;
        std::uint32_t attributes;
        int code;
    };
    // The rows differ on what is already there: creating a file or directory over "/notes.txt" is
    // refused, while creating the directory "/Photos" again succeeds. The attributes matter for
    // the create rows alone, since the open branch does not pass them.
    const std::vector<Row> rows = {
        {"an existing file created again", true, L"/notes.txt", file, kErrorFileExists},
        {"a directory created over a file", true, L"/notes.txt", directory, kErrorFileExists},
        {"an existing directory created again", true, L"/Photos", directory, 0},
        {"\"?\" in a name", true, L"/Photos/b?.txt", file, kErrorInvalidName},
        {"a control character in a name", false, L"/x\x07y.txt", 0, kErrorInvalidName},
        {"\"*\" in a folder's name", false, L"/a*b/notes.txt", 0, kErrorInvalidName},
        {"\":\" inside a name", true, L"/a:b", file, 0},
        {"a missing file", false, L"/missing.txt", 0, fskit::kErrorFileNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fskit::KitHandle handle = 0;
        const int code = raisedCode([&] {
            if (row.create) {
                drive_->CreateFileEvent(row.path, fskit::kGenericWrite, row.attributes, fskit::kShareAll,
                                        handle);
            } else {
                drive_->OpenFileEvent(row.path, kReadRights, fskit::kShareAll, handle);
            }
        });
        EXPECT_EQ(code, row.code);
        if (code == 0) opened_.push_back(handle);
    }
    // The two refused creates must have left the file as it was, neither turned into a directory
    // nor cut to size 0.
    const VFSEntryPtr notes = folder().getEntry("/notes.txt");
    EXPECT_EQ(notes->type, kFileEntry);
    EXPECT_EQ(notes->size, 1000u);
    const VFSEntryPtr created = folder().getEntry("/a:b");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->type, kFileEntry);
    EXPECT_EQ(created->birthtime, created->ctime);
    EXPECT_EQ(created->mtime, created->ctime);
    // The tree is shared by the whole suite, so the one entry this test added is taken out again.
    // Its handle is still in opened_ and is closed in TearDown.
    std::lock_guard lock(folder().treeLock());
    folder().deleteEntry("/a:b", false, false);
}

TEST_F(DirectReadTest, ReadsStopAtTheEndOfTheFile) {
    fskit::KitHandle handle = 0;
    ASSERT_EQ(open("/notes.txt", handle), 0);
    struct Row {
        const char* name;
        fskit::KitHandle handle;
        std::int64_t position;
        int code;
        std::uint32_t count;  // the count reported; 77 is the preset, left as it was
        std::string bytes;
    };
    // Each row asks for 4096 bytes. At position 999 of 1000 one byte is left, so the count is 1.
    // At exactly 1000 the handler sets the count to 0, but at 1001 it returns without touching it,
    // and the preset of 77 remains. An unknown handle raises nothing and reports 0.
    const std::vector<Row> rows = {
        {"the whole file and more", handle, 0, 0, 1000, std::string(1000, 'n')},
        {"the last byte", handle, 999, 0, 1, "n"},
        {"at the size", handle, 1000, 0, 0, ""},
        {"past the size", handle, 1001, 0, 77, ""},
        {"a negative position", handle, -1, kErrorBadLength, 77, ""},
        {"a handle never given", handle + 1000, 0, 0, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string data;
        EXPECT_EQ(read(row.handle, row.position, 4096, data, 77), row.code);
        EXPECT_EQ(lastCount_, row.count);
        // Where the count stayed at 77 the data is the helper's own zero filling, so there is
        // nothing of the file to compare.
        if (row.code == 0 && row.count != 77) {
            EXPECT_EQ(data, row.bytes);
        }
    }
}

// What the read-ahead of one read queued, smallest priority first: each item's label ("block
// <index>" or "hint <ids>" or "other") must be one of `expected` and come in the order of its
// priority there; ties may come in either order.
void expectQueued(const VFSEntryPtr& entry, const std::map<std::string, std::uint64_t>& expected,
                  std::size_t others = 0) {
    std::map<std::string, std::uint32_t> indexOf;
    for (const auto& [index, record] : entry->blockMap) indexOf[hexEncode(record.keypair.blockId)] = index;
    std::vector<std::string> labels;
    for (const auto& item : takePrefetchQueue()) {
        // An item with a keypair asks for one block, and one with just a text is a hint. An item
        // with neither is a filler that the busy-queue case pushed itself.
        if (!item->keypair && item->text.empty()) {
            labels.push_back("other");
        } else if (item->keypair) {
            const auto found = indexOf.find(hexEncode(item->keypair->blockId));
            labels.push_back(found == indexOf.end() ? "unknown block"
                                                    : "block " + std::to_string(found->second));
        } else {
            labels.push_back("hint " + item->text);
        }
    }
    std::vector<std::string> wanted;
    for (const auto& [label, priority] : expected) wanted.push_back(label);
    wanted.insert(wanted.end(), others, "other");
    std::vector<std::string> got = labels;
    std::sort(wanted.begin(), wanted.end());
    std::sort(got.begin(), got.end());
    // Comparing sorted copies checks for exactly the wanted items, with their number, apart from
    // their order. It must come before the loop below: once the labels are known to match,
    // expected.at() there cannot meet a label it does not hold.
    ASSERT_EQ(got, wanted);
    std::uint64_t last = 0;
    // Priorities must not fall along the queue. With block 2 and a hint both at 1 and block 3 at
    // 2, either of the first two may lead, but block 2 after block 3 fails because 2 is greater
    // than 1.
    for (const std::string& label : labels) {
        const std::uint64_t priority = label == "other" ? 100 : expected.at(label);
        EXPECT_LE(last, priority) << label << " came after an item of priority " << last;
        last = priority;
    }
}

TEST_F(DirectReadTest, ReadAheadQueuesTheNearBlocksAndHintsTheFarOnes) {
    // Hint texts: the ids of blocks `from` to `to`, comma-separated.
    const auto hintOf = [this](const VFSEntryPtr& entry, std::uint32_t from, std::uint32_t to) {
        std::string ids;
        for (std::uint32_t i = from; i <= to; ++i) ids += (i == from ? "" : ",") + idOf(entry, i);
        return "hint " + ids;
    };
    const auto blocks = [](std::uint32_t from, std::uint32_t to, std::uint64_t firstPriority) {
        std::map<std::string, std::uint64_t> items;
        // Priorities rise by one per block: blocks(5, 9, 4) gives block 5 priority 4 and block 9
        // priority 8. In the cases below this makes a block's priority its index minus one,
        // counted from a read that starts in block 0.
        for (std::uint32_t i = from; i <= to; ++i)
            items["block " + std::to_string(i)] = firstPriority + i - from;
        return items;
    };
    fskit::KitHandle handle = 0;
    std::string data;

    {
        SCOPED_TRACE("1 MiB from the start of a file of six blocks, none cached");
        const VFSEntryPtr entry = freshCopy("/six.bin", "/ra-six.bin");
        ASSERT_EQ(open("/ra-six.bin", handle), 0);
        uncache(entry);
        // Counted after the open, so the fetch of the block list is not included. No worker takes
        // items from the queue, so the two requests come from the read, although block 1 is
        // expected in the queue as well.
        const std::size_t gets = receivedCount("GET");
        ASSERT_EQ(read(handle, 0, 1024 * 1024, data), 0);
        EXPECT_EQ(data, test::sampleContent("six.bin", 3 * 1024 * 1024).substr(0, 1024 * 1024));
        EXPECT_EQ(receivedCount("GET") - gets, 2u);  // blocks 0 and 1, fetched by the read itself
        expectQueued(entry, blocks(1, 5, 0));
    }
    {
        SCOPED_TRACE("a file of 40 blocks, the queue idle");
        const VFSEntryPtr entry = freshCopy("/forty.bin", "/ra-idle.bin");
        ASSERT_EQ(open("/ra-idle.bin", handle), 0);
        uncache(entry);
        ASSERT_EQ(read(handle, 0, 4096, data), 0);
        // Five blocks are queued one by one, and blocks 6 to 31 go into a single hint whose
        // priority ties with block 2. Blocks 32 to 39 are not asked for yet.
        auto expected = blocks(1, 5, 0);
        expected[hintOf(entry, 6, 31)] = 1;
        expectQueued(entry, expected);
    }
    {
        SCOPED_TRACE("a file of 40 blocks, the queue holding 40 items");
        const VFSEntryPtr entry = freshCopy("/forty.bin", "/ra-busy.bin");
        ASSERT_EQ(open("/ra-busy.bin", handle), 0);
        uncache(entry);
        // The fillers carry priority 100, so the read's own items come out ahead of them. With 40
        // items waiting, the read queues four blocks where an idle queue gets five, and sends no
        // hint.
        for (int i = 0; i < 40; ++i)
            BlockPrefetch_ThreadGroup::queue()->push(std::make_shared<PrefetchWork>(), 100);
        ASSERT_EQ(read(handle, 0, 4096, data), 0);
        expectQueued(entry, blocks(1, 4, 0), 40);
        std::lock_guard lock(folder().treeLock());
        // Blocks that were passed over must not be marked as prefetched or hinted.
        for (std::uint32_t i = 5; i < 40; ++i) {
            EXPECT_FALSE(entry->blockMap.at(i).prefetched) << i;
            EXPECT_FALSE(entry->blockMap.at(i).hinted) << i;
        }
    }
    {
        SCOPED_TRACE("a file of 40 blocks, blocks 1 to 4 cached");
        const VFSEntryPtr entry = freshCopy("/forty.bin", "/ra-cached.bin");
        ASSERT_EQ(open("/ra-cached.bin", handle), 0);
        uncache(entry);
        // These fetches are made for their side effect of putting blocks 1 to 4 into "cache". The
        // read then marks them prefetched without queueing them, and its five blocks move on to 5
        // to 9. The hint starts later, at 10, but still ends at block 31.
        BlockTransfer transfer;
        for (std::uint32_t i = 1; i <= 4; ++i) {
            std::string block;
            ASSERT_TRUE(transfer.getBlock(entry->blockMap.at(i).keypair, block));
        }
        ASSERT_EQ(read(handle, 0, 4096, data), 0);
        auto expected = blocks(5, 9, 4);
        expected[hintOf(entry, 10, 31)] = 1;
        expectQueued(entry, expected);
        std::lock_guard lock(folder().treeLock());
        for (std::uint32_t i = 1; i <= 4; ++i) {
            EXPECT_TRUE(entry->blockMap.at(i).prefetched) << i;
            EXPECT_FALSE(entry->blockMap.at(i).hinted) << i;
        }
    }
    {
        SCOPED_TRACE("read-ahead turned off");
        setDriveReadAhead(false);
        const VFSEntryPtr entry = freshCopy("/forty.bin", "/ra-off.bin");
        ASSERT_EQ(open("/ra-off.bin", handle), 0);
        ASSERT_EQ(read(handle, 0, 4096, data), 0);
        expectQueued(entry, {});
    }
}

// A block list of one record naming a block whose plaintext is `plaintext`, filed at `path` as a
// file of `size` bytes.
VFSEntryPtr fileWithOneBlock(VirtualFilesystem& folder, const std::string& path, const std::string& plaintext,
                             std::uint64_t size) {
    // Encrypts the bytes and hands the block straight to the service, returning the keypair that
    // names it. It is used twice: for the content, and for a list whose whole plaintext is the
    // content's keypair record.
    const auto put = [](const std::string& bytes) {
        const std::unique_ptr<EncryptedBlock> block =
            encryptBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        driveTestService().putBlock(
            std::string(reinterpret_cast<const char*>(block->ciphertext.get()), block->ciphertextLength));
        return block->keypair;
    };
    const HEHKeypair content = put(plaintext);
    auto entry = std::make_shared<VFSEntry>();
    entry->keypair = put(std::string(reinterpret_cast<const char*>(&content), kKeypairRecordSize));
    // The size is set apart from the real length of the plaintext, so a caller can make the two
    // disagree while the one-record list still fits the size.
    entry->size = size;
    std::lock_guard lock(folder.treeLock());
    folder.deleteEntry(path, false, false);
    return folder.createEntry(path, 0644, entry);
}

TEST_F(DirectReadTest, BlocksAndListsThatCannotBeHadOrDoNotCheckAreReadFaults) {
    setDriveReadAhead(false);
    const std::string six = test::sampleContent("six.bin", 3 * 1024 * 1024);
    struct Row {
        const char* name;
        // Files the entry at "/fault.bin" and injects the fault; given the entry.
        std::function<void(const VFSEntryPtr&)> injectAfterOpen;
        // Runs before the open, so a fault that the open itself must meet is set up here.
        // injectAfterOpen is for faults that the read must meet.
        std::function<VFSEntryPtr()> make;
        int openCode;
        int readCode;
        bool retryReadsRightBytes;
    };
    const auto sixCopy = [this] { return freshCopy("/six.bin", "/fault.bin"); };
    const auto none = [](const VFSEntryPtr&) {};
    const std::vector<Row> rows = {
        {"\"GET:\" fails once",
         [this](const VFSEntryPtr& entry) {
             // A cached copy would answer the read before the hook was met, so the cache is
             // emptied first. The failure is set for one request and has to wait until after the
             // open, whose fetch of the list could use it up.
             uncache(entry);
             driveTestService().hookFail("GET", 1, "error");
         },
         sixCopy, 0, kErrorReadFault, true},
        {"\"GET:\" answered with another block's bytes",
         [this](const VFSEntryPtr& entry) {
             uncache(entry);
             // The reply is a well-formed block of this same file, but not the one asked for, so
             // it has to be caught by checking the content against the block's id. The ASSERT
             // below leaves this lambda alone, not the test.
             const auto other = driveTestService().block(idOf(entry, 1));
             ASSERT_TRUE(other.has_value());
             driveTestService().hookReply("GET", "DATA:" + std::to_string(other->size()) + "\n" + *other);
         },
         sixCopy, 0, kErrorReadFault, true},
        {"a damaged block file in \"cache\"",
         [this](const VFSEntryPtr& entry) {
             // Fetching the block puts its file into "cache", where one byte in the middle is then
             // changed and the length kept. The row expects code 0 and the right bytes: a damaged
             // cached copy must not fail the read or reach the reader.
             std::string block;
             BlockTransfer transfer;
             ASSERT_TRUE(transfer.getBlock(entry->blockMap.at(0).keypair, block));
             const std::filesystem::path file = blockCache()->blockPath(idOf(entry, 0));
             std::string bytes = test::readFile(file);
             ASSERT_GT(bytes.size(), 100u);
             bytes[bytes.size() / 2] ^= 0x5a;
             test::writeFile(file, bytes);
         },
         sixCopy, 0, 0, true},
        {"the block list's fetch fails at open", none,
         [&] {
             const VFSEntryPtr entry = sixCopy();
             // Removes the cached list, so that the open has to ask the service and meets the
             // failure.
             blockCache()->removeBlock(hexEncode(entry->keypair.blockId));
             driveTestService().hookFail("GET", 1, "error");
             return entry;
         },
         kErrorReadFault, 0, false},
        {"a list of 6 records for 7 blocks", none,
         [&] {
             const VFSEntryPtr entry = sixCopy();
             std::lock_guard lock(folder().treeLock());
             // The size grows from 3 MiB to 3670016 bytes, which is seven blocks, while the stored
             // list still has six records. The open must notice the mismatch.
             entry->size += kBlockSize;
             return entry;
         },
         kErrorReadFault, 0, false},
        {"a block of 524289 bytes", none,
         [this] {
             // The entry's size is exactly one block, which agrees with its one-record list, so
             // the open succeeds. The extra byte shows when the block itself is read.
             return fileWithOneBlock(folder(), "/fault.bin", std::string(kBlockSize + 1, 'x'), kBlockSize);
         },
         0, kErrorReadFault, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VFSEntryPtr entry = row.make();
        fskit::KitHandle handle = 0;
        ASSERT_EQ(open("/fault.bin", handle), row.openCode);
        // Drops a failure set by `make` before the next step, so that it cannot spill into the
        // read or the next row.
        driveTestService().clearHooks();
        if (row.openCode != 0) continue;
        {
            // The injection reads the entry's block map, so it runs under the tree lock. The
            // lock's scope ends before the read, whose handler works on the same entry.
            std::lock_guard lock(folder().treeLock());
            row.injectAfterOpen(entry);
        }
        std::string data;
        EXPECT_EQ(read(handle, 0, 4096, data), row.readCode);
        driveTestService().clearHooks();
        if (row.readCode != 0) {
            std::lock_guard lock(folder().treeLock());
            EXPECT_EQ(entry->blockMap.at(0).blockBuffer, nullptr) << "a failed fetch keeps no buffer";
        }
        // The retry uses the same handle with the hooks cleared: a failed fetch must not be
        // remembered by the handle or the entry.
        if (row.retryReadsRightBytes) {
            ASSERT_EQ(read(handle, 0, 4096, data), 0);
            EXPECT_EQ(data, six.substr(0, 4096));
        }
    }
}

TEST_F(DirectReadTest, MovingOffAChangedBlockStoresItFirst) {
    setDriveReadAhead(false);
    const VFSEntryPtr entry = freshCopy("/six.bin", "/changed.bin");
    fskit::KitHandle handle = 0;
    ASSERT_EQ(open("/changed.bin", handle), 0);
    std::string data;
    // This first read brings block 0 into its buffer, which the edit below relies on.
    ASSERT_EQ(read(handle, 0, 16, data), 0);
    HEHKeypair before;
    {
        // What a write through another handle of the file leaves in block 0.
        std::lock_guard lock(folder().treeLock());
        BlockRecord& record = entry->blockMap.at(0);
        std::memcpy(record.blockBuffer.get(), "changed", 7);
        record.dirty = true;
        before = record.keypair;
    }
    // Reading at kBlockSize moves the same handle from block 0 to block 1. That move is what has
    // to store the changed block and release its buffer.
    ASSERT_EQ(read(handle, kBlockSize, 16, data), 0);
    std::lock_guard lock(folder().treeLock());
    const BlockRecord& record = entry->blockMap.at(0);
    EXPECT_FALSE(record.dirty);
    EXPECT_TRUE(record.hinted);
    EXPECT_EQ(record.blockBuffer, nullptr);
    // Changed content is stored as a new block under a new id, and the record must name it, or the
    // change would be lost with the buffer.
    EXPECT_NE(record.keypair.blockId, before.blockId);
    std::string stored;
    BlockTransfer transfer;
    ASSERT_TRUE(transfer.getBlock(record.keypair, stored));
    // Relies on sampleContent giving a shorter length the same leading bytes as the 3 MiB file.
    std::string expected = test::sampleContent("six.bin", kBlockSize);
    expected.replace(0, 7, "changed");
    EXPECT_EQ(stored, expected);
}

TEST_F(DirectReadTest, AReaderKeepsItsLastBlockAtCloseAndAWriterGivesTheBuffersBack) {
    setDriveReadAhead(false);
    const VFSEntryPtr entry = freshCopy("/six.bin", "/closed.bin");
    // The pointer is compared with null and never followed, since the buffer may be released as
    // soon as the lock is let go.
    const auto bufferOfBlock1 = [&] {
        std::lock_guard lock(folder().treeLock());
        return entry->blockMap.at(1).blockBuffer.get();
    };
    std::string data;
    fskit::KitHandle reader = 0;
    // Opened without the fixture's open(), because this test closes its handles itself and
    // TearDown would otherwise close them a second time.
    ASSERT_EQ(
        raisedCode([&] { drive_->OpenFileEvent(L"/closed.bin", kReadRights, fskit::kShareAll, reader); }), 0);
    ASSERT_EQ(read(reader, kBlockSize, 16, data), 0);
    drive_->CloseFileEvent(noFile_, reader);
    EXPECT_NE(bufferOfBlock1(), nullptr) << "a reader's close keeps the block it read last";

    fskit::KitHandle writer = 0;
    ASSERT_EQ(raisedCode([&] {
                  drive_->OpenFileEvent(L"/closed.bin", fskit::kGenericWrite, fskit::kShareAll, writer);
              }),
              0);
    // The writer neither read nor wrote anything. Its close still releases block 1's buffer, which
    // the reader had loaded and left behind.
    drive_->CloseFileEvent(noFile_, writer);
    EXPECT_EQ(bufferOfBlock1(), nullptr) << "a close with the right to write gives clean buffers back";
    // A closed handle behaves like one never given: no error is raised and the preset of 77 is
    // replaced by 0.
    EXPECT_EQ(read(writer, 0, 16, data, 77), 0) << "a closed handle reads nothing";
    EXPECT_EQ(lastCount_, 0u);
}

}  // namespace
}  // namespace nimbora
