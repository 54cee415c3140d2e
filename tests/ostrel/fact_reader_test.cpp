// Fixture roots read into fact records and judged: damaged, missing and odd files make their
// requirement unmet with a reason, and reading changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/ostrel/OstrelTestSupport.h"
#include "tests/support/core/TempDir.h"
#include "tools/ostrel/DriverTool.h"
#include "tools/ostrel/FactReader.h"
#include "tools/ostrel/Requirements.h"
#include "tools/ostrel/SystemActions.h"

namespace nimbora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ostrel::Assessment;

// Builds a small system tree in a temporary folder, damages it, and passes it through the real
// reader and the real judgement, comparing the resulting finding with the text a user would see.
// The table covers one requirement per row; rows that depend on root's ownership or on a device
// node are skipped for other users. Separate tests cover the search order, the mount limit and a
// missing root. The last one runs the whole tool with real actions and compares snapshots of the
// tree from before and after.
constexpr const char* kMultiarch = "x86_64-linux-gnu";

// The values index Assessment::findings, so their order must match the order in which assess()
// lists its findings.
enum Requirement { kKernel, kDevice, kMounter, kLibrary };

// Everything is read through a RootFolder on the fixture, which keeps the machine's own /proc,
// /dev and libraries out of the result.
Assessment readAndAssess(const fs::path& root) {
    const ostrel::RootFolder folder(root);
    return ostrel::assess(ostrel::readDriverFacts(folder, kMultiarch));
}

// Removes the old entry first so that a link is replaced by a regular file. LibraryIsAFile depends
// on this: its path starts as a link, and opening it for writing would follow the link and leave
// it in place.
void replaceFile(const fs::path& path, const std::string& data) {
    fs::remove(path);
    writeFile(path, data);
}

// create_symlink fails on an existing name, so the old link has to go first. The target is stored
// as plain text and need not exist, which lets cases make dangling or malformed links. Note that
// the link comes first here, the reverse of create_symlink.
void relink(const fs::path& link, const std::string& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
}

// Relative on purpose: joining an absolute path to `root` would discard `root` and reach the real
// system. The expected texts say /lib/... for the same files because the reader comes to them
// through the fixture's lib link.
const fs::path kModules = "usr/lib/modules/6.1.0-test";
const fs::path kLibraryLink = "usr/lib/x86_64-linux-gnu/libfuse3.so.3";
const std::string kNoFuseModule =
    "\"fuse\" is not in /proc/filesystems, and /lib/modules/6.1.0-test/modules.dep lists no fuse module; "
    "fix: "
    "install a kernel with FUSE support";
const std::string kReinstallLibrary = "; fix: reinstall the libfuse3-3 package";

// One damaged tree and the single finding looked at; what the same damage does to the other three
// requirements is not checked.
struct ReaderCase {
    const char* name;
    // Returns nothing, so ASSERT_ macros may be used inside; they leave only the function, not the
    // test, which is why the test looks for fatal failures afterwards.
    std::function<void(const fs::path& root)> change;
    Requirement requirement;
    std::string line;  // the finding's line; empty: the requirement holds
    bool rootOnly = false;
};

// Takes "fuse" out but leaves the near matches fusectl, fuseblk and fuse2, so a reader that
// searched for a substring would wrongly find the file system loaded.
void unloadFuse(const fs::path& root) {
    replaceFile(root / "proc/filesystems", "nodev\tsysfs\nnodev\tfusectl\n\tfuseblk\nfuse2\n");
}
// Leaves only near matches: another module in the fuse folder, a module whose name merely starts
// with fuse, and a bare word without a path. None of them is a fuse.ko, so the list must count as
// having no fuse module.
void dropFuseModule(const fs::path& root) {
    replaceFile(root / kModules / "modules.dep", "kernel/fs/fuse/cuse.ko.xz:\nkernel/fs/fusefs.ko:\nfuse\n");
}

// A null change judges the tree as laid out. For the device that means it is missing, since the
// layout cannot create one without root. The finding's whole line is compared, reason and fix
// alike, so a change of wording in the requirements has to be repeated here.
const ReaderCase kReaderCases[] = {
    {"KernelLoaded", nullptr, kKernel, ""},
    {"KernelModuleNotLoaded", unloadFuse, kKernel,
     "kernel: the fuse module is not loaded: \"fuse\" is not in /proc/filesystems; fix: modprobe fuse, as "
     "root"},
    {"KernelBuiltIn",
     [](const fs::path& root) {
         // The name is gone from /proc/filesystems and from modules.dep, so modules.builtin is the
         // only source left that can meet the requirement. A driver built into the kernel needs no
         // modprobe.
         unloadFuse(root);
         dropFuseModule(root);
         replaceFile(root / kModules / "modules.builtin", "kernel/fs/ext4/ext4.ko\nkernel/fs/fuse/fuse.ko\n");
     },
     kKernel, ""},
    {"KernelLookalikesOnly",
     [](const fs::path& root) {
         unloadFuse(root);
         dropFuseModule(root);
     },
     kKernel, "kernel: " + kNoFuseModule},
    {"KernelDamagedFilesystems",
     [](const fs::path& root) {
         // The s suffix keeps the zero byte; as a plain C string the text would end before its
         // first character. Neither line names the file system: the first has stray bytes around
         // the word, and the second, cut off without a line break, reads "fuse fuse2".
         replaceFile(root / "proc/filesystems", "\0\xff\xfe fuse\x01\nfuse fuse2"s);
         dropFuseModule(root);
     },
     kKernel, "kernel: " + kNoFuseModule},
    {"KernelFilesystemsIsAFolder",
     [](const fs::path& root) {
         // A folder can be opened for reading but not read, which gives the "Is a directory"
         // reason. The module list is left intact, so modprobe is still the advice.
         fs::remove(root / "proc/filesystems");
         fs::create_directory(root / "proc/filesystems");
     },
     kKernel,
     "kernel: the fuse module is not loaded: /proc/filesystems cannot be read (Is a directory); fix: "
     "modprobe "
     "fuse, as root"},
    {"KernelReleaseNamesAnotherFolder",
     [](const fs::path& root) {
         unloadFuse(root);
         dropFuseModule(root);
         // Joined to lib/modules, this release would lead out of that folder. It is treated as
         // unreadable, so the message names the release file and never a path made from its
         // content.
         replaceFile(root / "proc/sys/kernel/osrelease", "../../etc\n");
     },
     kKernel,
     "kernel: \"fuse\" is not in /proc/filesystems, and the running kernel's release cannot be read from "
     "/proc/sys/kernel/osrelease; fix: install a kernel with FUSE support"},
    {"KernelWithoutModuleFolder",
     [](const fs::path& root) {
         unloadFuse(root);
         // The tree has modules for 6.1.0-test only. This is the state after a kernel upgrade
         // without a restart, so the advice is to restart, not to install another kernel.
         replaceFile(root / "proc/sys/kernel/osrelease", "6.2.0-new\n");
     },
     kKernel,
     "kernel: \"fuse\" is not in /proc/filesystems, and /lib/modules/6.2.0-new is missing: the running "
     "kernel's "
     "modules are gone; fix: restart the computer to run the installed kernel"},
    {"KernelWithoutModuleList",
     [](const fs::path& root) {
         unloadFuse(root);
         // The folder remains while its list is gone, which tells this case from the one above:
         // the list can be rebuilt with depmod.
         fs::remove(root / kModules / "modules.dep");
     },
     kKernel,
     "kernel: \"fuse\" is not in /proc/filesystems, and /lib/modules/6.1.0-test/modules.dep cannot be read "
     "(No "
     "such file or directory); fix: depmod, as root"},

    {"DeviceMissing", nullptr, kDevice,
     "device: /dev/fuse is missing; fix: mknod -m 0666 /dev/fuse c 10 229, as root"},
    {"DeviceIsAFile", [](const fs::path& root) { writeFile(root / "dev/fuse", ""); }, kDevice,
     "device: /dev/fuse is a regular file, not the character device 10:229; fix: remove it and mknod -m 0666 "
     "/dev/fuse c 10 229, as root"},
    {"DeviceIsALink", [](const fs::path& root) { fs::create_symlink("/dev/null", root / "dev/fuse"); },
     kDevice,
     "device: /dev/fuse is a symbolic link, not the character device 10:229; fix: remove it and mknod -m "
     "0666 "
     "/dev/fuse c 10 229, as root"},
    {"DeviceOpenToAll",
     [](const fs::path& root) { ASSERT_TRUE(makeCharacterDevice(root / "dev/fuse", 10, 229, 0666)); },
     kDevice, "", true},
    {"DeviceForRootOnly",
     [](const fs::path& root) { ASSERT_TRUE(makeCharacterDevice(root / "dev/fuse", 10, 229, 0600)); },
     kDevice,
     "device: /dev/fuse has mode 0600: users other than root cannot mount; fix: chmod 0666 /dev/fuse, as "
     "root",
     true},
    {"DeviceOfAnotherDriver",
     [](const fs::path& root) { ASSERT_TRUE(makeCharacterDevice(root / "dev/fuse", 1, 3, 0666)); }, kDevice,
     "device: /dev/fuse is the character device 1:3, not the character device 10:229; fix: remove it and "
     "mknod "
     "-m 0666 /dev/fuse c 10 229, as root",
     true},

    {"MounterMissing", [](const fs::path& root) { fs::remove(root / "usr/bin/fusermount3"); }, kMounter,
     "mounter: fusermount3 is missing (looked for /usr/bin/fusermount3, /bin/fusermount3); fix: install the "
     "fuse3 "
     "package"},
    {"MounterIsALink", [](const fs::path& root) { relink(root / "usr/bin/fusermount3", "/bin/true"); },
     kMounter,
     "mounter: /usr/bin/fusermount3 is a symbolic link, not a regular file; fix: reinstall the fuse3 "
     "package"},
    {"MounterOfRoot", nullptr, kMounter, "", true},
    {"MounterInBinOnly",
     [](const fs::path& root) {
         fs::rename(root / "usr/bin/fusermount3", root / "fusermount3");
         fs::create_directory(root / "bin");
         fs::rename(root / "fusermount3", root / "bin/fusermount3");
         // Differs from the usual 04755 but has the set-user-id bit and execution for others, the
         // two bits that the failing mode cases lack: 0755 has no set-user-id and 04750 cannot be
         // run by others.
         ASSERT_EQ(::chmod((root / "bin/fusermount3").c_str(), 04711), 0);
     },
     kMounter, "", true},
    {"MounterOfAnotherUser",
     [](const fs::path& root) { ASSERT_EQ(::chown((root / "usr/bin/fusermount3").c_str(), 1000, 0), 0); },
     kMounter,
     "mounter: /usr/bin/fusermount3 belongs to user 1000, not root; fix: reinstall the fuse3 package", true},
    {"MounterWithoutSetUserId",
     [](const fs::path& root) { ASSERT_EQ(::chmod((root / "usr/bin/fusermount3").c_str(), 0755), 0); },
     kMounter,
     "mounter: /usr/bin/fusermount3 has mode 0755: it is not set-user-id; fix: chmod 4755 "
     "/usr/bin/fusermount3, "
     "as root",
     true},
    {"MounterNotExecutableByUsers",
     [](const fs::path& root) { ASSERT_EQ(::chmod((root / "usr/bin/fusermount3").c_str(), 04750), 0); },
     kMounter,
     "mounter: /usr/bin/fusermount3 has mode 4750: it is not executable by every user; fix: chmod 4755 "
     "/usr/bin/fusermount3, as root",
     true},

    {"LibraryLinked", nullptr, kLibrary, ""},
    {"LibraryAbsoluteLinkStaysInRoot",
     [](const fs::path& root) {
         // The target exists only inside the fixture. If the absolute link were followed from the
         // machine's own root, the file would be missing and the requirement unmet.
         writeFile(root / "opt/fuse/libfuse3.so.3.14.0", "");
         relink(root / kLibraryLink, "/opt/fuse/libfuse3.so.3.14.0");
     },
     kLibrary, ""},
    {"LibraryAbsoluteLinkDanglesInRoot",
     [](const fs::path& root) {
         // The reverse of the case above: the target is gone from the fixture, while the machine
         // running the test may have that very file. It must still be reported as missing.
         fs::remove(root / "usr/lib/x86_64-linux-gnu/libfuse3.so.3.14.0");
         relink(root / kLibraryLink, "/usr/lib/x86_64-linux-gnu/libfuse3.so.3.14.0");
     },
     kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 links to /usr/lib/x86_64-linux-gnu/libfuse3.so.3.14.0, "
     "which "
     "is missing (a regular file is needed)" +
         kReinstallLibrary},
    {"LibraryDangling",
     [](const fs::path& root) { fs::remove(root / "usr/lib/x86_64-linux-gnu/libfuse3.so.3.14.0"); }, kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 links to libfuse3.so.3.14.0, which is missing (a regular "
     "file "
     "is needed)" +
         kReinstallLibrary},
    {"LibraryLinkOfTwoParts", [](const fs::path& root) { relink(root / kLibraryLink, "libfuse3.so.3.14"); },
     kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 links to \"libfuse3.so.3.14\", not to libfuse3.so.3.X.Y" +
         kReinstallLibrary},
    {"LibraryLinkPastSixteenBits",
     [](const fs::path& root) { relink(root / kLibraryLink, "libfuse3.so.3.70000.0"); }, kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 links to \"libfuse3.so.3.70000.0\", not to "
     "libfuse3.so.3.X.Y" +
         kReinstallLibrary},
    {"LibraryLinkWithLineBreak",
     [](const fs::path& root) { relink(root / kLibraryLink, "libfuse3.so.3.14.0\nx"); }, kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 links to \"libfuse3.so.3.14.0\\x0ax\", not to "
     "libfuse3.so.3.X.Y" +
         kReinstallLibrary},
    {"LibraryIsAFile", [](const fs::path& root) { replaceFile(root / kLibraryLink, ""); }, kLibrary,
     "library: /lib/x86_64-linux-gnu/libfuse3.so.3 is a regular file, not a link to libfuse3.so.3.X.Y" +
         kReinstallLibrary},
    {"LibraryFolderMissing", [](const fs::path& root) { fs::remove_all(root / "usr/lib/x86_64-linux-gnu"); },
     kLibrary,
     "library: libfuse3.so.3 is missing (looked for /lib/x86_64-linux-gnu/libfuse3.so.3); fix: install the "
     "libfuse3-3 package"},
    {"LibraryWithoutLibFolders", [](const fs::path& root) { fs::remove(root / "lib"); }, kLibrary,
     "library: libfuse3.so.3 is missing; fix: install the libfuse3-3 package"},
};

class FactReaderTest : public testing::TestWithParam<ReaderCase> {};

// The tree is laid out healthy and then damaged, so a finding can be traced to the row's change
// alone.
TEST_P(FactReaderTest, JudgesTheRequirement) {
    const ReaderCase& c = GetParam();
    // Checked before the tree is made, so a skipped row costs nothing.
    if (c.rootOnly && ::geteuid() != 0)
        GTEST_SKIP() << "runs as root only, to own files as root or make devices";
    TempDir root("nimbora-ostrel-root");
    layOutHealthyRoot(root.path());
    if (c.change) c.change(root.path());
    // Stops after a failed ASSERT_ in the change, since judging a half-changed tree would add a
    // misleading second failure.
    if (HasFatalFailure()) return;

    const Assessment assessment = readAndAssess(root.path());
    const ostrel::Finding& finding = assessment.findings.at(c.requirement);
    // An empty line means the requirement must hold; if it does not, the finding's own line is
    // printed to show why.
    if (c.line.empty()) {
        EXPECT_TRUE(finding.met) << finding.line();
    } else {
        EXPECT_FALSE(finding.met);
        EXPECT_EQ(finding.line(), c.line);
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, FactReaderTest, testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Gives the reader two candidates for both the library and the mounter. The second library,
// 3.16.2, is the newer one, so a reader that preferred the highest version would fail here.
TEST(FactReader, ReadsLibfuseVersionAndMounterInSearchOrder) {
    TempDir root("nimbora-ostrel-root");
    layOutHealthyRoot(root.path());
    // A second lib folder with another version: the first in name order is taken.
    writeFile(root / "lib64/x86_64-linux-gnu/libfuse3.so.3.16.2", "");
    // The fixture has no lib64 of its own and create_symlink makes no parent folders, so the
    // library file is written first.
    fs::create_symlink("libfuse3.so.3.16.2", root / "lib64/x86_64-linux-gnu/libfuse3.so.3");
    writeFile(root / "bin/fusermount3", "");

    const ostrel::RootFolder folder(root.path());
    const ostrel::DriverFacts facts = ostrel::readDriverFacts(folder, kMultiarch);
    // Both mounters are kept in the facts, in search order. The count is asserted because the next
    // lines index the list.
    ASSERT_EQ(facts.mounters.size(), 2u);
    EXPECT_EQ(facts.mounters[0].path, "usr/bin/fusermount3");
    EXPECT_EQ(facts.mounters[0].file.mode, 04755u);
    const Assessment assessment = ostrel::assess(facts);
    ASSERT_TRUE(assessment.libraryVersion);
    // The link gives three numbers, 3.14.0; the version's text always has four, with 0 at the end
    // here.
    EXPECT_EQ(assessment.libraryVersion->text(), "3.14.0.0");
    EXPECT_EQ(assessment.libraryPath, "lib/x86_64-linux-gnu/libfuse3.so.3");
}

// The last valid line wins (4, then 1000, gives 1000) and spaces around the equals sign are
// required. Comments, negative numbers, trailing letters and leading stray bytes make a line count
// for nothing. The tree holds only etc/fuse.conf, so the reader must also cope with all else
// missing.
TEST(FactReader, MountLimitIsTakenAsFusermountReadsIt) {
    const std::map<std::string, std::optional<unsigned long>> cases = {
        {"mount_max = 8\n", 8},
        {"  mount_max = 15  \r\n", 15},
        {"mount_max = 4\nmount_max = 1000\n", 1000},
        {"mount_max=8\n", std::nullopt},
        {"#mount_max = 8\n", std::nullopt},
        {"mount_max = -3\nmount_max = 8x\n", std::nullopt},
        {"\0\xffmount_max = 2"s, std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        TempDir root("nimbora-ostrel-root");
        writeFile(root / "etc/fuse.conf", text);
        const ostrel::RootFolder folder(root.path());
        // An empty optional equals only another empty one, so "no limit found" cannot pass for a
        // limit of 0.
        EXPECT_EQ(ostrel::readDriverFacts(folder, kMultiarch).mountMax, expected) << text;
    }
}

TEST(FactReader, MissingRootMeetsNothing) {
    const Assessment assessment = readAndAssess("/nonexistent/nimbora-ostrel-root");
    // Without this count an empty list would pass the loop below unnoticed.
    ASSERT_EQ(assessment.findings.size(), 4u);
    for (const ostrel::Finding& finding : assessment.findings)
        EXPECT_FALSE(finding.met) << finding.requirement;
    // The module folder is missing here too, but so is the kernel's release, and a restart would
    // not bring back the other three requirements.
    EXPECT_FALSE(assessment.onlyRestartHelps);
}

// Every entry under `root`, with its type, mode, owner, size, time and link text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    // Links to folders are listed but not entered, so what lies behind lib -> usr/lib appears
    // once, under usr/lib.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The word struct is needed because the function stat hides the type of the same name.
        // lstat describes a link itself, not its target.
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        std::ostringstream text;
        // The mode includes the file type bits. Access time is left out because merely reading a
        // file may change it.
        text << std::oct << status.st_mode << std::dec << " " << status.st_uid << " " << status.st_size << " "
             << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec << " " << status.st_rdev;
        if (entry.is_symlink()) text << " -> " << fs::read_symlink(entry.path()).string();
        entries[entry.path().string()] = text.str();
    }
    return entries;
}

// Breaks the kernel and the mounter, so the install has something it would want to fix, and uses
// the real SystemActions, so a forbidden change would reach the tree and show in the second
// snapshot.
TEST(FactReader, ReadingAndInstallingAsUserChangeNothing) {
    TempDir root("nimbora-ostrel-root");
    layOutHealthyRoot(root.path());
    ASSERT_EQ(::chmod((root / "usr/bin/fusermount3").c_str(), 0755), 0);
    unloadFuse(root.path());
    // Longer than the 255 bytes a Linux file name may have, so no module folder of that name can
    // exist.
    replaceFile(root / "proc/sys/kernel/osrelease", std::string(300, 'x'));
    // Taken after the damage, so that only what the tool does can make a difference.
    const auto before = snapshot(root.path());

    const ostrel::RootFolder folder(root.path());
    ostrel::SystemActions actions(folder);
    std::ostringstream out, err;
    ostrel::DriverToolSetup setup;
    setup.leastLibrary = {3, 14, 0, 0};
    // Set by hand because the test may itself run as root, where file permissions would stop no
    // change; the tool must hold back on this flag alone.
    setup.asRoot = false;
    setup.readFacts = [&] { return ostrel::readDriverFacts(folder, kMultiarch); };
    setup.actions = &actions;
    setup.out = &out;
    setup.err = &err;
    EXPECT_EQ(ostrel::runDriverTool({"ostrel", "i"}, setup), -1);
    // A plain status run still exits with 0, and its report is added to the same streams as the
    // install's.
    EXPECT_EQ(ostrel::runDriverTool({"ostrel"}, setup), 0);
    EXPECT_EQ(snapshot(root.path()), before);
    EXPECT_NE(err.str().find("kernel: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("mounter: "), std::string::npos) << err.str();
}

}  // namespace
}  // namespace nimbora::test
