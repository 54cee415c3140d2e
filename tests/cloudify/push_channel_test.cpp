// The push channel of this process (the SyncThread worker) against the local service: lines the
// service's admin writes to the account's subscribers, damaged or hostile ones among them, each
// followed by a valid line that must still be handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/cloudify/SyncThread.h"
#include "core/cloudify/SyncWorkers.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Hex.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/cloudify/PushTestSupport.h"
#include "tests/support/allocations/AllocationCount.h"
#include "tests/support/service/LogCapture.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora::push_channel_test {
namespace {

namespace nds = NimboraDataStructures;
using namespace std::chrono_literals;
using test::VfsTestService;

constexpr auto kPatience = 30s;  // many times a push's round trip, for sanitizer builds

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

bool eventually(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::uint64_t nowMillis() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

// Writes raw bytes (whole lines with their payloads) to the account's subscribers.
void push(const std::string& bytes) {
    VfsTestService::service().pushToSubscribers(VfsTestService::account().uuid, bytes);
}

// The service's connection id of this process's subscription; 0 when there is none.
int subscription() {
    const nlohmann::json state = VfsTestService::service().admin({{"cmd", "state"}});
    int newest = 0;
    for (const auto& subscriber : state.at("subscribers")) {
        if (subscriber.at("client_id") == store().getClientInstanceId()) {
            newest = std::max(newest, subscriber.at("connection").get<int>());
        }
    }
    return newest;
}

// A subscription newer than `after`; 0 when none comes.
int subscriptionAfter(int after) {
    int id = 0;
    return eventually([&] { return (id = subscription()) > after; }) ? id : 0;
}

std::string encrypted(const std::string& plain) {
    return encryptString(store().getDataKey(), plain, kRecordCompress);
}

std::string line(const std::string& head, const std::string& payload) {
    return head + ":" + std::to_string(payload.size()) + "\n" + payload;
}

// A "USER-UPDATED" line of the account carrying `broadcast`.
std::string broadcastLine(const nds::UserBroadcast& broadcast) {
    return line("USER-UPDATED:" + VfsTestService::account().uuid,
                encrypted(model::serializeMessage(broadcast)));
}

// A manifest of the folder `uuid` with a new file at each path (names as given, so hostile ones
// too), as the server pushes it: serialised and encrypted under the data key.
std::string manifestOf(const std::string& uuid, const std::vector<std::string>& names) {
    VirtualFilesystem remote;
    {
        std::lock_guard lock(remote.treeLock());
        remote.header().uuid = uuid;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto entry = std::make_shared<VFSEntry>();
        entry = remote.createEntry("/placeholder-" + std::to_string(i), 0644, entry);
        entry->nimboraTime = nowMillis();
    }
    nds::Manifest manifest;
    EXPECT_TRUE(model::parseManifest(manifest, remote.buildManifest().bytes));
    for (auto& entry : *manifest.mutable_entries()) {
        const std::string placeholder = entry.name();
        if (placeholder.rfind("placeholder-", 0) == 0) {
            entry.set_name(names[std::stoul(placeholder.substr(std::string("placeholder-").size()))]);
        }
    }
    return encrypted(model::serializeMessage(manifest));
}

std::string manifestLine(const std::string& uuid, const std::vector<std::string>& names) {
    return line("FS-UPDATED:" + folderFsid(uuid), manifestOf(uuid, names));
}

// A mirror whose write fails as a damaged entry can make it fail: the merge throws.
class ThrowingMirror final : public FolderMirror {
  public:
    void stop() override {}
    void requestMove(const std::string&) override {}
    void removeLocalCopy(const std::filesystem::path&, const VFSEntryPtr&) override {}
    void writeRemoteChange(const VFSEntryPtr&, const std::filesystem::path&) override {
        throw std::runtime_error("cannot write the received entry");
    }
    void moveLocalCopy(const std::filesystem::path&, const std::filesystem::path&) override {}
    void remoteMergeEnded() override {}
};

std::shared_ptr<VirtualFilesystem> openFolder(const std::string& uuid) {
    auto tree = std::make_shared<VirtualFilesystem>();
    {
        std::lock_guard lock(tree->treeLock());
        tree->header().uuid = uuid;
    }
    auto root = std::make_shared<VFSEntry>();
    root->type = kDirectoryEntry;
    root->nlink = 2;
    tree->createEntry("/", kDefaultPermissions, root);
    tree->uuidSync().adoptChildren(uuid, *tree);
    store().addVirtualFilesystem(uuid, tree);
    return tree;
}

class PushChannelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        VfsTestService::service();
        installAccountConfiguration();  // as the core start does: catch-ups synchronise it
        ASSERT_TRUE(startSyncWorkers());
    }

    PushChannelTest() : folder_(generateUuidString()), tree_(openFolder(folder_)) {}
    // Pushes reach only a subscribed channel.
    void SetUp() override { ASSERT_GT(subscriptionAfter(0), 0); }
    ~PushChannelTest() override {
        store().removeVirtualFilesystem(folder_);
        if (!throwingFolder_.empty()) store().removeVirtualFilesystem(throwingFolder_);
    }

    bool has(const std::string& path) { return static_cast<bool>(tree_->getEntry(path)); }

    // A valid line after the case's: the next file reaches the open folder.
    ::testing::AssertionResult nextLineHandled() {
        const std::string marker = "marker-" + std::to_string(++markers_);
        push(manifestLine(folder_, {marker}));
        if (eventually([&] { return has("/" + marker); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the line after the case was not handled";
    }

    // Whether a catch-up ("CONFIG-GET:") went out after `mark`.
    static bool caughtUpSince(const VfsTestService::TranscriptMark& mark) {
        return eventually([&] {
            const std::vector<std::string> sent = VfsTestService::sentSince(mark);
            return std::any_of(sent.begin(), sent.end(),
                               [](const std::string& s) { return s.rfind("CONFIG-GET:", 0) == 0; });
        });
    }

    // A mirrored open folder whose merges throw.
    std::string throwingFolder() {
        throwingFolder_ = generateUuidString();
        const auto tree = openFolder(throwingFolder_);
        tree->setMountPoint((std::filesystem::temp_directory_path() / "push-throwing").string());
        tree->setMirrored(true);
        tree->setMirror(std::make_shared<ThrowingMirror>());
        return throwingFolder_;
    }

    std::string folder_;
    std::shared_ptr<VirtualFilesystem> tree_;
    std::string throwingFolder_;
    int markers_ = 0;
};

TEST_F(PushChannelTest, DamagedAndHostileLinesLeaveTheChannelReadingTheNextOne) {
    const std::string user = VfsTestService::account().uuid;
    const std::string fsid = folderFsid(folder_);
    nds::UserBroadcast lacking;  // a patch without its patch
    lacking.set_type(nds::UserBroadcast::FS_PATCH_UPDATE);
    lacking.set_fsid(folder_);
    nds::UserBroadcast hashless;  // an updated folder without its hash
    hashless.set_type(nds::UserBroadcast::FS_UPDATED);
    hashless.set_fsid(folder_);
    nds::UserBroadcast outside;  // an updated "folder" that names a path
    outside.set_type(nds::UserBroadcast::FS_UPDATED);
    outside.set_fsid("../../etc");
    outside.set_manifesthash(std::string(64, '0'));
    const std::string tooLarge = std::to_string(settings::kMaxDataPayload + 1);

    struct Case {
        std::string name;
        std::function<void()> bring;
        bool renews = false;  // the stream cannot be kept in step: a new subscription follows
    };
    const std::vector<Case> cases = {
        {"length 0", [&] { push("FS-UPDATED:" + fsid + ":0\n"); }},
        {"negative length", [&] { push("USER-UPDATED:" + user + ":-5\n"); }},
        {"non-numeric length", [&] { push("FS-UPDATED:" + fsid + ":x\n"); }},
        {"too few fields", [&] { push("USER-UPDATED:" + user + "\nFS-UPDATED\n"); }},
        {"an ignored kind with a length", [&] { push("UUID-FILESYSTEM-UPDATE:" + fsid + ":12\n"); }},
        {"another account's broadcast", [&] { push(line("USER-UPDATED:" + generateUuidString(), "x\n:y")); }},
        {"a manifest of a folder not open", [&] { push(manifestLine(generateUuidString(), {"a"})); }},
        {"a manifest that does not decrypt", [&] { push(line("FS-UPDATED:" + fsid, "\xff\xfe secret")); }},
        {"a broadcast that does not parse",
         [&] { push(line("USER-UPDATED:" + user, encrypted("\xff\xff\xff\xff"))); }},
        {"a broadcast that does not decrypt", [&] { push(line("USER-UPDATED:" + user, "plain text")); }},
        {"broadcasts lacking a needed field",
         [&] { push(broadcastLine(lacking) + broadcastLine(hashless)); }},
        {"a broadcast naming a path as its folder", [&] { push(broadcastLine(outside)); }},
        {"hostile names",
         [&] {
             push(manifestLine(folder_,
                               {"..", ".", "a/b", "a\\b", std::string("n\0l", 3), "\xc3\x28", "fine"}));
         }},
        {"a length beyond any integer", [&] { push("FS-UPDATED:" + fsid + ":99999999999999999999\n"); },
         true},
        {"the limit + 1", [&] { push("USER-UPDATED:" + user + ":" + tooLarge + "\n"); }, true},
        {"500 MiB announced, then a close",
         [&] {
             push("USER-UPDATED:" + user + ":524288000\n" + std::string(3 << 20, 'z'));
             VfsTestService::service().admin(
                 {{"cmd", "close-connections"}, {"user", user}, {"role", "sync"}});
         },
         true},
        {"a throwing merge", [&] { push(manifestLine(throwingFolder(), {"unwritable"})); }, true},
    };

    const test::LogCapture log;
    test::watchLargestAllocation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = subscriptionAfter(0);
        const VfsTestService::TranscriptMark mark = VfsTestService::mark();
        c.bring();
        if (c.renews) {
            EXPECT_GT(subscriptionAfter(before), before);
            EXPECT_TRUE(caughtUpSince(mark));
        }
        EXPECT_TRUE(nextLineHandled());
        if (!c.renews) {
            EXPECT_EQ(subscription(), before);
        }
    }
    const std::size_t largest = test::largestAllocationWatched();
    // No line cost its announced size: the largest allocation meanwhile was a few MiB (the
    // arrived bytes and the test's own requests), far from the 512 MiB or 500 MiB announced.
    EXPECT_LT(largest, std::size_t{64} << 20);

    // Only the valid name of the hostile manifest was filed.
    EXPECT_TRUE(has("/fine"));
    std::size_t rootEntries = 0;
    {
        std::lock_guard lock(tree_->treeLock());
        const auto root = tree_->directories().find(VfsKeyProbe("/"));
        ASSERT_NE(root, tree_->directories().end());
        for (const auto& [name, entry] : root->second) rootEntries += entry && !entry->name.empty() ? 1 : 0;
    }
    EXPECT_EQ(rootEntries, 1u + static_cast<std::size_t>(markers_));

    // The failed merge was logged with its kind and folder, without the entry's name.
    const std::vector<std::string> lines = log.lines();
    const auto failure = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("failed") != std::string::npos && l.find(throwingFolder_) != std::string::npos;
    });
    ASSERT_NE(failure, lines.end());
    EXPECT_NE(failure->find("FS-UPDATED"), std::string::npos) << *failure;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("unwritable"), std::string::npos) << l;
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST_F(PushChannelTest, BroadcastsOfTheFolderListSynchroniseTheConfiguration) {
    const test::CoreMessageRecorder messages;
    const auto configGets = [](const VfsTestService::TranscriptMark& mark) {
        const std::vector<std::string> sent = VfsTestService::sentSince(mark);
        return std::count_if(sent.begin(), sent.end(),
                             [](const std::string& s) { return s.rfind("CONFIG-GET:", 0) == 0; });
    };
    // Added and removed folders: the configuration is fetched again.
    for (const auto type : {nds::UserBroadcast::FS_ADDED, nds::UserBroadcast::FS_REMOVED}) {
        SCOPED_TRACE(type);
        const VfsTestService::TranscriptMark mark = VfsTestService::mark();
        nds::UserBroadcast broadcast;
        broadcast.set_type(type);
        push(broadcastLine(broadcast));
        EXPECT_TRUE(eventually([&] { return configGets(mark) == 1; }));
        EXPECT_TRUE(nextLineHandled());
    }
    // A changed list carries the configuration itself: merged as it is, nothing fetched.
    nds::Config config;
    ASSERT_TRUE(model::parseMessage(config, store().storeConfig()));
    const std::string added = generateUuidString();
    nds::CloudifiedFolder& folder = *config.add_cloudifiedfolders();
    folder.set_uuid(added);
    folder.set_owneruuid(VfsTestService::account().uuid);
    folder.set_description("Listed elsewhere");
    folder.set_mountpoint("%%%HOME%%%/Nimbora/Listed elsewhere");
    folder.set_nimboratime(nowMillis());
    folder.mutable_keypair()->set_blockid("0");
    folder.mutable_keypair()->set_key("0");
    folder.mutable_keypair()->set_region(0);
    const std::size_t listed = messages.count(CoreMessage::FilesystemListChanged);
    const VfsTestService::TranscriptMark mark = VfsTestService::mark();
    nds::UserBroadcast changed;
    changed.set_type(nds::UserBroadcast::FS_LIST_CHANGED);
    changed.set_payload(model::serializeMessage(config));
    push(broadcastLine(changed));
    FilesystemInfo record;
    EXPECT_TRUE(eventually([&] { return store().getFilesystem(added, record); }));
    // The record is filed before the channel's thread posts the list's change.
    EXPECT_TRUE(eventually([&] { return messages.count(CoreMessage::FilesystemListChanged) > listed; }));
    EXPECT_EQ(configGets(mark), 0);
    store().removeFilesystem(added, true, false);
}

TEST_F(PushChannelTest, APatchBroadcastReachesTheFolderTracker) {
    const nds::UserBroadcast patch = test::onePatchBroadcast(folder_, "patched.txt", nowMillis());
    push(broadcastLine(patch));
    EXPECT_TRUE(eventually([&] { return has("/patched.txt"); }));
}

TEST_F(PushChannelTest, AnAnnouncedManifestIsFetchedAndMergedEvenWhenItsHashDiffers) {
    const test::LogCapture log;
    ASSERT_TRUE(store().uploadManifest(folderFsid(folder_), manifestOf(folder_, {"uploaded"}), false));
    nds::UserBroadcast updated;
    updated.set_type(nds::UserBroadcast::FS_UPDATED);
    updated.set_fsid(folder_);
    updated.set_manifesthash(std::string(64, 'a'));  // not the hash of what the server holds
    push(broadcastLine(updated));
    EXPECT_TRUE(eventually([&] { return has("/uploaded"); }));
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(folder_) != std::string::npos && l.find("not the one announced") != std::string::npos;
    }));
}

}  // namespace
}  // namespace nimbora::push_channel_test
