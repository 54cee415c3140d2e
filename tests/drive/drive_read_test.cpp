// Reading a folder's files through its mounted drive: the sample tree's content, sizes, times and
// file ids as programs see them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/drive/DriveTestFixture.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

using test::DriveMount;

class DriveReadTest : public test::DriveTest {
  protected:
    void SetUp() override {
        test::DriveTest::SetUp();
        if (IsSkipped()) return;
        test::writeSampleTree(sample_.path());
    }

    test::TempDir sample_{"drive-sample"};
};

TEST_F(DriveReadTest, TheSampleTreeReadsBackAsItWasWritten) {
    const auto tree = test::buildFolder(sample_.path(), 0, "Sample", (home_ / "Sample").string());
    DriveMount mount(tree, (home_ / "Sample").string());
    ASSERT_TRUE(mount.waitMounted());

    for (const test::SampleFile& file : test::sampleFiles()) {
        SCOPED_TRACE(file.path);
        const std::filesystem::path path = mount.path() / file.path;
        EXPECT_EQ(test::readFile(path), test::sampleContent(file.path, file.size));

        struct stat mounted = {};
        struct stat source = {};
        ASSERT_EQ(::stat(path.c_str(), &mounted), 0) << std::strerror(errno);
        ASSERT_EQ(::stat((sample_.path() / file.path).c_str(), &source), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(mounted.st_size), file.size);
        EXPECT_EQ(mounted.st_mtim.tv_sec, source.st_mtim.tv_sec);
        EXPECT_EQ(mounted.st_ino, tree->getEntry("/" + file.path)->fileId());

        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char byte = 0;
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(file.size)), 0) << "at the size";
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(file.size + 4096)), 0) << "past the size";
        ::close(fd);
    }
    // The whole tree, listings included, compared by the system's own tool; the drive adds its
    // folder icon's "desktop.ini" at the top.
    const std::string command =
        "diff -r -x desktop.ini '" + sample_.path().string() + "' '" + mount.path().string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace nimbora
