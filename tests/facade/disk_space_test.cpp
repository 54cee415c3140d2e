// Free space as the block cache's default size reads it, against the file system's own answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/facade/DiskSpace.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

// Other programs write meanwhile: the two answers are compared within this much.
constexpr std::uint64_t kDrift = std::uint64_t{1} << 30;

TEST(DiskSpaceTest, AFolderAndAPathNotMadeYetAnswerTheirFileSystemsFreeSpace) {
    const test::TempDir folder("disk-space");
    const std::filesystem::path paths[] = {folder.path(), folder / "not" / "made" / "yet", "/"};
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.string());
        const std::optional<std::uint64_t> free = freeSpaceBytes(path);
        ASSERT_TRUE(free.has_value());
        const std::uint64_t expected =
            std::filesystem::space(path == paths[1] ? folder.path() : path).available;
        EXPECT_LE(*free > expected ? *free - expected : expected - *free, kDrift);
    }
}

TEST(DiskSpaceTest, AnUnreadablePlaceHasNoAnswer) {
    EXPECT_EQ(freeSpaceBytes(std::filesystem::path()), std::nullopt);
    if (::geteuid() == 0) GTEST_SKIP() << "root passes a folder's missing search permission";
    const test::TempDir folder("disk-space-closed");
    const std::filesystem::path closed = folder / "closed";
    std::filesystem::create_directory(closed);
    std::filesystem::permissions(closed, std::filesystem::perms::none);
    EXPECT_EQ(freeSpaceBytes(closed / "inside"), std::nullopt);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace nimbora
