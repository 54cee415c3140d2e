// The driver tool's command line over fact records: texts, streams, exit codes and the fixes it
// asks for, whoever runs the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "tests/ostrel/OstrelTestSupport.h"
#include "tools/ostrel/DriverTool.h"
#include "tools/ostrel/Requirements.h"

namespace nimbora::test {
namespace {

using ostrel::DriverFacts;
using ostrel::FileFacts;

// Runs runDriverTool in this process on a fact record instead of a real system, so the outcome
// does not depend on the machine or the user. A case starts from healthyFacts(), lets its change
// damage the record, and hands the tool a FakeSystem that both supplies the facts and takes the
// actions. An action that succeeds edits the same record the tool reads, so a later reading shows
// the repair, while a failed one leaves the damage to be reported. Exit code, both streams and
// recorded actions are then compared in full with the case's row.
constexpr const char* kBanner = "/opt/nimbora/ostrel Wed Aug 22 12:42:25 2012\n";

// Pads to four digits, so 0666 gives "0666" and 04755 gives "4755", the form the expected texts
// use.
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

FileFacts goodDevice() {
    return healthyFacts().device;
}

// The system as a fact record; each action is recorded and, unless told to fail, changes the
// record as the real change would.
class FakeSystem final : public ostrel::FixActions {
  public:
    DriverFacts facts;
    // Filled before the failure check, so an action that fails is still listed as tried.
    std::vector<std::string> recorded;
    std::string failure;              // what every action answers when not empty
    bool moduleBringsDevice = false;  // loading the module makes dev/fuse, as the kernel does

    // Takes any command for a successful modprobe; whether the right one was run shows only in the
    // recorded line.
    std::string runProgram(const std::vector<std::string>& arguments) override {
        std::string line = "run";
        for (const std::string& argument : arguments) line += " " + argument;
        recorded.push_back(line);
        if (!failure.empty()) return failure;
        facts.kernel.filesystems.namesFuse = true;
        if (moduleBringsDevice) facts.device = goodDevice();
        return {};
    }
    // Paths come relative to the system's root, without a leading slash, so one is added for the
    // record. The new device is the healthy one whatever numbers and mode were asked for: a wrong
    // argument is caught by the recorded line, not by the next reading.
    std::string createDevice(const std::string& path, unsigned major, unsigned minor, mode_t mode) override {
        recorded.push_back("mknod /" + path + " " + std::to_string(major) + ":" + std::to_string(minor) +
                           " " + octal(mode));
        if (!failure.empty()) return failure;
        facts.device = goodDevice();
        return {};
    }
    // The inode of `checked` goes into the record to prove that the tool hands over the facts of
    // the very file it judged: 11 for the healthy device, 12 for the mounter. A path that matches
    // neither changes no mode, yet still answers success.
    std::string setMode(const std::string& path, const FileFacts& checked, mode_t mode) override {
        recorded.push_back("chmod " + octal(mode) + " /" + path + " inode " + std::to_string(checked.inode));
        if (!failure.empty()) return failure;
        if (path == "dev/fuse") facts.device.mode = mode;
        for (auto& mounter : facts.mounters) {
            if (mounter.path == path) mounter.file.mode = mode;
        }
        return {};
    }
};

struct ToolCase {
    const char* name;
    // May be null, which leaves the healthy record as it is.
    std::function<void(FakeSystem&)> change;
    std::vector<std::string> arguments;  // after the program's path
    bool asRoot;
    std::string out;  // after the banner
    std::string err;
    std::vector<std::string> actions;
    int exit;
};

// Swaps the version by changing where the library's link points. The first two characters are
// dropped, so "3.11.0" becomes "11.0" and the link "libfuse3.so.3.11.0"; the version must
// therefore start with "3.".
void setLibfuse(FakeSystem& system, const std::string& version) {
    system.facts.libraries.front().linkText = "libfuse3.so.3." + version.substr(2);
}
// Leaves the module folder and lists as they were, so the module can still be loaded and modprobe
// is the expected fix.
void unloadModule(FakeSystem& system) {
    system.facts.kernel.filesystems.namesFuse = false;
}
void clearSetUserId(FakeSystem& system) {
    system.facts.mounters.front().file.mode = 0755;
}
void closeDevice(FakeSystem& system) {
    system.facts.device.mode = 0600;
}

// This line and those below are shared by status and install cases, since both commands explain an
// unmet requirement in the same words. They must stay above kToolCases: strings at namespace scope
// are built in order of definition, and the table copies them while it is built.
const std::string kMounterLine =
    "mounter: /usr/bin/fusermount3 has mode 0755: it is not set-user-id; fix: chmod 4755 "
    "/usr/bin/fusermount3, as root\n";
const std::string kDeviceLine =
    "device: /dev/fuse has mode 0600: users other than root cannot mount; fix: chmod 0666 /dev/fuse, as "
    "root\n";
const std::string kOldLibraryLine =
    "library: /lib/x86_64-linux-gnu/libfuse3.so.3 is libfuse 3.11.0, older than the 3.14.0 the kit needs; "
    "fix: upgrade the libfuse3-3 package\n";
const std::string kNothingRemoved =
    "Uninstalling driver\nNothing was removed: FUSE support belongs to the system\n";

// The rows also fix the command's rules: letters count in either case and unknown ones are skipped
// ("xIz" installs), install wins over uninstall ("ui"), and two arguments print the banner only.
// Status exits with 0 even when the driver is not installed.
const ToolCase kToolCases[] = {
    {"StatusInstalled", nullptr, {}, false, "Driver installed: Version 3.14.0.0\n\n", "", {}, 0},
    {"StatusWithoutSetUserId", clearSetUserId, {}, false, "Driver is not installed\n", kMounterLine, {}, 0},
    {"StatusOfOldLibfuse",
     [](FakeSystem& s) { setLibfuse(s, "3.11.0"); },
     {},
     false,
     "Driver installed: Version 3.11.0.0\n\n",
     kOldLibraryLine,
     {},
     0},
    {"StatusWithLowMountLimit",
     [](FakeSystem& s) { s.facts.mountMax = 8; },
     {},
     false,
     "Driver installed: Version 3.14.0.0\n\n",
     "warning: /etc/fuse.conf sets mount_max = 8: each user can mount fewer FUSE file systems than the 16 "
     "drives the program may mount\n",
     {},
     0},
    {"InstallWhenInstalled",
     nullptr,
     {"xIz"},
     true,
     "",
     "Driver already installed, version 3.14.0.0\n",
     {},
     0},
    {"InstallAndUninstallOnlyInstall",
     nullptr,
     {"ui"},
     true,
     "",
     "Driver already installed, version 3.14.0.0\n",
     {},
     0},
    {"UpgradeOfOldLibfuseFails",
     [](FakeSystem& s) { setLibfuse(s, "3.11.0"); },
     {"i"},
     true,
     "Upgrading to version 3.14.0.0\n",
     "Exception thrown\n" + kOldLibraryLine + "Could not upgrade driver\n",
     {},
     -1},
    {"InstallLoadsModuleAsRoot",
     unloadModule,
     {"i"},
     true,
     "Installing driver\nmodprobe fuse\n",
     "",
     {"run modprobe fuse"},
     0},
    {"InstallLoadsModuleThatBringsDevice",
     [](FakeSystem& s) {
         unloadModule(s);
         // An empty record stands for a missing file. Module and device are both absent here, but
         // only modprobe may be recorded: the tool has to read the facts again after loading the
         // module, or it would go on to create a device that already exists.
         s.facts.device = FileFacts{};
         s.moduleBringsDevice = true;
     },
     {"i"},
     true,
     "Installing driver\nmodprobe fuse\n",
     "",
     {"run modprobe fuse"},
     0},
    {"InstallCreatesMissingDevice",
     [](FakeSystem& s) { s.facts.device = FileFacts{}; },
     {"I"},
     true,
     "Installing driver\nmknod -m 0666 /dev/fuse c 10 229\n",
     "",
     {"mknod /dev/fuse 10:229 0666"},
     0},
    {"InstallOpensDevice",
     closeDevice,
     {"i"},
     true,
     "Installing driver\nchmod 0666 /dev/fuse\n",
     "",
     {"chmod 0666 /dev/fuse inode 11"},
     0},
    {"InstallSetsMounterModeAsRoot",
     clearSetUserId,
     {"i"},
     true,
     "Installing driver\nchmod 4755 /usr/bin/fusermount3\n",
     "",
     {"chmod 4755 /usr/bin/fusermount3 inode 12"},
     0},
    {"InstallMakesEachFix",
     [](FakeSystem& s) {
         // Two faults in one run pin the order of the fixes, device before mounter.
         closeDevice(s);
         clearSetUserId(s);
     },
     {"i"},
     true,
     "Installing driver\nchmod 0666 /dev/fuse\nchmod 4755 /usr/bin/fusermount3\n",
     "",
     {"chmod 0666 /dev/fuse inode 11", "chmod 4755 /usr/bin/fusermount3 inode 12"},
     0},
    {"InstallAsUserChangesNothing",
     clearSetUserId,
     {"i"},
     false,
     "Installing driver\nUnable to install driver: \n",
     "Exception thrown\n" + kMounterLine,
     {},
     -1},
    {"InstallWithFailingFix",
     [](FakeSystem& s) {
         closeDevice(s);
         // The device keeps mode 0600 because the action fails, so standard error holds two
         // reports: first the action's own answer, then the requirement that is still unmet.
         s.failure = "cannot set mode 0666 on /dev/fuse: Read-only file system";
     },
     {"i"},
     true,
     "Installing driver\nchmod 0666 /dev/fuse\nUnable to install driver: \n",
     "Exception thrown\ncannot set mode 0666 on /dev/fuse: Read-only file system\nException thrown\n" +
         kDeviceLine,
     {"chmod 0666 /dev/fuse inode 11"},
     -1},
    {"InstallOverOldLibfuseFails",
     [](FakeSystem& s) {
         // The closed device is repaired, but no action can replace an old library, so the run
         // still ends with -1 and names only the library. With the library as the sole fault the
         // tool speaks of upgrading instead, as in UpgradeOfOldLibfuseFails.
         closeDevice(s);
         setLibfuse(s, "3.11.0");
     },
     {"i"},
     true,
     "Installing driver\nchmod 0666 /dev/fuse\nUnable to install driver: \n",
     "Exception thrown\n" + kOldLibraryLine,
     {"chmod 0666 /dev/fuse inode 11"},
     -1},
    {"InstallWithoutKernelModulesAsksForRestart",
     [](FakeSystem& s) {
         unloadModule(s);
         // With the folder and both lists gone there is no module to load, so even root gets no
         // action, only the request to restart and exit code 1.
         s.facts.kernel.moduleFolder = FileFacts{};
         s.facts.kernel.moduleList = {false, ENOENT, false};
         s.facts.kernel.builtInModules = {false, ENOENT, false};
     },
     {"i"},
     true,
     "Installing driver\nReboot required.\n",
     "",
     {},
     1},
    {"Uninstall", nullptr, {"U"}, true, kNothingRemoved, "", {}, 0},
    {"UninstallWithIcon", nullptr, {"uf"}, true, kNothingRemoved, "", {}, 0},
    {"UninstallWhenNotInstalled", closeDevice, {"u"}, true, "", "", {}, 0},
    {"IconOnly", clearSetUserId, {"f"}, true, "", "", {}, 0},
    {"TwoArguments", clearSetUserId, {"i", "u"}, true, "", "", {}, 0},
};

class DriverToolTest : public testing::TestWithParam<ToolCase> {};

TEST_P(DriverToolTest, PrintsFixesAndExits) {
    const ToolCase& c = GetParam();
    FakeSystem system;
    system.facts = healthyFacts();
    // Calling an empty std::function throws, hence the check for rows without a change.
    if (c.change) c.change(system);

    std::ostringstream out, err;
    ostrel::DriverToolSetup setup;
    setup.buildStamp = "Wed Aug 22 12:42:25 2012";
    // Equal to the healthy version, so the cases also show that the least version itself is
    // accepted.
    setup.leastLibrary = {3, 14, 0, 0};
    setup.asRoot = c.asRoot;
    // Returns a copy of the record as it stands at that moment, so facts the tool already holds do
    // not change under it when an action edits the system.
    setup.readFacts = [&] { return system.facts; };
    setup.actions = &system;
    setup.out = &out;
    setup.err = &err;
    std::vector<std::string> argv{"/opt/nimbora/ostrel"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

    EXPECT_EQ(ostrel::runDriverTool(argv, setup), c.exit);
    EXPECT_EQ(out.str(), kBanner + c.out);
    EXPECT_EQ(err.str(), c.err);
    // Compares order and number too; an empty list means the tool tried no change at all.
    EXPECT_EQ(system.recorded, c.actions);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, DriverToolTest, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nimbora::test
