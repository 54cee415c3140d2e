// Free space as the block cache's default size reads it, against the file system's own answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/facade/DiskSpace.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

// Other programs write meanwhile: the two answers are compared within this much.
constexpr std::uint64_t kSpaceDrift = std::uint64_t{1} << 30;

TEST(DiskSpaceTest, AFolderAndAPathNotMadeYetAnswerTheirFileSystemsFreeSpace) {
    const test::TempDir folder("disk-space");
    const std::filesystem::path paths[] = {folder.path(), folder / "not" / "made" / "yet", "/"};
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.string());
        const std::optional<std::uint64_t> free = freeSpaceBytes(path);
        ASSERT_TRUE(free.has_value());
        const std::uint64_t expected =
            std::filesystem::space(path == paths[1] ? folder.path() : path).available;
        EXPECT_LE(*free > expected ? *free - expected : expected - *free, kSpaceDrift);
    }
}

TEST(DiskSpaceTest, APlaceThatCannotBeQueriedHasNoAnswer) {
    EXPECT_EQ(freeSpaceBytes(std::filesystem::path()), std::nullopt);
    // A path through a file: no folder can hold it.
    const test::TempDir folder("disk-space-file");
    std::ofstream(folder / "file") << "x";
    EXPECT_EQ(freeSpaceBytes(folder / "file" / "inside"), std::nullopt);
}

}  // namespace
}  // namespace nimbora
