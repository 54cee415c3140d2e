// The real changes under fixture roots: programs run from fixed folders only, modes set only on
// the very file that was checked, devices made with an exact mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/ostrel/OstrelTestSupport.h"
#include "tests/support/core/TempDir.h"
#include "tools/ostrel/DriverTool.h"
#include "tools/ostrel/FactReader.h"
#include "tools/ostrel/SystemActions.h"

namespace nimbora::test {
namespace {

namespace fs = std::filesystem;
using ostrel::FileFacts;

constexpr const char* kMounterPath = "usr/bin/fusermount3";

// Uses lstat, so a symbolic link is examined itself and not its target. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits beside the permissions, which lets 04755 be told from
// 0755.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class SystemActionsTest : public testing::Test {
  protected:
    // The fields are built in the order they are declared, not in the order written here: folder_
    // needs root_ and actions_ needs folder_, so the declarations must keep that order.
    SystemActionsTest() : root_("nimbora-ostrel-root"), folder_(root_.path()), actions_(folder_) {
        layOutHealthyRoot(root_.path());
    }
    ostrel::DriverFacts read() const { return ostrel::readDriverFacts(folder_, "x86_64-linux-gnu"); }
    // Reads the facts afresh on each call. A test that needs the state before a change must keep
    // the returned copy, and the list of mounters must not be empty.
    FileFacts mounterFacts() const { return read().mounters.front().file; }

    TempDir root_;
    ostrel::RootFolder folder_;
    ostrel::SystemActions actions_;
};

TEST_F(SystemActionsTest, RunsProgramsFromItsFoldersOnly) {
    ostrel::SystemActions actions(folder_, {"/usr/bin", "/bin"});
    EXPECT_EQ(actions.runProgram({"true"}), "");
    EXPECT_EQ(actions.runProgram({"sh", "-c", "exit 3"}), "sh -c exit 3 failed with exit status 3");
    EXPECT_EQ(actions.runProgram({"nimbora-no-such-program"}),
              "cannot run nimbora-no-such-program: it is in none of /usr/bin, /bin");
    // A name with a slash is refused although its folder is in the list; the lookup is for bare
    // names.
    EXPECT_EQ(actions.runProgram({"/bin/true"}), "no program to run");
}

TEST_F(SystemActionsTest, SetsModeThroughTheCheckedFile) {
    // Starting from 0755 makes the later 04755 proof that the set-user-ID bit was added.
    ASSERT_EQ(::chmod((root_ / kMounterPath).c_str(), 0755), 0);
    EXPECT_EQ(actions_.setMode(kMounterPath, mounterFacts(), 04755), "");
    EXPECT_EQ(modeOf(root_ / kMounterPath), 04755u);
}

TEST_F(SystemActionsTest, LeavesAFileReplacedSinceTheCheck) {
    ASSERT_EQ(::chmod((root_ / kMounterPath).c_str(), 0755), 0);
    // Must be taken before the rename: facts read afterwards would describe the new file, and the
    // change would no longer be refused.
    const FileFacts checked = mounterFacts();
    writeFile(root_ / "usr/bin/other", "");
    // The rename keeps the path but puts a different file behind it, which is the swap that
    // setMode has to notice.
    fs::rename(root_ / "usr/bin/other", root_ / kMounterPath);
    // Read after the swap, since the new file's mode depends on the umask of the process.
    const mode_t before = modeOf(root_ / kMounterPath);

    EXPECT_EQ(actions_.setMode(kMounterPath, checked, 04755),
              "cannot set mode 4755 on /usr/bin/fusermount3: it changed since it was checked");
    EXPECT_EQ(modeOf(root_ / kMounterPath), before);
}

TEST_F(SystemActionsTest, NeverFollowsALinkPutInItsPlace) {
    const FileFacts checked = mounterFacts();
    writeFile(root_ / "victim", "");
    ASSERT_EQ(::chmod((root_ / "victim").c_str(), 0644), 0);
    fs::remove(root_ / kMounterPath);
    fs::create_symlink("/victim", root_ / kMounterPath);

    EXPECT_EQ(actions_.setMode(kMounterPath, checked, 04755),
              "cannot set mode 4755 on /usr/bin/fusermount3: it is a symbolic link now");
    EXPECT_EQ(modeOf(root_ / "victim"), 0644u);
    FileFacts folder = checked;
    // Only the kind is altered, and the rest still describes the mounter. The expected message
    // speaks of the kind, not of a changed file.
    folder.kind = FileFacts::Kind::kDirectory;
    EXPECT_EQ(actions_.setMode("usr/bin", folder, 0755),
              "cannot set mode 0755 on /usr/bin: it is neither a regular file nor a character device");
}

TEST_F(SystemActionsTest, CreatesTheDeviceWithItsExactMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root only, to make a device";
    // With this mask a plain mknod with 0666 would give 0644, so the exact mode below shows that
    // the mask does not count. The mask belongs to the whole process and is put back right after
    // the call.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(actions_.createDevice("dev/fuse", 10, 229, 0666), "");
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::lstat((root_ / "dev/fuse").c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(major(status.st_rdev), 10u);
    EXPECT_EQ(minor(status.st_rdev), 229u);
    EXPECT_EQ(status.st_mode & 07777, 0666u);

    EXPECT_EQ(actions_.createDevice("dev/fuse", 10, 229, 0666), "cannot create /dev/fuse: File exists");
    EXPECT_EQ(actions_.createDevice("nodev/fuse", 10, 229, 0666),
              "cannot create /nodev/fuse: No such file or directory");
}

TEST_F(SystemActionsTest, InstallAsRootFixesTheRootItChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root only, to own the mounter as root and make a device";
    // Both modes start out wrong, 0600 and 0755, so the run has one chmod to report for each file
    // and no device to create.
    ASSERT_TRUE(makeCharacterDevice(root_ / "dev/fuse", 10, 229, 0600));
    ASSERT_EQ(::chmod((root_ / kMounterPath).c_str(), 0755), 0);

    std::ostringstream out, err;
    ostrel::DriverToolSetup setup;
    setup.buildStamp = "stamp";
    setup.leastLibrary = {3, 14, 0, 0};
    setup.asRoot = true;
    // The tool gets its facts through this callback and makes its changes through actions_, both
    // on the same fixture root. The setup holds plain pointers to actions_, out and err, which
    // must outlive the run.
    setup.readFacts = [&] { return read(); };
    setup.actions = &actions_;
    setup.out = &out;
    setup.err = &err;
    EXPECT_EQ(ostrel::runDriverTool({"ostrel", "i"}, setup), 0) << err.str();
    EXPECT_EQ(out.str(),
              "ostrel stamp\nInstalling driver\nchmod 0666 /dev/fuse\nchmod 4755 /usr/bin/fusermount3\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(modeOf(root_ / "dev/fuse"), 0666u);
    EXPECT_EQ(modeOf(root_ / kMounterPath), 04755u);
}

}  // namespace
}  // namespace nimbora::test
