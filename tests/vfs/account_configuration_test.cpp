// The account configuration against the local service: when it is uploaded, what comes back from
// the local copy, the order in which a merge's consequences run, and bad configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/InitialManifests.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/ConfigurationMerge.h"
#include "core/vfs/ConfigurationText.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/ConfigurationTestSupport.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace account_configuration_test {

using test::VfsTestService;

using test::configurationOf;
using test::syncFolderRecord;
constexpr const char* kU1 = test::kFolderUuid1;
constexpr const char* kU2 = test::kFolderUuid2;

// The same instance VfsTestService signed in, so the account's uuid and data key are at hand. It
// outlives a single test, which is why the fixture clears its folders before and after.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// Stores `encrypted` as the account's configuration on the service.
void putServerCopy(const std::string& encrypted) {
    // ASSERT_TRUE leaves this helper and not the calling test: after a failed put the test runs on
    // against the service's previous copy.
    ServerConnectionLease lease;
    ASSERT_TRUE(lease.get()->putConfig(store().getUserUuid(), encrypted));
}

// Encrypts under the account's own data key, so a sync can decrypt and merge the result as if
// another machine had uploaded it.
void putServerConfiguration(const std::vector<FilesystemInfo>& folders) {
    putServerCopy(encryptString(store().getDataKey(), configurationOf(folders), kRecordCompress));
}

// Matches the word with its colon at the very start of a line: rfind with position 0 looks nowhere
// else, so a word that turns up later in a command's arguments is not counted.
std::size_t sentCount(const VfsTestService::TranscriptMark& since, const std::string& word) {
    const std::vector<std::string> sent = VfsTestService::sentSince(since);
    return static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [&](const std::string& line) { return line.rfind(word + ":", 0) == 0; }));
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The broadcasts sent so far (each upload of the configuration is followed by one).
std::size_t broadcastCount() {
    // Broadcasts arrive on the "sync" connections, so the API transcript marks do not cover them.
    // The total runs from the service's start, across tests; callers compare two readings.
    const std::vector<std::string> lines = VfsTestService::service().receivedLines(0, "sync");
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("USER-BROADCAST:", 0) == 0;
    }));
}

// Gives a test an account with no folders in memory, in the local copy or on the service. The
// three are independent, and a test fills just those it needs before it calls syncConfig.
class AccountConfigurationTest : public ::testing::Test {
  protected:
    // The order matters: the service comes first because starting it signs the account in, and the
    // folders are cleared before the upload so that an empty list replaces what the previous test
    // left on the server.
    void SetUp() override {
        VfsTestService::service();
        store().resetFoldersForTesting();
        installAccountConfiguration();
        // No records in the local copy or on the server.
        store().uploadConfig();
    }
    void TearDown() override {
        store().setAccountConfigOperations(nullptr);
        store().resetFoldersForTesting();
    }

    // A new configuration object, as after a restart: it reads the local copy again.
    static void restart() { installAccountConfiguration(); }
};

// `local` goes into the store before the sync and `server` onto the service. `uploads` is the
// expected number of both CONFIG-PUT commands and broadcasts; `records` is what the store holds
// after the merge.
struct UploadCase {
    std::string name;
    std::vector<FilesystemInfo> local;
    std::vector<FilesystemInfo> server;
    bool force;
    std::size_t uploads;
    std::size_t records;
};

TEST_F(AccountConfigurationTest, UploadsWhenForcedOrWhenExistingRecordsChangedOrTheTemplateWasRead) {
    FilesystemInfo templateFolder =
        syncFolderRecord(std::string(initial_manifests::kTemplateFolder.uuid), 100);
    // The first and third cases differ in what was there before. Folder 1 merged into an empty
    // store gives 1 record and no upload; merged beside folder 2 it gives 2 records and 1 upload.
    // The template is the exception, uploaded even from an empty store.
    const UploadCase cases[] = {
        {"no records before: a merged folder is not uploaded", {}, {syncFolderRecord(kU1, 100)}, false, 0, 1},
        {"no records before, forced", {}, {syncFolderRecord(kU1, 100)}, true, 1, 1},
        {"records before and a new folder",
         {syncFolderRecord(kU2, 100)},
         {syncFolderRecord(kU1, 100), syncFolderRecord(kU2, 100)},
         false,
         1,
         2},
        {"nothing new", {syncFolderRecord(kU1, 100)}, {syncFolderRecord(kU1, 100)}, false, 0, 1},
        {"the template, with no records before", {}, {templateFolder}, false, 1, 1},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so each starts by dropping the last one's folders, taking a
        // new configuration object and uploading the empty list over the old copies.
        store().resetFoldersForTesting();
        restart();
        store().uploadConfig();
        for (const FilesystemInfo& record : c.local) store().addFilesystem(record, false);
        putServerConfiguration(c.server);
        // Taken after the server copy is put in place, because that put travels over an API
        // connection too and would otherwise be counted as the sync's own upload.
        const auto mark = VfsTestService::mark();
        const std::size_t broadcasts = broadcastCount();

        store().syncConfig(nullptr, "", c.force);

        EXPECT_EQ(sentCount(mark, "CONFIG-GET"), 1u);
        EXPECT_EQ(sentCount(mark, "CONFIG-PUT"), c.uploads);
        // Compared as a difference, since the uploads made while preparing the cases have raised
        // the total already.
        EXPECT_EQ(broadcastCount() - broadcasts, c.uploads);
        EXPECT_EQ(store().getFilesystems().size(), c.records);
    }
}

// The first sync turns the template into a folder whose uuid is derived from the user's uuid, and
// uploads that folder in its place. The second sync must recognise it as the same folder; a uuid
// made up anew would leave two records.
TEST_F(AccountConfigurationTest, TheTemplateIsOneFolderOnEverySyncAndTheServerForgetsIt) {
    putServerConfiguration({syncFolderRecord(std::string(initial_manifests::kTemplateFolder.uuid), 100)});
    store().syncConfig(nullptr, "", false);
    store().syncConfig(nullptr, "", false);
    const auto records = store().getFilesystems();
    ASSERT_EQ(records.size(), 1u);
    const FilesystemInfo& record = records.begin()->second;
    EXPECT_EQ(record.uuid, templateFolderUuid(store().getUserUuid()));
    EXPECT_EQ(record.manifestBlockId, initial_manifests::kTemplateFolder.blockId);
    EXPECT_EQ(record.manifestKey, initial_manifests::kTemplateFolder.key);

    // The upload carries this account's folder, not the template.
    const std::string uploaded =
        decryptString(store().getDataKey(), *VfsTestService::service().config(store().getUserUuid()));
    NimboraDataStructures::Config config;
    ASSERT_TRUE(model::parseMessage(config, uploaded));
    ASSERT_EQ(config.cloudifiedfolders_size(), 1);
    EXPECT_EQ(config.cloudifiedfolders(0).uuid(), record.uuid);
}

TEST_F(AccountConfigurationTest, RecordsComeBackFromTheLocalCopyWithTheServerDown) {
    store().addFilesystem(syncFolderRecord(kU1, 100), false);
    store().addFilesystem(syncFolderRecord(kU2, 200, "/srv/b"), false);
    // Writes the local copy while the store still has both folders; the reset below empties
    // memory, leaving this copy as the source they can come back from.
    store().storeConfig();
    const std::map<std::string, FilesystemInfo> before = store().getFilesystems();

    store().resetFoldersForTesting();
    restart();
    test::CoreMessageRecorder messages;
    ServerConnection unreachable("127.0.0.1:1");  // nothing listens there
    // The connection is passed in so that the sync uses the unreachable one; with nullptr, as
    // elsewhere, it would reach the running service.
    store().syncConfig(&unreachable, "", false);

    const std::map<std::string, FilesystemInfo> after = store().getFilesystems();
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [uuid, record] : before) {
        EXPECT_EQ(after.at(uuid).nimboraTime, record.nimboraTime);
        EXPECT_EQ(after.at(uuid).mountPoint, record.mountPoint);
    }
    EXPECT_EQ(messages.lastFolders().size(), 2u);  // the GUI was told
}

// An open tree whose unmount checks, from another thread, that the configuration's locks are free.
class ProbingTree final : public VirtualFilesystem {
  public:
    // Called by the merge when it closes the tree. It records what it finds and then unmounts as
    // usual, so the rest of the merge proceeds normally.
    bool unmount(bool force) override {
        // Shared with the probing thread, which may still be waiting for a lock after this call
        // has timed out and returned.
        auto probe = std::make_shared<std::promise<void>>();
        std::future<void> done = probe->get_future();
        // A separate thread is needed because a lock held by the calling thread might not block
        // that thread itself. It is detached since joining it would hang for good if the merge
        // still held a lock.
        std::thread([probe] {
            const auto sync = store().lockConfigSync();
            store().getFilesystems();
            probe->set_value();
        }).detach();
        // If the locks are held, the wait ends after 10 seconds with false, and the test fails
        // instead of hanging.
        locksFree = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        forced = force;
        return VirtualFilesystem::unmount(force);
    }
    std::atomic<bool> locksFree{false};
    std::atomic<bool> forced{false};
};

TEST_F(AccountConfigurationTest, AMergeClosesRemovedTreesAndAnnouncesMovesAfterReleasingItsLocks) {
    FilesystemInfo removed = syncFolderRecord(kU1, 100);
    FilesystemInfo moved = syncFolderRecord(kU2, 100, "/srv/b");
    // Both folders are open at time 100, so the server's records at time 200 below are the newer
    // ones.
    for (FilesystemInfo* record : {&removed, &moved}) {
        record->state = FileSystemState_Mounted;
        record->mountedPath = "/mnt/" + record->uuid;
        store().addFilesystem(*record, false);
    }
    auto probing = std::make_shared<ProbingTree>();
    store().addVirtualFilesystem(kU1, probing);
    store().addVirtualFilesystem(kU2, std::make_shared<VirtualFilesystem>());

    FilesystemInfo removedElsewhere = syncFolderRecord(kU1, 200);
    removedElsewhere.removed = true;
    // The second record differs from the local one in mount point and time, and also says not
    // mounted with no mounted path, which lets the checks below tell merged fields from those that
    // stay local.
    putServerConfiguration({removedElsewhere, syncFolderRecord(kU2, 200, "/srv/elsewhere")});
    test::CoreMessageRecorder messages;
    store().syncConfig(nullptr, "", false);

    // Starts out false, so this also fails when the merge never unmounts the tree.
    EXPECT_TRUE(probing->locksFree);
    EXPECT_TRUE(probing->forced);
    EXPECT_EQ(store().getVirtualFilesystem(kU1), nullptr);
    FilesystemInfo record;
    // The removed folder's record stays in the store, marked removed, while its tree is gone and
    // the folder list sent to the GUI leaves it out.
    ASSERT_TRUE(store().getFilesystem(kU1, record));
    EXPECT_EQ(record.state, FileSystemState_Removed);
    EXPECT_TRUE(record.removed);
    EXPECT_EQ(messages.lastFolders().count(kU1), 0u);

    // The moved folder: announced, still open where it was, in its state.
    ASSERT_TRUE(store().getFilesystem(kU2, record));
    // The mount point is taken from the server; the mounted path and state describe this machine
    // and survive the merge.
    EXPECT_EQ(record.mountPoint, "/srv/elsewhere");
    EXPECT_EQ(record.mountedPath, "/mnt/" + std::string(kU2));
    EXPECT_EQ(record.state, FileSystemState_Mounted);
    EXPECT_NE(store().getVirtualFilesystem(kU2), nullptr);
    std::vector<CoreMessageArguments> moves;
    for (const auto& delivery : messages.deliveries()) {
        if (delivery.message == CoreMessage::MountPointChanged) moves.push_back(delivery.arguments);
    }
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].at("uuid"), kU2);
    EXPECT_EQ(moves[0].at("mountPoint"), "/srv/elsewhere");
}

TEST_F(AccountConfigurationTest, ReloadingFetchesBeforeTakingTheTreeLockThenMergesTheServersManifest) {
    // A separate tree serves to produce the server's manifest, so the open tree below does not
    // know the file until the reload merges it.
    auto written = std::make_shared<VirtualFilesystem>();
    written->header().uuid = kU1;
    written->createEntry("/from the server.txt", 0644, nullptr);
    ASSERT_TRUE(store().uploadManifest(kU1, written->buildManifest().bytes, true));

    FilesystemInfo record = syncFolderRecord(kU1, 100);
    record.state = FileSystemState_Mounted;
    record.folderType = 0;
    store().addFilesystem(record, false);
    auto open = std::make_shared<VirtualFilesystem>();
    open->header().uuid = kU1;
    open->uuidSync().adoptChildren(kU1, *open);
    store().addVirtualFilesystem(kU1, open);

    // Holding the tree's lock stops the reload at the point where it needs the tree. If it took
    // the lock before fetching, no FS-GET-MANIFEST would be sent and the loop below would run out
    // its 10 seconds.
    std::unique_lock held(open->treeLock());
    const auto mark = VfsTestService::mark();
    std::thread reload([] { store().reloadMountedManifests(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sentCount(mark, "FS-GET-MANIFEST") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must be read before the lock is released: afterwards a fetch would say nothing about the
    // order.
    const bool fetchedWhileLocked = sentCount(mark, "FS-GET-MANIFEST") == 1;
    // Released before the join, because the reload cannot merge, and so cannot end, while this
    // thread holds the lock.
    held.unlock();
    reload.join();

    EXPECT_TRUE(fetchedWhileLocked);
    EXPECT_NE(open->getEntry("/from the server.txt"), nullptr);
}

TEST_F(AccountConfigurationTest, ANewAccountsDefaultFoldersOpenFromTheSeededManifests) {
    // Fixes the home folder, so the expected mount points can be spelled out below.
    const test::ScopedEnvironment home(
        std::map<std::string, std::string>{{"NIMBORAHOMEDIR", "/home/tester"}});
    AccountConfiguration(store()).createDefaultFolders();

    std::map<std::string, FilesystemInfo> byName;
    // Keyed by description because the uuids are not known beforehand. emplace keeps the first of
    // two equal names, so a duplicate would show as a wrong size.
    for (const auto& [uuid, record] : store().getFilesystems()) byName.emplace(record.description, record);
    ASSERT_EQ(byName.size(), 2u);
    const struct {
        initial_manifests::InitialManifest manifest;
        std::int32_t folderType;
    } expected[] = {{initial_manifests::kMyZededuvi, 0}, {initial_manifests::kMySync, 4}};
    for (const auto& [manifest, folderType] : expected) {
        SCOPED_TRACE(manifest.description);
        const FilesystemInfo& record = byName.at(std::string(manifest.description));
        EXPECT_TRUE(isWellFormedUuid(record.uuid));
        EXPECT_EQ(record.mountPoint, "/home/tester/Nimbora/" + std::string(manifest.description));
        EXPECT_EQ(record.ownerUUID, settings::kDefaultFolderOwner);
        // 8 GiB: 8 * 1024 * 1024 * 1024.
        EXPECT_EQ(record.totalSize, 8589934592u);
        EXPECT_EQ(record.state, FileSystemState_NotMounted);
        EXPECT_EQ(record.folderType, folderType);
        EXPECT_TRUE(record.active);
        // The keypair names the seeded manifest, which the service holds and the block check passes.
        VirtualFilesystem tree;
        EXPECT_TRUE(tree.loadManifest(record.manifestBlockId, record.manifestKey));
        EXPECT_EQ(record.manifestBlockId, manifest.blockId);
    }
}

struct BadInput {
    std::string name;
    std::string serverCopy;            // as stored on the service
    std::vector<std::string> secrets;  // texts the log line must not hold
};

TEST_F(AccountConfigurationTest, BadConfigurationsChangeNothingAndLogOneLineWithoutContent) {
    store().addFilesystem(syncFolderRecord(kU1, 100), false);
    store().storeConfig();
    const std::string dataKey = store().getDataKey();
    // The file is compared byte for byte later, so its content is captured after storeConfig has
    // written folder 1 to it.
    const std::filesystem::path localCopy = store().accountFolderLogs()->currentPath(store().getUserUuid());
    const std::string localBefore = fileBytes(localCopy);
    const std::string hostileUuid = "../../../../tmp/nimbora-hostile";
    // Time 500 is newer than the local record's 100, so being out of date cannot be the reason it
    // is refused. Used unchecked in a path, the uuid would climb out of the product folder into
    // /tmp.
    FilesystemInfo hostile = syncFolderRecord(hostileUuid, 500, "%%%HOME%%%/../../escape");
    hostile.description = "../../escape";

    // The inputs fail at successive stages: the first cannot be decrypted, the second decrypts
    // under the right key but does not parse, and the third parses but carries unacceptable
    // values. The length 17 counts five escaped bytes and the twelve characters of " secret text".
    const BadInput cases[] = {
        {"undecryptable",
         encryptString("another account's key", configurationOf({syncFolderRecord(kU2, 100)}),
                       kRecordCompress),
         {kU2}},
        {"damaged",
         encryptString(dataKey, std::string("\x0a\xff\xff\xff\x0f secret text", 17), kRecordCompress),
         {"secret text"}},
        {"hostile-named",
         encryptString(dataKey, configurationOf({hostile}), kRecordCompress),
         {hostileUuid, "escape"}},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        putServerCopy(c.serverCopy);
        const auto before = store().getFilesystems();
        std::vector<std::string> lines;
        LogSink previous =
            setLogSink([&lines](LogLevel, std::string_view line) { lines.emplace_back(line); });
        store().syncConfig(nullptr, "", false);
        // Put back before the checks: an ASSERT that fails leaves the test at once, and the sink
        // would keep a reference to the destroyed `lines`.
        setLogSink(std::move(previous));

        const auto after = store().getFilesystems();
        // An ASSERT, since at() below would throw if the record were gone.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.at(kU1).nimboraTime, before.at(kU1).nimboraTime);
        EXPECT_EQ(fileBytes(localCopy), localBefore);
        ASSERT_EQ(lines.size(), 1u);
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
        // The data key must not leak in either form, hex or raw.
        EXPECT_EQ(lines[0].find(hexEncodeString(dataKey)), std::string::npos);
        EXPECT_EQ(lines[0].find(dataKey), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/nimbora-hostile"));
}

// A new account's configuration lists no folder: its encryption decrypts to nothing, which is no
// failure to report.
TEST_F(AccountConfigurationTest, AnEmptyConfigurationOnTheServerIsReadWithoutAnError) {
    putServerCopy(encryptString(store().getDataKey(), "", kRecordCompress));
    std::vector<std::string> lines;
    LogSink previous = setLogSink([&lines](LogLevel, std::string_view line) { lines.emplace_back(line); });
    store().syncConfig(nullptr, "", false);
    setLogSink(std::move(previous));
    // The streamed message is evaluated only on failure, when `lines` has at least one element, so
    // front() is valid there.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_TRUE(store().getFilesystems().empty());
}

}  // namespace account_configuration_test
}  // namespace nimbora
