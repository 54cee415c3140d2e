// The built driver tool on this machine: its banner and report of the real system, and, in a
// mount namespace of the test's own, its report and fix of a FUSE device node made for the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tools/ostrel/BuildStamp.h"
#include "tools/ostrel/FactReader.h"
#include "tools/ostrel/Requirements.h"

namespace nimbora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built program as a child process and judges it by its lines, exit status and effect on
// a device node. One test compares its report with the same checks made in this process on the
// machine's root. PrivateDeviceTest goes further: a shell in its own mount namespace makes a node,
// binds it over /dev/fuse and starts a copy of the program as root or as a named user. The last
// test runs the CMake script that writes the build stamp and looks into the header it makes.
struct ProgramRun {
    std::vector<std::string> lines;  // standard output
    int exitStatus = -1;             // -1: did not end normally
};

// Output is read to its end before the wait, since a child with a full pipe would otherwise never
// finish.
ProgramRun run(const std::vector<std::string>& argv) {
    ProgramRun result;
    ChildProcess child(argv);
    while (const auto line = child.readLine(60s)) result.lines.push_back(*line);
    const auto status = child.wait(30s);
    // A child killed by a signal, or still running after the wait, keeps -1, which no real exit
    // status can equal: those run from 0 to 255.
    if (status && WIFEXITED(*status)) result.exitStatus = WEXITSTATUS(*status);
    return result;
}

const std::string kInstalled = std::string("Driver installed: Version ") + OSTREL_PKG_CONFIG_FUSE3 + ".0";

TEST(OstrelProgram, ReportsThisMachine) {
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/fuse";
    const ProgramRun result = run({OSTREL_PROGRAM});
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_GE(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[0], std::string(OSTREL_PROGRAM) + " " + ostrel::kBuildStamp);
    // The day is padded with a space, so both " 1" and "22" match. The whole text must match, so a
    // trailing line break would fail.
    EXPECT_TRUE(std::regex_match(ostrel::kBuildStamp,
                                 std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4})")))
        << ostrel::kBuildStamp;
    // Whatever this machine lacks, the program says what the checks over its root say.
    const ostrel::RootFolder root("/");
    const bool installed = ostrel::assess(ostrel::readDriverFacts(root, OSTREL_MULTIARCH)).installed();
    EXPECT_EQ(result.lines[1], installed ? kInstalled : "Driver is not installed");
}

// Runs the program (a copy every user can run) in a mount namespace where /dev/fuse is a node
// of the test's own, with `mode`, so the machine's device is never touched.
class PrivateDeviceTest : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root only, to make a device node and a mount namespace";
        // A bind mount needs an existing target, so the machine must have the device even though
        // it is covered.
        if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/fuse";
        // A trial run, because even root may be refused a namespace, for instance inside a
        // container.
        if (run({"unshare", "-m", "--propagation", "private", "true"}).exitStatus != 0)
            GTEST_SKIP() << "no mount namespace can be made here";
        // Lets other users reach and run the copy; the build folder may be closed to them.
        fs::permissions(temp_.path(), fs::perms(0755));
        fs::copy_file(OSTREL_PROGRAM, program_);
        fs::permissions(program_, fs::perms(0755));
    }

    // The node is made and mounted as root, and only then does setpriv drop to `user`; an empty
    // `user` stays root.
    ProgramRun runWithDevice(unsigned mode, const std::string& arguments, const std::string& user) {
        std::string runAs;
        if (!user.empty()) {
            const passwd* account = ::getpwnam(user.c_str());
            if (account == nullptr) ADD_FAILURE() << "no user " << user;
            // ASSERT_ macros cannot be used in a function that returns a value, so the failure is
            // added and an empty run returned.
            if (account == nullptr) return {};
            runAs = "setpriv --reuid=" + std::to_string(account->pw_uid) +
                    " --regid=" + std::to_string(account->pw_gid) + " --clear-groups ";
        }
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", mode);
        // The node lies in the temporary folder and outlives its namespace, and mknod fails on an
        // existing name.
        fs::remove(node_);
        // Status 77 marks a failed setup, apart from the program's own codes. With exec the
        // program's status becomes the shell's, and the error file is opened by root before the
        // user changes.
        const std::string script = "mknod -m " + std::string(octal) + " '" + node_.string() +
                                   "' c 10 229 && mount --bind '" + node_.string() +
                                   "' /dev/fuse || exit 77; exec " + runAs + "'" + program_.string() + "' " +
                                   arguments + " 2>'" + errors_.string() + "'";
        // Private propagation keeps the mount from spreading to the machine's own /dev/fuse.
        return run({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
    }

    std::string errors() const { return readFile(errors_); }

    // Must stay first: members are initialised in order of declaration, and the paths below are
    // built from it.
    TempDir temp_{"nimbora-ostrel-program"};
    const fs::path program_ = temp_ / "ostrel";
    const fs::path node_ = temp_ / "fuse";
    const fs::path errors_ = temp_ / "errors";
    const std::string banner_ = program_.string() + " " + ostrel::kBuildStamp;
};

TEST_F(PrivateDeviceTest, ReportsRefusesAsUserAndFixesAsRoot) {
    const ProgramRun open = runWithDevice(0666, "", "");
    ASSERT_EQ(open.exitStatus, 0) << errors();
    ASSERT_EQ(open.lines, (std::vector<std::string>{banner_, kInstalled, ""})) << errors();
    EXPECT_EQ(errors(), "");

    const ProgramRun asUser = runWithDevice(0600, "i", "nobody");
    // The tool's -1 arrives as 255, since only the low eight bits of an exit status survive.
    EXPECT_EQ(asUser.exitStatus, 255);
    EXPECT_EQ(asUser.lines,
              (std::vector<std::string>{banner_, "Installing driver", "Unable to install driver: "}));
    EXPECT_EQ(
        errors(),
        "Exception thrown\ndevice: /dev/fuse has mode 0600: users other than root cannot mount; fix: chmod "
        "0666 /dev/fuse, as root\n");
    struct stat status {};
    ASSERT_EQ(::stat(node_.c_str(), &status), 0);
    // The bind mount shows the same inode, so the node's mode outside the namespace tells what
    // happened to /dev/fuse inside; the mask removes the file type bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Starts from a fresh node with mode 0600, not from the one the user's run left.
    const ProgramRun asRoot = runWithDevice(0600, "i", "");
    EXPECT_EQ(asRoot.exitStatus, 0) << errors();
    EXPECT_EQ(asRoot.lines, (std::vector<std::string>{banner_, "Installing driver", "chmod 0666 /dev/fuse"}));
    ASSERT_EQ(::stat(node_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
}

TEST(OstrelBuildStamp, TakesTheTimeFromSourceDateEpoch) {
    const std::pair<const char*, const char*> cases[] = {
        {"1345639345", "Wed Aug 22 12:42:25 2012"},
        {"0", "Thu Jan  1 00:00:00 1970"},
        {"1343865600", "Thu Aug  2 00:00:00 2012"},
    };
    TempDir temp("nimbora-ostrel-stamp");
    for (const auto& [epoch, stamp] : cases) {
        const ScopedEnvironment environment(std::map<std::string, std::string>{{"SOURCE_DATE_EPOCH", epoch}});
        const fs::path header = temp / "BuildStamp.h";
        const ProgramRun result =
            run({OSTREL_CMAKE, "-DOUTPUT=" + header.string(), "-P", OSTREL_BUILD_STAMP_SCRIPT});
        // Asserted because the header of an earlier round would otherwise be read in place of this
        // one.
        ASSERT_EQ(result.exitStatus, 0);
        EXPECT_NE(readFile(header).find(std::string("kBuildStamp[] = \"") + stamp + "\";"), std::string::npos)
            << epoch << ": " << readFile(header);
    }
}

}  // namespace
}  // namespace nimbora::test
