// The run command (scripts/run --no-build with this build) as a user runs it: it starts the local
// service and nimbora-core, which registers or signs in with the demo account and mounts the
// account's folders; files go into them; Ctrl-C (SIGINT to the command's process group) stops it.
// A later run on a machine without the core's own folders must find every file on the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora::test {
namespace {

using namespace std::chrono_literals;

// Liveness bounds, about ten times what a loaded machine takes under the sanitizers.
constexpr auto kStartLimit = 300s;
constexpr auto kUploadLimit = 300s;
constexpr auto kStopLimit = 120s;

constexpr const char* kDriveFolder = "My Zededuvi";
constexpr const char* kSyncFolder = "My Sync";

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// One run of the run command, in a session of its own so that SIGINT to its process group is what
// Ctrl-C in its terminal sends.
class CommandRun {
  public:
    // `withErrors`: the program's error stream is read as its output.
    explicit CommandRun(bool withErrors = false)
        : process_(withErrors
                       ? std::vector<std::string>{"setsid", "sh", "-c", "exec \"$0\" --no-build \"$1\" 2>&1",
                                                  std::string(NIMBORA_SOURCE_DIR) + "/scripts/run",
                                                  NIMBORA_BUILD_DIR}
                       : std::vector<std::string>{"setsid", std::string(NIMBORA_SOURCE_DIR) + "/scripts/run",
                                                  "--no-build", NIMBORA_BUILD_DIR}) {}

    // The exit status once the program ended by itself.
    std::optional<int> exitStatus() {
        const std::optional<int> status = process_.wait(kStopLimit);
        ended_ = status.has_value();
        return status;
    }

    ~CommandRun() {
        if (!ended_) {
            ::kill(-process_.pid(), SIGINT);
            if (!process_.wait(kStopLimit)) ::kill(-process_.pid(), SIGKILL);
        }
    }

    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    // The next line that starts with `prefix`, the lines before it kept in seen(); nullopt when the
    // program ends or `limit` passes first.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<std::string> line = process_.readLine(left);
            if (!line) return std::nullopt;
            seen_.push_back(*line);
            if (line->rfind(prefix, 0) == 0) return line;
        }
    }

    // Waits for "Ready" (and the upload line that follows it once the start's uploads are done);
    // every folder's mount point, or "" for a folder that was not mounted.
    std::map<std::string, std::string> waitUntilReady() {
        std::map<std::string, std::string> mounts;
        const auto ready = waitFor("Ready", kStartLimit);
        EXPECT_TRUE(ready) << "no \"Ready\"; the program wrote:\n" << transcript();
        if (!ready) return mounts;
        for (const std::string& line : seen_) {
            for (const std::string& kind : {std::string("Mounted \""), std::string("Folder \"")}) {
                if (line.rfind(kind, 0) != 0) continue;
                const std::size_t close = line.find('"', kind.size());
                const std::string name = line.substr(kind.size(), close - kind.size());
                mounts[name] = kind == "Mounted \"" ? line.substr(line.find("\" at ") + 5) : "";
            }
        }
        EXPECT_TRUE(waitFor("All changes uploaded", kUploadLimit)) << transcript();
        return mounts;
    }

    // Ctrl-C: the exit status (0 expected) once the program ended. When the drive refuses the
    // orderly unmount (the kernel may still hold a handle it let go of just before), the program
    // says so, and a second Ctrl-C forces the stop, as a user would.
    std::optional<int> interrupt() {
        ::kill(-process_.pid(), SIGINT);
        if (const auto line = waitFor("Files are open", kStopLimit)) {
            std::cerr << "The first Ctrl-C was refused: " << *line << std::endl;
            ::kill(-process_.pid(), SIGINT);
        }
        const std::optional<int> status = process_.wait(kStopLimit);
        ended_ = status.has_value();
        return status;
    }

    // The account line of the start: "Registered and signed in as ..." or "Signed in as ...".
    std::string accountLine() const {
        for (const std::string& line : seen_) {
            if (line.find("igned in as ") != std::string::npos) return line;
        }
        return "";
    }

    std::string email() const {
        const std::string line = accountLine();
        const std::size_t at = line.find(" as ");
        return at == std::string::npos ? "" : line.substr(at + 4, line.find(' ', at + 4) - at - 4);
    }

    std::string transcript() const {
        std::string text;
        for (const std::string& line : seen_) text += "  " + line + "\n";
        return text;
    }

  private:
    ChildProcess process_;
    std::vector<std::string> seen_;
    bool ended_ = false;
};

class RunCommandTest : public ::testing::Test {
  protected:
    RunCommandTest()
        : environment_({{"HOME", home().native()},
                        {"NIMBORAHOMEDIR", home().native()},
                        {"APPDATA", appData().native()}},
                       {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "NIMBORACACHEDIR", "XDG_DATA_HOME",
                        "NIMBORA_API_HOST", "NIMBORA_SYNC_HOST", "NIMBORA_BOOTSTRAP_HOST",
                        "NIMBORA_CA_BUNDLE", "NIMBORA_TLS", "NIMBORA_PORT"}) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(appData());
    }

    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path appData() const { return root_ / "appdata"; }
    std::filesystem::path productFolder(const std::string& name) const { return home() / "Nimbora" / name; }
    std::filesystem::path accountFile() const { return appData() / "NimboraApp" / "demo-account"; }

    // Accounts the service keeps on disk.
    int serviceAccounts() const {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(
                 appData() / "NimboraApp" / "LocalService" / "accounts", error)) {
            if (entry.is_directory()) ++count;
        }
        return count;
    }

    // This machine as a fresh one would be, but for the demo account file and the service's data:
    // the core's cache and application folders and the sync folder's local copy go.
    void forgetLocalState() {
        std::filesystem::remove_all(appData() / "NimboraApp" / "Data");
        std::filesystem::remove_all(appData() / "NimboraApp" / "Application Support");
        std::filesystem::remove_all(productFolder(kSyncFolder));
    }

    // Whether the drive half can run here; the reason when not.
    static std::optional<std::string> driveUnavailable() { return fuseUnavailableReason(); }

    TempDir root_{"run-command"};
    ScopedEnvironment environment_;
};

// Polls until `path` holds `bytes` (a mirrored folder downloads in the background).
bool eventuallyHolds(const std::filesystem::path& path, const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kUploadLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (std::filesystem::file_size(path, error) == bytes.size() && !error && readFile(path) == bytes)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST_F(RunCommandTest, FilesReachTheServiceAndComeBackOnAFreshMachine) {
    const std::optional<std::string> noDrive = driveUnavailable();
    const std::string big = randomBytes(3 << 20, 1);
    const std::string named = "Grüße aus 日本\n";
    const std::string synced = randomBytes(1 << 20, 2);
    const std::string namedFile = "Grüße 日本.txt";
    std::string email;
    {
        CommandRun first;
        const auto mounts = first.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(first.accountLine().rfind("Registered and signed in as ", 0), 0u) << first.transcript();
        email = first.email();
        EXPECT_EQ(std::filesystem::status(accountFile()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << first.transcript();
        const std::filesystem::path syncFolder = mounts.at(kSyncFolder);
        ASSERT_FALSE(syncFolder.empty()) << first.transcript();

        writeFile(syncFolder / "synced.bin", synced);
        EXPECT_TRUE(first.waitFor("All changes uploaded", kUploadLimit)) << first.transcript();
        if (!noDrive) {
            ASSERT_FALSE(mounts.at(kDriveFolder).empty()) << first.transcript();
            const std::filesystem::path drive = mounts.at(kDriveFolder);
            writeFile(drive / "big.bin", big);
            writeFile(drive / namedFile, named);
            EXPECT_TRUE(first.waitFor("All changes uploaded", kUploadLimit)) << first.transcript();
        }
        EXPECT_EQ(first.interrupt(), std::optional<int>(0)) << first.transcript();
        if (!noDrive) {
            EXPECT_FALSE(isMountPoint(mounts.at(kDriveFolder)));
        }
    }
    ASSERT_FALSE(HasFailure());

    forgetLocalState();
    {
        CommandRun second;
        const auto mounts = second.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(second.accountLine().rfind("Signed in as ", 0), 0u) << second.transcript();
        EXPECT_EQ(second.email(), email);
        EXPECT_EQ(serviceAccounts(), 1);
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << second.transcript();
        EXPECT_TRUE(eventuallyHolds(std::filesystem::path(mounts.at(kSyncFolder)) / "synced.bin", synced));
        if (!noDrive) {
            const std::filesystem::path drive = mounts.at(kDriveFolder);
            EXPECT_EQ(readFile(drive / "big.bin"), big);
            EXPECT_EQ(readFile(drive / namedFile), named);
        }
        EXPECT_EQ(second.interrupt(), std::optional<int>(0)) << second.transcript();
        if (!noDrive) {
            EXPECT_FALSE(isMountPoint(mounts.at(kDriveFolder)));
        }
    }
    if (noDrive) GTEST_SKIP() << "the drive half did not run: " << *noDrive;
}

// An account file the program must not use ends it with a message naming the file, exit status 1;
// the file stays as it was.
TEST_F(RunCommandTest, AnAccountFileThatCannotBeUsedEndsTheProgramNamingIt) {
    using std::filesystem::perms;
    const std::string wellFormed =
        "email=demo-nobodyhere@example.invalid\npassword=Abcdefghijklmnopqrstuvwx\nquestion1=0\nquestion2="
        "1\n";
    const perms ownerOnly = perms::owner_read | perms::owner_write;
    const struct {
        const char* name;
        std::string text;
        perms permissions;
        const char* says;
    } cases[] = {
        {"others may read it", wellFormed, ownerOnly | perms::group_read | perms::others_read,
         "may be read or changed by other users"},
        {"damaged", "email demo@example.invalid\n", ownerOnly, "is damaged"},
        {"refused by the service", wellFormed, ownerOnly, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(accountFile().parent_path());
        writeFile(accountFile(), c.text);
        std::filesystem::permissions(accountFile(), c.permissions);
        CommandRun run(true);
        const std::optional<std::string> line = run.waitFor("nimbora-core: ", kStartLimit);
        ASSERT_TRUE(line) << run.transcript();
        EXPECT_NE(line->find(accountFile().string()), std::string::npos) << *line;
        EXPECT_NE(line->find(c.says), std::string::npos) << *line;
        const std::optional<int> status = run.exitStatus();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(readFile(accountFile()), c.text);
        EXPECT_EQ(std::filesystem::status(accountFile()).permissions() & perms::all, c.permissions);
    }
}

// A folder for which no mount point can be made is reported with its reason, the others mount,
// and the start still reaches "Ready"; nothing is said to be mounted where nothing is.
TEST_F(RunCommandTest, AFolderThatCannotMountIsReportedAndTheStartReachesReady) {
    // Files in the way of every mount point the drive's folder may take.
    writeFile(productFolder(kDriveFolder), "in the way");
    for (int n = 1; n <= 18; ++n) {
        writeFile(productFolder(std::string(kDriveFolder) + " (" + std::to_string(n) + ")"), "in the way");
    }
    CommandRun run;
    const auto mounts = run.waitUntilReady();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(mounts.count(kDriveFolder), 1u) << run.transcript();
    EXPECT_EQ(mounts.at(kDriveFolder), "") << run.transcript();
    EXPECT_NE(run.transcript().find("Folder \"" + std::string(kDriveFolder) + "\" was not mounted: "),
              std::string::npos)
        << run.transcript();
    ASSERT_EQ(mounts.count(kSyncFolder), 1u) << run.transcript();
    EXPECT_TRUE(std::filesystem::is_directory(mounts.at(kSyncFolder))) << run.transcript();
    EXPECT_EQ(run.interrupt(), std::optional<int>(0)) << run.transcript();
}

// A change the program has not uploaded when it is stopped reaches the service in the next run:
// a drive's through its folder log, a sync folder's through the start-up scan. A third run on a
// fresh machine finds both.
TEST_F(RunCommandTest, AChangeJustBeforeAQuitReachesTheServiceAfterTheNextStart) {
    const std::optional<std::string> noDrive = driveUnavailable();
    const std::string late = randomBytes(700 << 10, 3);
    const std::string lateSync = randomBytes(600 << 10, 4);
    {
        CommandRun first;
        const auto mounts = first.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << first.transcript();
        writeFile(std::filesystem::path(mounts.at(kSyncFolder)) / "late sync.bin", lateSync);
        // Past the watcher's two-second round and the upload it brings: the mirror has most likely
        // carried the file into its tree and its records, while the folder's manifest, sent some
        // seconds after a change, is not on the server yet.
        std::this_thread::sleep_for(3500ms);
        if (!noDrive) writeFile(std::filesystem::path(mounts.at(kDriveFolder)) / "late drive.bin", late);
        EXPECT_EQ(first.interrupt(), std::optional<int>(0)) << first.transcript();
    }
    {
        CommandRun second;
        second.waitUntilReady();
        EXPECT_EQ(second.interrupt(), std::optional<int>(0)) << second.transcript();
    }
    ASSERT_FALSE(HasFailure());

    forgetLocalState();
    {
        CommandRun third;
        const auto mounts = third.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << third.transcript();
        EXPECT_TRUE(
            eventuallyHolds(std::filesystem::path(mounts.at(kSyncFolder)) / "late sync.bin", lateSync));
        if (!noDrive) {
            EXPECT_EQ(readFile(std::filesystem::path(mounts.at(kDriveFolder)) / "late drive.bin"), late);
        }
        EXPECT_EQ(third.interrupt(), std::optional<int>(0)) << third.transcript();
    }
    if (noDrive) GTEST_SKIP() << "the drive half did not run: " << *noDrive;
}

// A sync folder found empty at a start while its cloud folder is not (a disk not mounted at its
// place, files moved away) stops syncing: the program says so, with the reason and how to resume,
// and the cloud keeps the files.
TEST_F(RunCommandTest, ASyncFolderFoundEmptyStopsAndTheProgramSaysWhatToDo) {
    const std::string kept = randomBytes(300 << 10, 5);
    // In the folder before the first start: its start-up scan, which the start's uploads count,
    // takes it up.
    const std::filesystem::path syncFolder = productFolder(kSyncFolder);
    std::filesystem::create_directories(syncFolder);
    writeFile(syncFolder / "kept.bin", kept);
    {
        CommandRun first;
        const auto mounts = first.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << first.transcript();
        ASSERT_EQ(std::filesystem::path(mounts.at(kSyncFolder)), syncFolder) << first.transcript();
        EXPECT_EQ(first.interrupt(), std::optional<int>(0)) << first.transcript();
    }
    ASSERT_FALSE(HasFailure());
    for (const auto& item : std::filesystem::directory_iterator(syncFolder))
        std::filesystem::remove_all(item);
    {
        CommandRun second;
        const std::optional<std::string> line =
            second.waitFor("Folder \"" + std::string(kSyncFolder) + "\"", kStartLimit);
        ASSERT_TRUE(line) << second.transcript();
        EXPECT_NE(line->find("empty"), std::string::npos) << *line;
        EXPECT_NE(line->find("restore the folder and its files"), std::string::npos) << *line;
        EXPECT_NE(line->find("remove the folder from your account"), std::string::npos) << *line;
        EXPECT_TRUE(std::filesystem::is_empty(syncFolder));
        EXPECT_EQ(second.interrupt(), std::optional<int>(0)) << second.transcript();
    }
    forgetLocalState();
    {
        CommandRun third;
        const auto mounts = third.waitUntilReady();
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(mounts.count(kSyncFolder), 1u) << third.transcript();
        EXPECT_TRUE(eventuallyHolds(std::filesystem::path(mounts.at(kSyncFolder)) / "kept.bin", kept));
        EXPECT_EQ(third.interrupt(), std::optional<int>(0)) << third.transcript();
    }
}

}  // namespace
}  // namespace nimbora::test
