// Local copies of cloud files: blocks fetched from the local service into the folder's local
// folder, the free-space rule, stops, and destinations that must not be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/LocalCopy.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/CloudFiles.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::VfsTestService;

using test::CloudFile;
using test::randomBytes;
using test::uploadFile;

// The tests size their contents in these units: 2 * kBlock + 1000 bytes make three blocks, the
// last holding 1000 bytes.
constexpr std::size_t kBlock = test::kCloudBlock;

// Each test gets its own tree, mounted on `mount_`. `outside_` lies beyond the mount point and
// serves as the target of links that a copy must not write through.
class LocalCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        tree_.setMountPoint(mount_.path().string());
    }
    // Both settings outlive a test. The query set below captures locals by reference, so leaving
    // it in place would let a later copy call into a finished test.
    void TearDown() override {
        setFreeSpaceQuery({});
        VfsTestService::service().clearHooks();
    }

    // The entry is never filed in the tree and carries only a size. `size` is passed apart from
    // `file` so that a case can claim a length the content does not have.
    bool copy(const CloudFile& file, std::uint64_t size, const std::filesystem::path& destination) {
        auto entry = std::make_shared<VFSEntry>();
        entry->size = size;
        return tree_.writeLocalCopy(entry, file.listId, file.listKey, destination);
    }
    // Every temporary copy anywhere below `folder`.
    static std::vector<std::filesystem::path> temporaries(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> found;
        // The iterator lists symbolic links but does not descend into linked directories. A
        // temporary written through a link is therefore found only by searching `outside_` as
        // well.
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
            if (item.path().native().ends_with(kLocalCopySuffix)) found.push_back(item.path());
        }
        return found;
    }

    // Members are destroyed in reverse order, so the tree goes before the two directories it may
    // refer to are removed.
    test::TempDir mount_{"local-copy"};
    test::TempDir outside_{"local-copy-outside"};
    VirtualFilesystem tree_;
};

TEST_F(LocalCopyTest, ACompleteCopyOrNothing) {
    const CloudFile threeBlocks = uploadFile(randomBytes(2 * kBlock + 1000, 1));
    const CloudFile empty = uploadFile("");
    // A content of 1000 bytes is one block, whose list takes 65 bytes. The 66 filler characters
    // bring it to 131, one byte more than two such records, so the list cannot be split evenly.
    const CloudFile ragged = uploadFile(randomBytes(1000, 2), std::string(131 - 65, 'x'));
    ASSERT_EQ(ragged.list.size(), 131u);

    enum class Destination { kNew, kExisting, kDirectory, kBelowOutsideLink, kTemporaryIsOutsideLink };
    const struct {
        const char* name;
        const CloudFile& file;
        std::int64_t sizeOffset;  // added to the content's length to make the entry's size
        Destination destination;
        bool written;
    } cases[] = {
        {"three blocks", threeBlocks, 0, Destination::kNew, true},
        {"over an existing file", threeBlocks, 0, Destination::kExisting, true},
        {"empty list, empty file", empty, 0, Destination::kNew, true},
        {"a 131-byte list", ragged, 0, Destination::kExisting, false},
        {"length other than the entry's size", threeBlocks, 1, Destination::kExisting, false},
        {"destination is a directory", threeBlocks, 0, Destination::kDirectory, false},
        {"below a link out of the mount point", threeBlocks, 0, Destination::kBelowOutsideLink, false},
        {"a link where the temporary goes", threeBlocks, 0, Destination::kTemporaryIsOutsideLink, true},
    };
    // The number gives each case its own file, link and target names, so what one case leaves
    // behind is not the next one's destination.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path destination = mount_ / ("file" + std::to_string(++n));
        const std::filesystem::path outsideFile = outside_ / ("target" + std::to_string(n));
        test::writeFile(outsideFile, "outside");
        switch (c.destination) {
            case Destination::kNew:
                break;
            case Destination::kExisting:
                test::writeFile(destination, "as it was");
                break;
            case Destination::kDirectory:
                std::filesystem::create_directory(destination);
                test::writeFile(destination / "inside", "kept");
                break;
            case Destination::kBelowOutsideLink:
                // By its text the destination is below the mount point, but the link leads to
                // `outside_`. A check of the path's spelling alone would let the copy through.
                std::filesystem::create_directory_symlink(outside_.path(),
                                                          mount_ / ("link" + std::to_string(n)));
                destination = mount_ / ("link" + std::to_string(n)) / "file";
                break;
            case Destination::kTemporaryIsOutsideLink:
                // The link already occupies the temporary's name. Opening that name and following
                // the link would overwrite `outsideFile`. The copy must still succeed, with the
                // link gone and its target unchanged.
                std::filesystem::create_symlink(outsideFile,
                                                destination.native() + std::string(kLocalCopySuffix));
                break;
        }
        // The sum is done in signed arithmetic because the offset is signed. For three blocks and
        // an offset of 1, the entry claims one byte more than the blocks deliver, and the copy
        // must be refused.
        const auto size =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(c.file.content.size()) + c.sizeOffset);
        EXPECT_EQ(copy(c.file, size, destination), c.written);
        // Checked after successes too: a finished copy must not leave its temporary beside the
        // destination.
        EXPECT_TRUE(temporaries(mount_.path()).empty());
        EXPECT_TRUE(temporaries(outside_.path()).empty());
        EXPECT_EQ(test::readFile(outsideFile), "outside");
        if (c.written) {
            EXPECT_EQ(test::readFile(destination), c.file.content);
        } else if (c.destination == Destination::kExisting) {
            EXPECT_EQ(test::readFile(destination), "as it was");
        } else if (c.destination == Destination::kDirectory) {
            EXPECT_EQ(test::readFile(destination / "inside"), "kept");
        } else {
            // Only the case below the outside link gets here. `symlink_status` does not follow a
            // link in the last place, so even a dangling link at the destination would count as
            // something written.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
        }
    }
}

TEST_F(LocalCopyTest, TheVolumeKeepsATenthOfItsSizeButAtMostOneGibibyteFree) {
    constexpr std::uint64_t GB = 1000000000;
    const struct {
        std::uint64_t total, available, size;
        bool fits;
    } rules[] = {
        {100 * GB, 12 * GB, 1500000000, true},  // the reserve is 1 GiB
        {100 * GB, 12 * GB, 11500000000, false},
        {100 * GB, kMaxFreeSpaceReserve + 10, 10, true},
        {100 * GB, kMaxFreeSpaceReserve + 9, 10, false},
        {5 * GB, 500000000 + 10, 10, true},  // the reserve is a tenth
        {5 * GB, 500000000 + 9, 10, false},
        {5 * GB, 9, 10, false},  // more than is available
    };
    for (const auto& r : rules) {
        // The rows list the total first, while the initializer takes the available space first.
        // With 12 GB free of 100 GB, a file of 1.5 GB leaves 10.5 GB, above the reserve; one of
        // 11.5 GB leaves 0.5 GB, below it. In the last row 9 - 10 would wrap around in unsigned
        // arithmetic and seem to fit.
        EXPECT_EQ(leavesFreeSpaceReserve(r.size, {r.available, r.total}), r.fits)
            << r.total << " " << r.available << " " << r.size;
    }

    // Through the copy, with the query replaced: the same rule on the file's size, and no copy
    // when the query fails.
    const CloudFile file = uploadFile(randomBytes(1000, 3));
    const struct {
        std::optional<VolumeSpace> space;
        bool written;
    } copies[] = {
        {VolumeSpace{500000000 + 1000, 5 * GB}, true},
        {VolumeSpace{500000000 + 999, 5 * GB}, false},
        {VolumeSpace{kMaxFreeSpaceReserve + 1000, 100 * GB}, true},
        {VolumeSpace{kMaxFreeSpaceReserve + 999, 100 * GB}, false},
        {std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : copies) {
        std::filesystem::path asked;
        setFreeSpaceQuery([&](const std::filesystem::path& directory) {
            asked = directory;
            return c.space;
        });
        const std::filesystem::path destination = mount_ / ("file" + std::to_string(++n));
        EXPECT_EQ(copy(file, file.content.size(), destination), c.written) << n;
        EXPECT_EQ(std::filesystem::exists(destination), c.written);
        // The query must be asked about the resolved folder that holds the destination, since the
        // file itself does not exist yet. It is checked for refused copies as well, which shows
        // that the refusal came after asking.
        EXPECT_EQ(asked, std::filesystem::canonical(mount_.path()));
    }
}

TEST_F(LocalCopyTest, TheRealQueryReadsTheVolume) {
    const std::optional<VolumeSpace> space = volumeSpace(mount_.path());
    ASSERT_TRUE(space);
    const std::filesystem::space_info info = std::filesystem::space(mount_.path());
    // The capacity stays the same between the two readings and can be compared exactly. Other
    // programs change the available space, so that is only held to its bounds.
    EXPECT_EQ(space->total, info.capacity);
    EXPECT_GT(space->available, 0u);
    EXPECT_LE(space->available, space->total);
    EXPECT_FALSE(volumeSpace(mount_ / "missing"));
}

TEST_F(LocalCopyTest, AStopDuringAFetchLeavesTheDestinationAsItWas) {
    // Blocks no earlier run fetched into the block cache: each "GET:" reaches the service.
    const CloudFile file = uploadFile(randomBytes(3 * kBlock, std::random_device{}()));
    {
        std::string list;  // the list in the block cache: the copy's first "GET:" is the first block
        ASSERT_TRUE(BlockTransfer().getBlockByHexId(file.listId, file.listKey, list));
    }
    const std::filesystem::path destination = mount_ / "file";
    test::writeFile(destination, "as it was");
    // Counted after the list was fetched above, so that fetch is not part of the difference.
    const std::size_t getsBefore = VfsTestService::commandCount("GET");
    VfsTestService::service().hookDelay("GET", 3.0);

    auto copying =
        std::async(std::launch::async, [&] { return copy(file, file.content.size(), destination); });
    // The stop must come while a block is on its way, so the test waits until the service has seen
    // the request. If the assertion below fails, the future's destructor still waits for the copy,
    // which uses this function's locals.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (VfsTestService::commandCount("GET") == getsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(VfsTestService::commandCount("GET"), getsBefore);
    tree_.stopFlag()->store(true);
    EXPECT_FALSE(copying.get());
    // `get` has waited for the copy to end, so the count is final. One request for a file of three
    // blocks means that the stop was noticed before the second was asked for.
    EXPECT_EQ(VfsTestService::commandCount("GET"), getsBefore + 1);
    EXPECT_TRUE(temporaries(mount_.path()).empty());
    EXPECT_EQ(test::readFile(destination), "as it was");
}

}  // namespace
}  // namespace nimbora
