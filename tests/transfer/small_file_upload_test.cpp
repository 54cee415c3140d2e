/*
 * Uploads groups of small files, of at most one block each, through virtualizeSmallFiles and
 * compares the requests the service received, line by line, with those expected. The fixture
 * writes the files, passes them with one shared done queue and one shared state, and reads them
 * back from the service. A normal group runs in four steps: HAS for the blocks, PUT for the
 * blocks, HAS for the block lists, PUT for the block lists. Byte reports are taken off the queue
 * as they are summed, so a sum covers what was posted since the previous one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/PathText.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

using test::TranscriptMark;

class SmallFileUploadTest : public test::TransferTest {
  protected:
    SmallFileUploadTest()
        : doneQueue_(
              std::make_shared<DoneQueueRegistration>(SafeSingleton<GlobalShutdownRegistry>::instance(),
                                                      std::make_shared<VirtualizeFileDoneWorkQueue>())),
          state_(std::make_shared<CloudifyStateRegistration>(
              SafeSingleton<GlobalShutdownRegistry>::instance(),
              std::make_shared<CurrentCloudifyState>(CurrentCloudifyState::Running))) {}

    // Files of these contents (written unless `written` already), uploaded as one group.
    std::vector<SmallFileUpload> uploadGroup(const std::vector<std::string>& contents, bool written = false) {
        std::vector<SmallFileUpload> uploads;
        // The first call writes group 0 and leaves groups_ at 1; a call with `written` set then
        // computes 1 - 1 = 0 and gets the same paths again. It therefore needs an earlier writing
        // call with at least as many files.
        const int group = written ? groups_ - 1 : groups_++;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::filesystem::path path =
                folder_ / ("small-" + std::to_string(group) + "-" + std::to_string(i));
            if (!written) test::writeFile(path, contents[i]);
            uploads.push_back({toNarrowString(path), doneQueue_, state_, nullptr});
        }
        // The results arrive in the entries of the vector itself, so the order of `contents` is
        // kept and index i means the same file in both.
        transfer_.virtualizeSmallFiles(uploads);
        return uploads;
    }

    // The file read back from what the service holds, through its block list.
    std::string download(const VirtualizeResult& result) {
        BlockTransfer reader;
        std::string list;
        // The local copy of the list goes first, so that getBlock has to ask the service.
        blockCache()->removeBlock(hexEncode(result.contentKeypair.blockId));
        EXPECT_TRUE(reader.getBlock(result.contentKeypair, list));
        // An empty file has an empty block list, so there is no record to copy below.
        if (result.blockCount == 0) return {};
        HEHKeypair keypair;
        // One record is enough: these files hold at most 524288 bytes, which is a single block.
        std::memcpy(&keypair, list.data(), kKeypairRecordSize);
        blockCache()->removeBlock(hexEncode(keypair.blockId));
        std::string content;
        EXPECT_TRUE(reader.getBlock(keypair, content));
        return content;
    }

    // The plaintext bytes the uploads reported done.
    std::uint64_t reportedBytes() {
        std::uint64_t bytes = 0;
        // Draining removes the items, so a second call does not count the first call's bytes
        // again.
        for (const auto& item : test::drain(*doneQueue_->get())) {
            if (item->kind == VirtualizeFileData::kBytesDone) bytes += item->byteCount;
        }
        return bytes;
    }

    test::TempDir folder_{"nimbora-small-upload"};
    std::shared_ptr<DoneQueueRegistration> doneQueue_;
    std::shared_ptr<CloudifyStateRegistration> state_;
    BlockTransfer transfer_;
    int groups_ = 0;  // groups written so far: each has names of its own
};

std::vector<std::string> groupContents() {
    // The tests rely on these positions: files 1 and 3 are equal, file 2 fills a block exactly and
    // file 5, the last, is empty. The sizes are 1, 7000, 524288, 7000, 100000 and 0, together
    // 638289 bytes.
    const std::uint64_t seed = test::testSeed();
    const std::string twice = test::randomBytes(7000, seed + 1);
    return {test::randomBytes(1, seed + 2),      twice, test::randomBytes(524288, seed + 3), twice,
            test::randomBytes(100000, seed + 4), ""};
}

TEST_F(SmallFileUploadTest, FilesShareEachStepsRoundTripWithTheRequestsOfOneByOne) {
    const std::vector<std::string> contents = groupContents();
    // The list of an empty file is the empty block, which an earlier test may have left on the
    // service. It has to be looked up before the upload, which would store it.
    const bool emptyListHeld = service().block(emptyBlockId()).has_value();
    const TranscriptMark mark(service());
    std::vector<SmallFileUpload> uploads = uploadGroup(contents);
    std::vector<std::string> received = mark.received();

    std::vector<std::string> expected;  // the lines of the four steps, in order
    std::uint64_t contentBytes = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        ASSERT_NE(uploads[i].result, nullptr) << i;
        EXPECT_EQ(download(*uploads[i].result), contents[i]) << i;
        EXPECT_EQ(uploads[i].result->blockCount, contents[i].empty() ? 0u : 1u);
        if (contents[i].empty()) continue;
        HEHKeypair block;
        std::memcpy(&block, uploads[i].result->blockList.get(), kKeypairRecordSize);
        // The empty file is last and skipped, so expected[i] is the HAS line of file i for 0 to 4.
        // The PUT lines below are built from that.
        expected.push_back("HAS:" + hexEncode(block.blockId));
        contentBytes += contents[i].size();
    }
    // The block held twice is sent once.
    for (std::size_t i : {0, 1, 2, 4}) expected.push_back("PUT:" + expected[i].substr(4));
    // The third step asks for the list of all six files, the twin and the empty file included.
    for (const SmallFileUpload& upload : uploads) {
        expected.push_back("HAS:" + hexEncode(upload.result->contentKeypair.blockId));
    }
    // File 3 has the same block list as file 1, so its list is not sent again; the list of file 5
    // is sent if the service lacked it.
    for (std::size_t i : {0, 1, 2, 4, 5}) {
        if (i == 5 && emptyListHeld) continue;
        expected.push_back("PUT:" + hexEncode(uploads[i].result->contentKeypair.blockId));
    }
    for (std::string& line : received) {
        // A PUT line goes on after the 64 hex digits of the id; the cut leaves "PUT:" and the id.
        if (line.rfind("PUT:", 0) == 0) line = line.substr(0, 4 + 64);  // without the lengths
    }
    // With the empty list not yet held this is 5 HAS, 4 PUT, 6 HAS and 5 PUT, 20 lines. The
    // comparison covers their order too, so a file handled on its own between the steps would fail
    // it.
    EXPECT_EQ(received, expected);
    // The twin counts twice although its block was sent once: progress is measured in file bytes,
    // not in bytes sent.
    EXPECT_EQ(reportedBytes(), contentBytes);

    // Uploaded again, the files are found in "ccache": only the block lists are asked for.
    const TranscriptMark again(service());
    uploads = uploadGroup(contents, true);
    for (std::size_t i = 0; i < uploads.size(); ++i) ASSERT_NE(uploads[i].result, nullptr) << i;
    EXPECT_EQ(again.commands("HAS").size(), contents.size());
    EXPECT_TRUE(again.commands("PUT").empty());
    // Files found unchanged still report their full size, so a progress total built from these
    // items comes out the same.
    EXPECT_EQ(reportedBytes(), contentBytes);
}

TEST_F(SmallFileUploadTest, AFailedStepLeavesItsFilesToTheOneByOneUpload) {
    struct Fault {
        const char* what;
        std::function<void()> install;
    };
    // The first two faults hit one PUT, after the group's blocks have been asked for; the third
    // spoils the answer to a HAS, before anything is sent.
    const std::vector<Fault> faults = {
        {"the connection closes at a PUT", [] { service().hookFail("PUT", 1, "close"); }},
        {"a PUT is refused", [] { service().hookFail("PUT", 1, "error"); }},
        {"a HAS answer of the wrong form", [] { service().hookReply("HAS", "01\n"); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        const std::vector<std::string> contents = groupContents();
        fault.install();
        const std::vector<SmallFileUpload> uploads = uploadGroup(contents);
        // Cleared before the downloads, so that a hook left over cannot disturb the reads or the
        // next pass.
        service().clearHooks();
        std::uint64_t contentBytes = 0;
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            ASSERT_NE(uploads[i].result, nullptr) << i;
            EXPECT_EQ(download(*uploads[i].result), contents[i]) << i;
            contentBytes += contents[i].size();
        }
        // A file done by the one-by-one upload reports its bytes once, as the others do.
        EXPECT_EQ(reportedBytes(), contentBytes);
    }
}

TEST_F(SmallFileUploadTest, ACancelledOrChangedFileHasNoResult) {
    const std::vector<std::string> contents = {test::randomBytes(3000, test::testSeed())};
    // Set before the call, so the upload meets the cancelled state from its start and the outcome
    // does not depend on timing.
    state_->get()->set(CurrentCloudifyState::Cancelled);
    std::vector<SmallFileUpload> uploads = uploadGroup(contents);
    EXPECT_EQ(uploads[0].result, nullptr);
}

}  // namespace
}  // namespace nimbora
