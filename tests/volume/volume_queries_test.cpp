// The system's volume answers against this machine's own mounts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/volume/SystemVolumeQueries.h"
#include "platform/volume/VolumeSpace.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {
namespace {

using volume::SystemVolumeQueries;

// The first line a shell command prints, without its line break.
std::string firstLine(const std::string& command) {
    std::string line;
    // A command that cannot be started or prints nothing gives an empty string, which callers test
    // for. A line longer than 511 characters is cut there.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A tmpfs mounted at a folder for the life of the object (needs root).
class TmpfsMount {
  public:
    // The folder is created first, because a mount needs an existing target. A refused mount does
    // not throw, so the caller has to ask mounted().
    explicit TmpfsMount(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        mounted_ = ::mount("nimbora-test", folder_.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~TmpfsMount() {
        // Detaching works even while something still uses the mount. It must happen before the
        // surrounding TempDir is removed, so declare the mount after the TempDir.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

TEST(SystemVolumeQueries, MountRootsAsTheSystemListsThem) {
    TempDir temp("nimbora-volume");
    const SystemVolumeQueries queries;
    // Paths are compared after being resolved: "/proc/" is "/proc", and "/proc/.." is "/". A
    // missing or empty path is answered with false.
    struct Case {
        std::filesystem::path path;
        bool root;
    } cases[] = {
        {"/", true},         {"/proc", true},      {"/proc/", true},          {"/proc/..", true},
        {"/usr/bin", false}, {temp.path(), false}, {temp / "missing", false}, {"", false},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(queries.isMountRoot(path), root) << path;
}

TEST(SystemVolumeQueries, MountPointsWithEscapedCharacters) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir temp("nimbora-volume");
    const SystemVolumeQueries queries;
    // mountinfo writes a blank as "\040", a tab as "\011" and a backslash as "\134".
    for (const std::string name : {"with blank", "tab\there", "back\\slash", "\\040literal"}) {
        // The name "\\040literal" holds a real backslash, so mountinfo lists it as
        // "\134040literal". Decoding once gives the name back; decoding the result again would
        // turn its "\040" into a blank and miss the mount.
        const auto folder = temp / name;
        TmpfsMount mount(folder);
        ASSERT_TRUE(mount.mounted()) << folder;
        EXPECT_TRUE(queries.isMountRoot(folder)) << folder;
        // A path below the mount point is not a root, though it lies on the same volume.
        EXPECT_FALSE(queries.isMountRoot(folder / "inner")) << folder;
        EXPECT_TRUE(queries.volumeLabel(folder).has_value()) << folder;
    }
}

TEST(SystemVolumeQueries, CanHoldMountOnLocalFileSystemsOnly) {
    TempDir temp("nimbora-volume");
    const SystemVolumeQueries queries;
    EXPECT_TRUE(queries.canHoldMount("/"));
    EXPECT_TRUE(queries.canHoldMount(temp.path()));
    EXPECT_TRUE(queries.canHoldMount("/dev/shm"));  // tmpfs
    // A missing folder is refused; it is not judged by the file system of its parent.
    EXPECT_FALSE(queries.canHoldMount(temp / "missing"));
    // A mounted FUSE file system is refused: see the mount folder's tests.
}

TEST(SystemVolumeQueries, SerialIsTheLowHalfOfTheFileSystemId) {
    const SystemVolumeQueries queries;
    struct statvfs info {};
    ASSERT_EQ(::statvfs("/", &info), 0);
    const auto answer = queries.volumeLabel("/");
    ASSERT_TRUE(answer.has_value());
    // The mask keeps the lower 32 bits: an id of 0x1122334455667788 would give the serial
    // 0x55667788.
    EXPECT_EQ(answer->serial, static_cast<std::uint32_t>(info.f_fsid & 0xFFFFFFFFu));
    TempDir temp("nimbora-volume");
    EXPECT_FALSE(queries.volumeLabel(temp.path()).has_value()) << "not the root of a volume";
}

TEST(SystemVolumeQueries, LabelFromTheLabelLinks) {
    // Error output is dropped, so a machine without findmnt gives an empty source. In a container
    // the source can be a word such as "overlay" and not a device; both cases skip the test.
    const std::string source = firstLine("findmnt -n -o SOURCE / 2>/dev/null");
    std::error_code error;
    if (source.empty() || !std::filesystem::is_block_file(source, error))
        GTEST_SKIP() << "the root file system has no block device here (" << source << ")";
    TempDir labels("nimbora-labels");
    // Links as the device manager makes them: the label with "\x20" for a blank.
    std::filesystem::create_symlink("/dev/null", labels / "Other");
    // The doubled backslashes put the literal text \x20 and \x2f into the link's name. The second
    // stands for a slash, which no file name can hold. "Other" leads to a different device and
    // must be passed over.
    std::filesystem::create_symlink(source, labels / "My\\x20Disk\\x2fA");
    EXPECT_EQ(SystemVolumeQueries(labels.path()).volumeLabel("/")->label, "My Disk/A");
    std::filesystem::remove(labels / "My\\x20Disk\\x2fA");
    // Without a matching link the volume still has an answer, only with an empty label; the same
    // holds when the folder of links is missing.
    EXPECT_EQ(SystemVolumeQueries(labels.path()).volumeLabel("/")->label, "");
    EXPECT_EQ(SystemVolumeQueries(labels / "missing").volumeLabel("/")->label, "");
}

TEST(VolumeSpace, FiguresInBytesOrNoneForAMissingPath) {
    const TempDir temp("nimbora-space");
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(temp.path().c_str(), &volume), 0);
    const auto space = volume::spaceOf(temp.path());
    ASSERT_TRUE(space.has_value());
    // f_blocks counts units of f_frsize: 256 blocks of 4096 bytes are 1048576 bytes.
    EXPECT_EQ(space->total, static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize);
    // Free space can change between two calls, so it is only checked against the total.
    EXPECT_LE(space->available, space->total);
    EXPECT_FALSE(volume::spaceOf(temp / "missing").has_value());
}

}  // namespace
}  // namespace nimbora::test
