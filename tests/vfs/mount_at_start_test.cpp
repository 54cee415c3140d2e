// Opening folders at start: where each is presented, from which of its copies its tree comes, and
// two folders that start together. Against the local service, with real folders under a temporary
// home and the drive replaced by a hook that records its call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/runtime/Analytics.h"
#include "core/runtime/MountRequest.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/InitialManifests.h"
#include "core/session/MachineID.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/MountTestSupport.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace mount_at_start_test {

using test::VfsTestService;

// Seeds folder records and manifests, mounts them through VirtualFilesystem and checks where each
// one lands, which copy its tree is built from and what the record says afterwards. Each test
// fills the shared ConfigStore, which this accessor reaches, and calls the fixture's mount, which
// files the tree there before mounting it. A folder presented as a drive ends in
// RecordingDrive::mount, whose call log the tests read back; a mirrored one keeps a mirror until
// it is unmounted. The store and the drive log outlive a single case, so cases reset the folders,
// use fresh uuids or compare call counts before and after.
ConfigStore& configStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// What the drive was asked, and what the folder and its record said meanwhile.
struct DriveCall {
    std::string name;
    std::string mountPoint;
    bool mounted = false;
    FileSystemState state = FileSystemState_NotMounted;
};

// The drive hook: records each call; while `holdDrives` is set a call returns only once it is
// cleared, as a mounted drive does until it is unmounted.
class RecordingDrive {
  public:
    // The log and the hold flag are static, because the hook is a plain static function with no
    // object to reach. They are cleared before the hook is installed, so a new instance starts
    // with no calls and not holding.
    RecordingDrive() {
        reset();
        setMountVirtualDrive(&RecordingDrive::mount);
    }
    ~RecordingDrive() {
        // Lets go of any call still held before the hook is removed; otherwise a mount thread
        // would sit in the hook until its own time limit.
        release();
        setMountVirtualDrive(nullptr);
    }
    RecordingDrive(const RecordingDrive&) = delete;
    RecordingDrive& operator=(const RecordingDrive&) = delete;

    std::vector<DriveCall> calls() const {
        std::lock_guard lock(mutex());
        return state().calls;
    }
    void hold() {
        std::lock_guard lock(mutex());
        state().holding = true;
    }
    // Waits (a generous bound) until `count` drives are mounted.
    bool waitForMounted(std::size_t count) {
        std::unique_lock lock(mutex());
        // Returns the predicate's last value, so running out of time gives false instead of
        // hanging the test. The log only grows until the next reset, so this counts calls made
        // since construction, not the drives held at the moment.
        return changed().wait_for(lock, std::chrono::seconds(30),
                                  [&] { return state().calls.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex());
        state().holding = false;
        // One condition variable serves both the test waiting for calls and the hooks waiting to
        // be let go, so all waiters are woken and each checks its own predicate.
        changed().notify_all();
    }

  private:
    struct State {
        std::vector<DriveCall> calls;
        bool holding = false;
    };
    static std::mutex& mutex() {
        static std::mutex driveMutex;
        return driveMutex;
    }
    static std::condition_variable& changed() {
        static std::condition_variable driveChanged;
        return driveChanged;
    }
    static State& state() {
        static State drives;  // guarded by mutex()
        return drives;
    }
    static void reset() {
        // Takes the lock itself. The mutex is not recursive, so this must not be called by code
        // that already holds it.
        std::lock_guard lock(mutex());
        state() = State();
    }
    static int mount(const std::string& name, const std::string& mountPoint,
                     const std::shared_ptr<VirtualFilesystem>& folder) {
        // The record is read before the drive lock is taken, so the store is not called with that
        // lock held. What is read here is the state during the mount; by the time the mount
        // returns, the record has changed again.
        FilesystemInfo record;
        configStore().getFilesystem(folder->folderUuid(), record);
        std::unique_lock lock(mutex());
        state().calls.push_back({name, mountPoint, folder->mounted(), record.state});
        changed().notify_all();
        // Waiting gives up the mutex, which lets a second drive enter and be logged while the
        // first is held. Without a hold the predicate is true at once and the hook returns
        // immediately, so to the caller the drive has already ended. After 60 seconds it returns
        // even if nobody released it.
        changed().wait_for(lock, std::chrono::seconds(60), [] { return !state().holding; });
        return 0;
    }
};

class MountAtStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        resetMachineIdForTesting();
    }
    void TearDown() override {
        // Mirrored trees are unmounted before the store forgets their folders. The queues are then
        // drained while the temporary folders still exist, because the fixture's members are
        // destroyed only after TearDown.
        for (const VirtualFilesystemPtr& tree : mirrored_) {
            if (tree->mirror()) tree->unmount(false);
        }
        configStore().resetFoldersForTesting();
        test::drainOSUpdateQueue();
        test::drainUuidSyncQueue();
        resetMachineIdForTesting();
    }

    // A folder's record and its local manifest (one file), built on this computer or another.
    std::string seedFolder(std::int32_t type, const std::string& mountPoint, bool builtHere,
                           const std::string& description = "Photos") {
        const std::string uuid = generateUuidString();
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = uuid;
        record.description = description;
        record.mountPoint = mountPoint;
        record.folderType = type;
        record.active = true;
        configStore().addFilesystem(record, false);
        VirtualFilesystem content;
        {
            // Guards the header edits only; the lock is released before createEntry and
            // saveLocalManifest are called.
            std::lock_guard lock(content.treeLock());
            content.header().uuid = uuid;
            content.header().folderType = type;
            // The origin in the manifest header is what separates a folder built elsewhere from
            // one built here. A new tree's own origin is left alone for the latter. The choice
            // matters for sync and backup folders, which are presented differently in the two
            // cases.
            if (!builtHere) content.header().originUUID = "another-computer";
        }
        content.createEntry("/a.txt", 0644, nullptr);
        content.saveLocalManifest({});
        return uuid;
    }

    static MountParms parmsOf(const std::string& uuid) {
        FilesystemInfo record;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The braces below fill MountParms by position, so their order must
        // follow its fields.
        EXPECT_TRUE(configStore().getFilesystem(uuid, record));
        return {record.manifestBlockId, record.manifestKey, record.mountPoint,
                record.description,     record.uuid,        record.folderType};
    }

    // Mounts as the mount thread does: a new tree, filed as the folder's open tree first.
    std::pair<std::int32_t, VirtualFilesystemPtr> mount(const MountParms& parms) {
        auto tree = std::make_shared<VirtualFilesystem>();
        configStore().addVirtualFilesystem(parms.uuid, tree);
        // For a drive this returns only after the hook has returned, so a held drive blocks the
        // calling thread here. For a mirrored folder it returns with the mirror still in place.
        const std::int32_t result = tree->mountCloudifiedFolder(tree, parms);
        if (tree->mirror()) {
            // Two threads may be in this function at once when folders start together, hence the
            // lock. Only trees with a mirror are kept, because those still need unmounting at the
            // end.
            std::lock_guard lock(mirroredMutex_);
            mirrored_.push_back(tree);
        }
        return {result, tree};
    }

    // "<home>", "<product>" and "<local>" in `text` replaced by those folders.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> names[] = {{"<home>", home_.home().string()},
                                                             {"<product>", home_.product().string()},
                                                             {"<local>", local_.path().string()}};
        for (const auto& [name, value] : names) {
            // Searches from the start again after each replacement, which ends only because a
            // folder's path does not contain its own placeholder. Text without placeholders comes
            // back unchanged, so an expected mount point of "" stays "".
            for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }

    // Members are destroyed in reverse order, so drive_ releases its calls and removes the hook
    // before local_ and home_ are destroyed.
    const test::FixedAdapter adapter_;
    test::TemporaryHome home_;
    const test::FixedVolumes volumes_;
    test::TempDir local_{"mount-local"};
    test::CoreMessageRecorder messages_;
    RecordingDrive drive_;
    std::mutex mirroredMutex_;
    std::vector<VirtualFilesystemPtr> mirrored_;  // guarded by mirroredMutex_
};

// Folder types as stored in the record and the manifest header. In these tests type 0 goes to the
// drive hook and type 4 is mirrored, while type 5 is mirrored if built here and a drive if built
// elsewhere.
constexpr std::int32_t kDrive = 0;
constexpr std::int32_t kSync = 4;
constexpr std::int32_t kBackup = 5;

// Each case starts from empty folders, puts its obstacles in place, mounts one folder and compares
// the result, the tree, the record and the drive log. Together the cases fix the order of
// candidates: the configured path, then the description in the product folder, then the
// description with a number.
TEST_F(MountAtStartTest, WhereEachFolderIsPresented) {
    struct Case {
        std::string name;
        std::int32_t type;
        bool builtHere;
        std::string configured;
        std::string expected;  // the mount point; "" for none
        std::int32_t result;
        std::vector<std::string> occupied = {};  // mount points of other open folders
        std::vector<std::string> files = {};     // regular files in the way
        bool mirroredBefore = false;             // sync records under the folder's uuid
        std::string moved = {};                  // the folder's "mountpoints" record
        std::string description = "Photos";
    };
    // 300 bytes of two-byte characters: 127 of them fit in a name.
    std::string longName;
    // The cut must leave room for a number and still fall between characters. With a limit of 255
    // bytes, " (1)" takes 4 and leaves 251, which would split a two-byte character, so 250 bytes
    // of the name are kept and the whole is 254 bytes long.
    for (int i = 0; i < 150; ++i) longName += "\u00e9";
    // The 20 paths tried for this folder: the configured one, the plain description and the
    // numbers 1 to 18. With a regular file at each of them, the mount is expected to give up with
    // -1.
    std::vector<std::string> everyCandidate = {"<local>/file", "<product>/Photos"};
    for (int n = 1; n <= 18; ++n) everyCandidate.push_back("<product>/Photos (" + std::to_string(n) + ")");
    // Fields are given by position and trailing ones may be left out, so a case that changes only
    // the description must still spell out the defaults before it. The backup case's kept.txt also
    // serves to make its local folder exist, because a backup folder built here is refused when
    // its folder is missing.
    const std::vector<Case> cases = {
        {"a drive at its configured folder, created", kDrive, true, "<local>/new/Drive", "<local>/new/Drive",
         0},
        {"the home folder", kDrive, true, "<home>", "<product>/Home Folder ", 0},
        {"the configured folder held by another open folder",
         kDrive,
         true,
         "<local>/same",
         "<product>/Photos",
         0,
         {"<local>/same"}},
        {"the description held too",
         kDrive,
         true,
         "<local>/same",
         "<product>/Photos (1)",
         0,
         {"<local>/same", "<product>/Photos"}},
        {"a regular file in the way",
         kDrive,
         true,
         "<local>/file",
         "<product>/Photos",
         0,
         {},
         {"<local>/file"}},
        {"a relative candidate", kDrive, true, "relative-mount/Photos", "<product>/Photos", 0},
        {"a network path", kDrive, true, "//nas/share/Music", "<product>/Music", 0},
        {"a mount-point record",
         kDrive,
         true,
         "<local>/configured",
         "<local>/moved",
         0,
         {},
         {},
         false,
         "<local>/moved"},
        {"a backup folder built elsewhere is a drive", kBackup, false, "<local>/backup", "<product>/Photos",
         0},
        {"a sync folder built elsewhere is mirrored in the product folder", kSync, false, "<local>/sync",
         "<product>/Photos", 0},
        {"a sync folder built here is mirrored at its folder", kSync, true, "<local>/sync", "<local>/sync",
         0},
        {"a backup folder built here is mirrored at its folder",
         kBackup,
         true,
         "<local>/backup",
         "<local>/backup",
         0,
         {},
         {"<local>/backup/kept.txt"}},
        {"a sync folder mirrored here before, its folder missing",
         kSync,
         true,
         "<local>/gone",
         "",
         -1,
         {},
         {},
         true},
        {"a backup folder built here, its folder missing", kBackup, true, "<local>/gone", "", -1},
        {"a description that is no folder name",
         kDrive,
         true,
         "<local>/same",
         "<product>/__",
         0,
         {"<local>/same"},
         {},
         false,
         {},
         ".."},
        {"a description holding both separators",
         kDrive,
         false,
         "<local>/x",
         "<product>/a_b_c",
         0,
         {},
         {},
         false,
         {},
         "a/b\\c"},
        {"a description longer than a name, cut on a character",
         kSync,
         false,
         "<local>/x",
         "<product>/" + longName.substr(0, 254),
         0,
         {},
         {},
         false,
         {},
         longName},
        {"a long description with a number, within the limit",
         kDrive,
         false,
         "<local>/x",
         "<product>/" + longName.substr(0, 250) + " (1)",
         0,
         {"<product>/" + longName.substr(0, 254)},
         {},
         false,
         {},
         longName},
        {"every candidate failing, a drive", kDrive, true, "<local>/file", "", -1, {}, everyCandidate},
        {"every candidate failing, mirrored", kSync, true, "<local>/file", "", -1, {}, everyCandidate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse paths such as "<product>/Photos", so leftovers of an earlier case would
        // get in the way of the next. The local folder is made again, but the product folder is
        // not: apart from the obstacles written below, it is left to the mount.
        std::filesystem::remove_all(local_.path() / "");
        std::filesystem::remove_all(home_.product());
        std::filesystem::create_directories(local_.path());
        configStore().resetFoldersForTesting();
        for (const std::string& file : c.files) test::writeFile(expand(file), "in the way");
        std::vector<VirtualFilesystemPtr> others;
        for (const std::string& path : c.occupied) {
            // These trees are never mounted. Being filed as open with a mount point is enough to
            // make that path count as taken, even though no such folder exists on disk.
            others.push_back(std::make_shared<VirtualFilesystem>());
            others.back()->setMountPoint(expand(path));
            configStore().addVirtualFilesystem(others.back()->folderUuid(), others.back());
        }
        const std::string uuid = seedFolder(c.type, expand(c.configured), c.builtHere, c.description);
        if (c.mirroredBefore) {
            // A sync record for a file in the missing folder marks it as mirrored here before.
            // That turns the outcome around: a sync folder built here normally gets its local
            // folder created, but with such a record the mount must fail. The path is fixed, so
            // the flag only suits a case configured at "<local>/gone".
            VFSEntry entry;
            entry.type = kFileEntry;
            saveUuidElkEntry(expand("<local>/gone/a.txt"), entry, uuid);
            ASSERT_TRUE(hasSyncRecords(uuid));
        }
        if (!c.moved.empty()) {
            ASSERT_TRUE(
                configStore().accountRecordStore()->writeElkRecord(uuid, expand(c.moved), "mountpoints"));
        }
        // Messages are cleared for each case so that the failure count below belongs to it alone.
        // The drive log is not cleared, so its size is noted and compared instead.
        messages_.clear();
        const std::size_t drivesBefore = drive_.calls().size();
        const auto [result, tree] = mount(parmsOf(uuid));

        EXPECT_EQ(result, c.result);
        const std::string expected = expand(c.expected);
        EXPECT_EQ(tree->mountPoint(), expected);
        // The rule for how a folder is presented: sync is mirrored wherever it was built, backup
        // only when built here, and the rest are drives. A mirror exists only if a mount point was
        // found as well.
        const bool mirrored = c.type == kSync || (c.type == kBackup && c.builtHere);
        EXPECT_EQ(tree->mirror() != nullptr, mirrored && !expected.empty());
        const std::vector<DriveCall> calls = drive_.calls();
        FilesystemInfo record;
        ASSERT_TRUE(configStore().getFilesystem(uuid, record));
        if (expected.empty()) {
            EXPECT_EQ(calls.size(), drivesBefore);
            EXPECT_EQ(record.state, FileSystemState_NotMounted);
            EXPECT_TRUE(record.mountedPath.empty());
        } else {
            EXPECT_EQ(record.mountedPath, expected);
            // A drive's record already reads as not mounted here, because the hook returned at
            // once and the mount ended with it, yet the path it was mounted at stays in the
            // record. The mounted state is checked through the logged call below.
            EXPECT_EQ(record.state, mirrored ? FileSystemState_Mounted : FileSystemState_NotMounted);
            EXPECT_TRUE(std::filesystem::is_directory(expected));
            EXPECT_EQ(SafeSingleton<Analytics>::instance()->counters().count("TotalMountBytes"), 1u);
        }
        if (!mirrored && !expected.empty()) {
            ASSERT_EQ(calls.size(), drivesBefore + 1);
            // The drive gets the description as written, even where the mount point needed a
            // changed name: ".." is passed as the name while the folder is "<product>/__".
            EXPECT_EQ(calls.back().name, c.description);
            EXPECT_EQ(calls.back().mountPoint, expected);
            EXPECT_TRUE(calls.back().mounted);
            EXPECT_EQ(calls.back().state, FileSystemState_Mounted);
            EXPECT_FALSE(tree->mounted());
            // When the drive ends, the store drops the folder's open tree; the tree itself lives
            // on through the pointer held here.
            EXPECT_EQ(configStore().getVirtualFilesystem(uuid), nullptr);
        }
        if (c.result == -1) {
            // Said so; a missing local folder is never created again.
            EXPECT_EQ(messages_.count(CoreMessage::MountFailed), 1u);
            EXPECT_FALSE(std::filesystem::exists(expand("<local>/gone")));
        }
        // A relative path would be created under the working directory of the test, so that is
        // where this looks.
        EXPECT_FALSE(std::filesystem::exists("relative-mount"));
        if (tree->mirror()) {
            EXPECT_TRUE(tree->unmount(false));
        }
    }
}

// Each case leaves copies of the manifest in different places and identifies the one used by the
// entry in the mounted tree. Every record also names a manifest block, so loading any other copy
// shows that it is preferred to the block.
TEST_F(MountAtStartTest, TheTreeComesFromTheFirstCopyThatHasOne) {
    struct Case {
        std::string name;
        // Leaves the folder's copies where the case needs them.
        std::function<void(const std::string& uuid)> arrange;
        std::int32_t result;
        std::string file;                    // an entry the tree holds ("" when the copy has none)
        std::vector<std::string> sent = {};  // what the mount registered, committed and uploaded, sorted
        // True only where the local record wins: the kept text is then left alone, while a kept
        // text that supplies the tree is erased.
        bool keptTextLeft = false;
    };
    // Builds the bytes of a manifest with a single entry, whose path tells the copies apart. Given
    // another folder's uuid, it makes a copy whose header disagrees with the record; the tree must
    // still end up with the record's uuid.
    const auto saved = [](const std::string& uuid, const std::string& path) {
        VirtualFilesystem content;
        {
            std::lock_guard lock(content.treeLock());
            content.header().uuid = uuid;
        }
        content.createEntry(path, 0644, nullptr);
        return content.buildManifest().bytes;
    };
    // A fatal assertion in one of these lambdas leaves only the lambda, not the test, so the mount
    // below still runs.
    const std::vector<Case> cases = {
        {"the local record before a kept text",
         [&](const std::string& uuid) {
             ASSERT_TRUE(configStore().accountFolderLogs()->writeVelkLog(uuid, saved(uuid, "/local.txt")));
             configStore().setValue(uuid, saved(uuid, "/kept.txt"));
         },
         0,
         "/local.txt",
         {"FS-PUT-MANIFEST"},  // the server held none
         true},
        {"a kept text, then erased",
         [&](const std::string& uuid) { configStore().setValue(uuid, saved(uuid, "/kept.txt")); }, 0,
         "/kept.txt"},
        {"the server's copy",
         [&](const std::string& uuid) {
             ASSERT_TRUE(configStore().uploadManifest(uuid, saved(uuid, "/server.txt"), true));
         },
         0, "/server.txt"},
        {"the server's copy made from another folder: the record's uuid",
         [&](const std::string& uuid) {
             ASSERT_TRUE(
                 configStore().uploadManifest(uuid, saved(generateUuidString(), "/copied.txt"), true));
         },
         0, "/copied.txt"},
        {"a kept text made from another folder: the record's uuid",
         [&](const std::string& uuid) {
             configStore().setValue(uuid, saved(generateUuidString(), "/text.txt"));
         },
         0, "/text.txt"},
        {"the record's manifest block: registered, committed, configuration uploaded",
         [](const std::string&) {},
         0,
         "",
         {"CONFIG-PUT", "FS-CREATE-HASH", "FS-PUT-MANIFEST"}},
        {"the block with its registration refused: committed and uploaded all the same",
         [](const std::string&) { VfsTestService::service().hookFail("FS-CREATE-HASH", 1, "error"); },
         -2,
         "",
         {"CONFIG-PUT", "FS-CREATE-HASH", "FS-PUT-MANIFEST"}},
    };
    // One path serves all the cases, since the drive of each has ended by the time its mount
    // returns.
    const std::string drive = expand("<local>/drive");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = generateUuidString();
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = uuid;
        record.description = "Photos";
        record.mountPoint = drive;
        record.manifestBlockId = std::string(initial_manifests::kMyZededuvi.blockId);
        record.manifestKey = std::string(initial_manifests::kMyZededuvi.key);
        configStore().addFilesystem(record, false);
        c.arrange(uuid);
        // Marked after the copies are arranged, so that an upload made to put a copy on the server
        // is not counted as sent by the mount.
        const VfsTestService::TranscriptMark mark = VfsTestService::mark();
        const std::size_t drivesBefore = drive_.calls().size();
        const auto [result, tree] = mount(parmsOf(uuid));
        // Removes a refusal the case may have set up, so that it cannot reach the next one.
        VfsTestService::service().clearHooks();

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(drive_.calls().size(), drivesBefore + (c.result == 0 ? 1 : 0));
        std::vector<std::string> sent;
        for (const std::string& line : VfsTestService::sentSince(mark)) {
            // No manifest is asked for under the plain folder uuid: none is ever stored there.
            EXPECT_NE(line.rfind("FS-GET-MANIFEST:" + uuid, 0), 0u) << line;
            // The request's name is the part before the first colon; a line without a colon is
            // taken whole.
            const std::string word = line.substr(0, line.find(':'));
            if (word == "FS-CREATE-HASH" || word == "FS-PUT-MANIFEST" || word == "CONFIG-PUT")
                sent.push_back(word);
        }
        std::sort(sent.begin(), sent.end());  // connection by connection, not in time
        // Compared as an ordered list, so the names in each case must be written in sorted order
        // too.
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(!configStore().getValue(uuid).empty(), c.keptTextLeft);
        EXPECT_EQ(tree->folderUuid(), uuid);
        if (!c.file.empty()) {
            EXPECT_NE(tree->getEntry(c.file), nullptr);
        }
        configStore().removeValue(uuid);
    }

    // Nothing anywhere: -2, the record's state as it was, nothing mounted.
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = generateUuidString();
    record.mountPoint = drive;
    // Starts as mounted, so that a mount which wrongly reset the state to not mounted would show
    // below.
    record.state = FileSystemState_Mounted;
    configStore().addFilesystem(record, false);
    const std::size_t drivesBefore = drive_.calls().size();
    const auto [result, tree] = mount(parmsOf(record.uuid));
    EXPECT_EQ(result, -2);
    EXPECT_EQ(drive_.calls().size(), drivesBefore);
    ASSERT_TRUE(configStore().getFilesystem(record.uuid, record));
    EXPECT_EQ(record.state, FileSystemState_Mounted);
    EXPECT_TRUE(tree->mountPoint().empty());
}

TEST_F(MountAtStartTest, TwoFoldersStartingTogetherNeverShareAMountPoint) {
    // Set before the threads start, so that the first drive is still mounted while the second
    // folder looks for its place. If the first could end early, its path would be free again and
    // nothing would be tested.
    drive_.hold();
    const std::string configured = expand("<local>/shared");
    const std::string first = seedFolder(kDrive, configured, true, "First");
    const std::string second = seedFolder(kDrive, configured, true, "Second");
    // Both elements exist beforehand and each thread writes only its own, so no lock is needed.
    std::vector<std::pair<std::int32_t, VirtualFilesystemPtr>> mounts(2);
    std::thread one([&] { mounts[0] = mount(parmsOf(first)); });
    std::thread two([&] { mounts[1] = mount(parmsOf(second)); });
    // The answer is kept and asserted only after both joins: leaving the test with a running
    // std::thread object would end the program. The release comes before the joins, which would
    // otherwise wait for the hook's time limit.
    const bool bothMounted = drive_.waitForMounted(2);
    drive_.release();
    one.join();
    two.join();
    ASSERT_TRUE(bothMounted);
    std::vector<std::string> points;
    for (const DriveCall& call : drive_.calls()) points.push_back(call.name + " " + call.mountPoint);
    // The folder names lead each string, so "First" sorts before "Second" whatever the paths are
    // and two possible lists are enough.
    std::sort(points.begin(), points.end());
    // Whichever came first has the configured folder; the other its description's.
    const std::vector<std::string> firstWon = {"First " + configured, "Second " + expand("<product>/Second")};
    const std::vector<std::string> secondWon = {"First " + expand("<product>/First"), "Second " + configured};
    EXPECT_TRUE(points == firstWon || points == secondWon) << ::testing::PrintToString(points);
    EXPECT_EQ(mounts[0].first, 0);
    EXPECT_EQ(mounts[1].first, 0);
}

// Two mirrored folders of one name keep their local folders across starts, whichever mounts first,
// and a third of that name never takes a local folder bound to either of them.
TEST_F(MountAtStartTest, SameNamedMirroredFoldersKeepTheirLocalFoldersAcrossStarts) {
    // Built elsewhere, so the folders are placed in the product folder by description and their
    // configured paths are not used.
    const std::string first = seedFolder(kSync, expand("<local>/a"), false, "Documents");
    const std::string second = seedFolder(kSync, expand("<local>/b"), false, "Documents");
    std::map<std::string, std::string> chosen;
    for (const std::string& uuid : {first, second}) {
        const auto [result, tree] = mount(parmsOf(uuid));
        ASSERT_EQ(result, 0);
        chosen[uuid] = tree->mountPoint();
        // Unmounted before the next folder mounts, so the second gets " (1)" although the first is
        // no longer open. The name is held by the first folder's binding to it, not by an open
        // tree.
        EXPECT_TRUE(tree->unmount(false));
    }
    EXPECT_EQ(chosen[first], expand("<product>/Documents"));
    EXPECT_EQ(chosen[second], expand("<product>/Documents (1)"));

    const std::string third = seedFolder(kSync, expand("<local>/c"), false, "Documents");
    // The third starts while neither of the others is open and must still pass over both their
    // folders. The second then mounts before the first, which shows that the order of starting
    // does not decide the names.
    for (const std::string& uuid : {third, second, first}) {
        SCOPED_TRACE(uuid);
        const auto [result, tree] = mount(parmsOf(uuid));
        ASSERT_EQ(result, 0);
        if (uuid == third) {
            EXPECT_EQ(tree->mountPoint(), expand("<product>/Documents (2)"));
        } else {
            EXPECT_EQ(tree->mountPoint(), chosen[uuid]);
        }
    }
}

// Two mirrored folders of one name that have no "mountpoints" record yet (last mirrored before
// those were kept) find their local folders again by the sync records each folder keeps,
// whichever starts first; a local folder whose records are another folder's is never taken.
TEST_F(MountAtStartTest, MirroredFoldersWithoutARecordFindTheirLocalFoldersByTheirSyncRecords) {
    struct Case {
        std::string name;
        bool firstMirrored;   // "<product>/Documents" holds a.txt, recorded under the first folder
        bool secondMirrored;  // "<product>/Documents (1)" holds a.txt, recorded under the second
        bool secondStartsFirst;
        std::string firstExpected;  // "" for not mounted
        std::string secondExpected;
        bool secondFolderGone = false;  // the second's local folder was removed since
    };
    const std::string documents = "<product>/Documents";
    const std::string numbered = "<product>/Documents (1)";
    const std::vector<Case> cases = {
        {"both mirrored before, the second starts first", true, true, true, documents, numbered},
        {"both mirrored before, the first starts first", true, true, false, documents, numbered},
        {"only the first mirrored before, the second starts first", true, false, true, documents, numbered},
        {"only the second mirrored before, the second starts first", false, true, true, documents, numbered},
        {"the second's folder gone: it takes no other", true, true, true, documents, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_.product());
        configStore().resetFoldersForTesting();
        const std::string first = seedFolder(kSync, expand("<local>/a"), false, "Documents");
        const std::string second = seedFolder(kSync, expand("<local>/b"), false, "Documents");
        // Sets up what an earlier mirror would have left: a file on disk and a sync record for it
        // under the folder's uuid, with no "mountpoints" record. The file's text names its folder
        // and the recorded size matches that text.
        for (const auto& [uuid, mirrored, folder] : {std::tuple{first, c.firstMirrored, documents},
                                                     std::tuple{second, c.secondMirrored, numbered}}) {
            if (!mirrored) continue;
            const std::string content = "mirrored with " + uuid;
            test::writeFile(expand(folder + "/a.txt"), content);
            VFSEntry entry;
            entry.type = kFileEntry;
            entry.size = content.size();
            saveUuidElkEntry(expand(folder + "/a.txt"), entry, uuid);
        }
        // Only the folder on disk goes; its sync records stay. They still tie the second folder to
        // that path, so it must fail instead of moving to another.
        if (c.secondFolderGone) std::filesystem::remove_all(expand(numbered));

        std::map<std::string, std::string> chosen;
        for (const std::string& uuid :
             c.secondStartsFirst ? std::vector{second, first} : std::vector{first, second}) {
            // The first of the two stays mounted while the other starts. With only the second
            // mirrored before and starting first, it must go to "Documents (1)" although
            // "Documents" is free, leaving that for the first.
            const auto [result, tree] = mount(parmsOf(uuid));
            chosen[uuid] = tree->mountPoint();
            EXPECT_EQ(result, tree->mountPoint().empty() ? -1 : 0);
        }
        EXPECT_EQ(chosen[first], expand(c.firstExpected));
        EXPECT_EQ(chosen[second], expand(c.secondExpected));
        // Mirrors are ended before the next case deletes the product folder beneath them, and the
        // list is emptied so that TearDown does not visit these trees again.
        for (const VirtualFilesystemPtr& tree : mirrored_) {
            if (tree->mirror()) tree->unmount(false);
        }
        mirrored_.clear();
    }
}

}  // namespace mount_at_start_test
}  // namespace nimbora
