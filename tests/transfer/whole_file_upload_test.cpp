/*
 * Uploads whole files through virtualizeFile and resyncFile and checks the requests the service
 * saw, the progress items posted and the content read back. A file is cut into blocks of 524288
 * bytes, asked for in batches of up to eight, and its block list is uploaded last as a block of
 * its own. Most tests run on one thread; those that pause, cancel or change a file start the
 * upload with std::async and steer it through the shared state. They use the posted items or the
 * service's transcript to know how far the upload has come. Items stay on the queue until taken,
 * so a test that uploads again first empties it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/FileStat.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/PathText.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

using test::TranscriptMark;

// Keeps one done queue, one state and one transfer object for a test, so a state set by the test
// thread reaches an upload running on another thread.
class WholeFileUploadTest : public test::TransferTest {
  protected:
    WholeFileUploadTest()
        : doneQueue_(
              std::make_shared<DoneQueueRegistration>(SafeSingleton<GlobalShutdownRegistry>::instance(),
                                                      std::make_shared<VirtualizeFileDoneWorkQueue>())),
          state_(std::make_shared<CloudifyStateRegistration>(
              SafeSingleton<GlobalShutdownRegistry>::instance(),
              std::make_shared<CurrentCloudifyState>(CurrentCloudifyState::Running))) {}

    std::string writeSource(const std::string& name, const std::string& content) {
        const std::filesystem::path path = folder_ / name;
        test::writeFile(path, content);
        return toNarrowString(path);
    }

    std::unique_ptr<VirtualizeResult> virtualize(const std::string& path) {
        return transfer_.virtualizeFile(path, doneQueue_, state_);
    }

    // The items posted so far, in order.
    std::vector<std::shared_ptr<VirtualizeFileData>> posted() { return test::drain(*doneQueue_->get()); }

    // Waits for the next posted item.
    std::shared_ptr<VirtualizeFileData> nextPosted() {
        std::shared_ptr<VirtualizeFileData> item;
        // The pop blocks until an item is there and removes it, so posted() later returns just the
        // items not yet taken here.
        EXPECT_TRUE(doneQueue_->get()->pop(item, true));
        return item;
    }

    CurrentCloudifyState& state() { return *state_->get(); }

    // The file's content read back from the service block by block through its block list.
    std::string download(const VirtualizeResult& result) {
        BlockTransfer reader;
        std::string list;
        EXPECT_TRUE(reader.getBlock(result.contentKeypair, list));
        // The stored list is the plain sequence of keypair records: its length is blockCount times
        // the record size, and nothing precedes or follows them.
        EXPECT_EQ(list, std::string(reinterpret_cast<const char*>(result.blockList.get()),
                                    std::size_t{result.blockCount} * kKeypairRecordSize));
        std::string content;
        for (std::uint32_t i = 0; i < result.blockCount; ++i) {
            HEHKeypair keypair;
            // Record i starts at i times the record size. The index is widened first, so the
            // offset is computed as std::size_t.
            std::memcpy(&keypair, result.blockList.get() + std::size_t{i} * kKeypairRecordSize,
                        kKeypairRecordSize);
            blockCache()->removeBlock(hexEncode(keypair.blockId));  // read what the service holds
            std::string block;
            EXPECT_TRUE(reader.getBlock(keypair, block)) << "block " << i;
            content += block;
        }
        return content;
    }

    test::TempDir folder_{"nimbora-upload"};
    std::shared_ptr<DoneQueueRegistration> doneQueue_;
    std::shared_ptr<CloudifyStateRegistration> state_;
    BlockTransfer transfer_;
};

std::uint64_t byteCountOf(const std::vector<std::shared_ptr<VirtualizeFileData>>& items, std::int32_t kind,
                          std::size_t* count = nullptr) {
    std::uint64_t bytes = 0;
    std::size_t n = 0;
    // Items of other kinds, such as kPaused, are passed over and add neither bytes nor to the
    // count.
    for (const auto& item : items) {
        if (item->kind != kind) continue;
        bytes += item->byteCount;
        ++n;
    }
    if (count != nullptr) *count = n;
    return bytes;
}

TEST_F(WholeFileUploadTest, CutsUploadsAndRecordsFilesOfEverySize) {
    struct Case {
        std::size_t size;
        std::uint32_t blocks;
    };
    // The sizes lie on the edges of a block and of a batch: 524289 needs a second block for one
    // byte, 4194304 is exactly eight blocks and 4194305 starts a second batch with a one-byte
    // block. An empty file has no block at all.
    for (const Case c : {Case{0, 0}, Case{524288, 1}, Case{524289, 2}, Case{4194304, 8}, Case{4194305, 9}}) {
        SCOPED_TRACE(c.size);
        const std::string content = test::randomBytes(c.size, test::testSeed() + c.size);
        const std::string path = writeSource("file-" + std::to_string(c.size), content);
        // An empty file's list is the empty block, which the service may hold from an earlier
        // test. This must be known before the upload stores it.
        const bool listHeld = c.size == 0 && service().block(emptyBlockId()).has_value();

        const TranscriptMark mark(service());
        const std::unique_ptr<VirtualizeResult> result = virtualize(path);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->blockCount, c.blocks);

        const std::vector<std::string> has = mark.commands("HAS");
        // For 9 blocks, (9 + 7) / 8 = 2 batches and one question for the list make 3 HAS lines;
        // for 0 blocks just the list is asked for.
        ASSERT_EQ(has.size(), (c.blocks + 7) / 8 + 1);  // one per read, one for the block list
        for (std::size_t i = 0; i + 1 < has.size(); ++i) {
            // Batches are filled in order: with 9 blocks the first line names 8 ids and the second
            // names 9 - 8 = 1.
            EXPECT_EQ(test::hasLineIdCount(has[i]), std::min<std::size_t>(8, c.blocks - 8 * i));
        }
        EXPECT_EQ(test::hasLineIdCount(has.back()), 1u);
        // Random content is new to the service, so each block is sent; the list is sent too unless
        // it was held already.
        EXPECT_EQ(mark.commands("PUT").size(), c.blocks + (listHeld ? 0 : 1));

        std::size_t progressItems = 0;
        EXPECT_EQ(byteCountOf(posted(), VirtualizeFileData::kBytesDone, &progressItems), c.size);
        // One progress item per block, so an empty file posts none.
        EXPECT_EQ(progressItems, c.blocks);
        EXPECT_GE(result->serverByteTotal, c.size);  // every block is held (random data: no smaller)
        EXPECT_EQ(result->byteTotal, c.size + result->serverByteTotal);

        EXPECT_EQ(download(*result), content);
        if (c.size == 0) {
            EXPECT_EQ(hexEncode(result->contentKeypair.blockId), emptyBlockId());
        }
    }
}

TEST_F(WholeFileUploadTest, AnUnchangedFileCostsOneHasAndNoPut) {
    // Three full blocks and one of 17 bytes: four records, which is the length the memcmp below
    // compares.
    const std::string content = test::randomBytes(3 * 524288 + 17, test::testSeed());
    const std::string path = writeSource("same", content);
    const std::unique_ptr<VirtualizeResult> first = virtualize(path);
    ASSERT_NE(first, nullptr);
    // Takes the first upload's items off the queue, so that the items checked below belong to the
    // second.
    posted();

    const TranscriptMark mark(service());
    const std::unique_ptr<VirtualizeResult> second = virtualize(path);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->contentKeypair.blockId, first->contentKeypair.blockId);
    EXPECT_EQ(std::memcmp(second->blockList.get(), first->blockList.get(), 4 * kKeypairRecordSize), 0);
    // Nothing was sent, so no server bytes are counted, although the result has the same list as
    // before.
    EXPECT_EQ(second->serverByteTotal, 0u);
    const std::vector<std::string> has = mark.commands("HAS");
    ASSERT_EQ(has.size(), 1u);
    // The single question is about the block list. The blocks are not asked for, because the list
    // came from the record of the first upload.
    EXPECT_EQ(has[0], "HAS:" + hexEncode(first->contentKeypair.blockId));
    EXPECT_TRUE(mark.commands("PUT").empty());
    const auto items = posted();
    // The whole file is reported in one item of 1572881 bytes instead of four, one per block.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->kind, VirtualizeFileData::kBytesDone);
    EXPECT_EQ(items[0]->byteCount, content.size());
}

TEST_F(WholeFileUploadTest, ANewModificationTimeReadsAgainButSendsNothing) {
    const std::string content = test::randomBytes(2 * 524288, test::testSeed());
    const std::string path = writeSource("touched", content);
    ASSERT_NE(virtualize(path), nullptr);
    // Any time other than the recorded one will do: the content is the same, but the record in
    // "ccache" no longer fits the file.
    const utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);

    const std::int64_t hits = test::counterValue("BlockCacheHitCount");
    const TranscriptMark mark(service());
    ASSERT_NE(virtualize(path), nullptr);
    // One HAS for the batch of two blocks and one for the list. An unchanged file would have cost
    // one.
    EXPECT_EQ(mark.commands("HAS").size(), 2u);
    EXPECT_TRUE(mark.commands("PUT").empty());
    EXPECT_EQ(test::counterValue("BlockCacheHitCount"), hits + 3);  // two blocks and the list
}

TEST_F(WholeFileUploadTest, PauseWaitsAfterTheCurrentBlockAndResumeGoesOn) {
    const std::string content = test::randomBytes(3 * 524288, test::testSeed());
    const std::string path = writeSource("paused", content);
    // Set before the upload starts: the worker then stops after its first block in each run, with
    // no race between the pause and the upload.
    state().set(CurrentCloudifyState::Paused);
    const TranscriptMark mark(service());
    auto upload = std::async(std::launch::async, [&] { return virtualize(path); });

    EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kBytesDone);
    // This item marks the point where the worker waits, so the PUT count below can be read without
    // a sleep.
    EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kPaused);
    // The worker is waiting: nothing but the first block was sent.
    EXPECT_EQ(mark.commands("PUT").size(), 1u);
    state().set(CurrentCloudifyState::Running);
    EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kResumed);
    const std::unique_ptr<VirtualizeResult> result = upload.get();
    ASSERT_NE(result, nullptr);
    // Three blocks and the block list.
    EXPECT_EQ(mark.commands("PUT").size(), 4u);
    // The first block's item was already taken by nextPosted(), so two blocks remain to be
    // counted.
    EXPECT_EQ(byteCountOf(posted(), VirtualizeFileData::kBytesDone), 2u * 524288);
    EXPECT_EQ(download(*result), content);
}

TEST_F(WholeFileUploadTest, CancelDuringAPutRetryEndsTheUploadPromptly) {
    const std::string content = test::randomBytes(524288, test::testSeed());
    const std::string path = writeSource("cancelled", content);
    // Far more failures than the put has attempts, so no PUT succeeds until the hooks are cleared.
    service().hookFail("PUT", 1000, "error");
    const TranscriptMark mark(service());
    auto upload = std::async(std::launch::async, [&] { return virtualize(path); });
    // The cancel must come after a PUT has gone out, or it would end the upload before any retry
    // began.
    ASSERT_TRUE(test::waitUntil([&] { return !mark.commands("PUT").empty(); }));

    const auto cancelled = std::chrono::steady_clock::now();
    state().set(CurrentCloudifyState::Cancelled);
    // Read after the cancel is set, so a PUT that slipped in just before it is not counted against
    // the upload.
    const std::size_t putsAtCancel = mark.commands("PUT").size();
    EXPECT_EQ(upload.get(), nullptr);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
    std::cout << "upload ended " << took.count() << " ms after the cancel" << std::endl;
    // The put's own five attempts would pause 1 s after each failure without the stop check.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // The cut pause ends the put's retries: at most the attempt in flight follows the cancel.
    EXPECT_LE(mark.commands("PUT").size(), putsAtCancel + 1);
    EXPECT_EQ(mark.commands("HAS").size(), 1u);  // the block list was never asked for

    // Nothing was recorded in "ccache": the next upload reads the file again.
    service().clearHooks();
    // The state is shared by all uploads of the fixture; left at Cancelled, it would end the next
    // one as well.
    state().set(CurrentCloudifyState::Running);
    const TranscriptMark again(service());
    ASSERT_NE(virtualize(path), nullptr);
    // One for the block and one for the list. A record in "ccache" would have left the list's
    // question alone.
    EXPECT_EQ(again.commands("HAS").size(), 2u);
}

TEST_F(WholeFileUploadTest, AFileThatChangesWhileReadIsNotReportedUploaded) {
    for (const bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        // Adding `grow` changes the seed by one, so the two passes use different content and the
        // second finds no blocks of the first.
        const std::string content = test::randomBytes(9 * 524288, test::testSeed() + grow);
        const std::string path = writeSource(grow ? "grows" : "shrinks", content);
        state().set(CurrentCloudifyState::Paused);  // holds the upload after its first block
        auto upload = std::async(std::launch::async, [&] { return virtualize(path); });
        EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kBytesDone);
        EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kPaused);
        if (grow) {
            // The temporary stream is closed at the end of this statement, so the added bytes are
            // in the file before the upload goes on.
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1000, 'x');
        } else {
            // Nine blocks become five, which cuts the file inside its first batch of eight.
            std::filesystem::resize_file(path, 5 * 524288);
        }
        state().set(CurrentCloudifyState::Running);
        EXPECT_EQ(upload.get(), nullptr);
        // Items left by the refused upload would otherwise be the first that nextPosted() returns
        // in the next pass.
        posted();
    }
}

// A rewrite at the same size is told by the open file's times to the nanosecond: a rewrite
// within the same second, even one that puts the modification time back, is refused.
TEST_F(WholeFileUploadTest, AFileRewrittenAtItsSizeWhileReadIsNotReportedUploaded) {
    // kLeft keeps the time the rewrite gives, kSameSecond moves the original time by one
    // nanosecond and kRestored puts it back exactly. In the last case the modification time shows
    // nothing and the status change time, which utimensat cannot set back, is what differs.
    enum class Mtime { kLeft, kSameSecond, kRestored };
    for (const Mtime mtime : {Mtime::kLeft, Mtime::kSameSecond, Mtime::kRestored}) {
        SCOPED_TRACE(static_cast<int>(mtime));
        const std::string content = test::randomBytes(2 * 524288, test::testSeed() + 10);
        const std::string path = writeSource("rewritten-" + std::to_string(static_cast<int>(mtime)), content);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        state().set(CurrentCloudifyState::Paused);  // holds the upload after its first block
        auto upload = std::async(std::launch::async, [&] { return virtualize(path); });
        EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kBytesDone);
        EXPECT_EQ(nextPosted()->kind, VirtualizeFileData::kPaused);

        // File times advance in steps of the kernel's coarse clock (a few ms): the rewrite comes
        // a step later than the first write, so that its times can differ at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string changed = content;
        // One flipped byte changes the content and keeps the size.
        changed[0] = static_cast<char>(~changed[0]);
        // Opening for both reading and writing does not truncate the file, so it never passes
        // through another size, and it stays the same file the upload has open.
        std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << changed;
        timespec times[2] = {before.st_atim, before.st_mtim};
        // The modulo keeps the value in range: 999999999 becomes 0, still in the same second
        // because tv_sec is left alone.
        if (mtime == Mtime::kSameSecond) times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
        if (mtime != Mtime::kLeft) {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // These checks guard the setup: if the size or the second had changed, a coarser
        // comparison would notice the rewrite and the test would prove nothing.
        ASSERT_EQ(after.st_size, before.st_size);
        if (mtime != Mtime::kLeft) {
            ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        }

        state().set(CurrentCloudifyState::Running);
        EXPECT_EQ(upload.get(), nullptr);
        posted();
    }
}

// Something other than a regular file in the file's place is refused without a wait: a FIFO is
// never waited on for a writer.
TEST_F(WholeFileUploadTest, APathThatIsNoLongerARegularFileIsRefusedPromptly) {
    const std::filesystem::path fifo = folder_ / "fifo";
    // Opening a FIFO for reading normally waits until some process opens it for writing, which
    // nobody does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder_ / "folder");
    for (const std::filesystem::path& path : {fifo, folder_ / "folder", std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path);
        auto upload = std::async(std::launch::async, [&] { return virtualize(toNarrowString(path)); });
        // The future of std::async waits in its destructor, so a stuck open would hang the whole
        // test program. The failure is recorded here and the worker is then released.
        if (upload.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "the open waits";
            // A writer ends the reader's wait on the FIFO.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(upload.get(), nullptr);
    }
    EXPECT_TRUE(posted().empty());
}

TEST_F(WholeFileUploadTest, ResyncReadsAgainWhenTheFileGrowsWhileRead) {
    std::string content = test::randomBytes(9 * 524288, test::testSeed());
    const std::string path = writeSource("mirrored", content);
    // Taken before the file grows; the result's text is compared with this fingerprint further
    // down.
    const FileStat seen(toWidePath(path));
    // The late answer keeps the resync busy for a second, long enough to change the file during
    // it.
    service().hookDelay("HAS", 1.0);
    const TranscriptMark mark(service());
    auto resync = std::async(std::launch::async, [&] {
        return transfer_.resyncFile(seen, std::make_shared<std::atomic<bool>>(false));
    });
    // While the first batch's question waits, the file grows.
    ASSERT_TRUE(test::waitUntil([&] { return !mark.commands("HAS").empty(); }));
    const std::string tail = test::randomBytes(70000, test::testSeed() + 1);
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
    content += tail;

    const std::unique_ptr<VirtualizeResult> result = resync.get();
    ASSERT_NE(result, nullptr);
    // Nine full blocks and the 70000 added bytes make ten. The list covers the grown file, not the
    // size in `seen`.
    EXPECT_EQ(result->blockCount, 10u);
    EXPECT_EQ(download(*result), content);
    // The fingerprint in the text is that of the FileStat passed in, even though the content was
    // read at a later size.
    EXPECT_EQ(result->text, BlockTransfer::keypairText(result->contentKeypair) + ":" + seen.fingerprint());
}

TEST_F(WholeFileUploadTest, ResyncStopsBeforeAskingWhenItsFlagIsSet) {
    // An empty file has no batch, just the question for its list, so it checks the flag on a
    // separate path from the file with one block.
    for (const std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
        const std::string path =
            writeSource("stopped-" + std::to_string(size), test::randomBytes(size, size));
        const TranscriptMark mark(service());
        EXPECT_EQ(transfer_.resyncFile(FileStat(toWidePath(path)), std::make_shared<std::atomic<bool>>(true)),
                  nullptr);
        // The transcript is compared whole, so a request of any kind would fail this.
        EXPECT_TRUE(mark.received().empty());
    }
}

TEST_F(WholeFileUploadTest, AFileThatCannotBeOpenedHasNoResult) {
    EXPECT_EQ(virtualize(toNarrowString(folder_ / "absent")), nullptr);
    // A FileStat can be built for a missing path, and a null stop flag is accepted; the missing
    // file shows in the null result.
    EXPECT_EQ(transfer_.resyncFile(FileStat(folder_ / "absent"), nullptr), nullptr);
    EXPECT_TRUE(posted().empty());
}

}  // namespace
}  // namespace nimbora
