// Share links and send links against the local service over TLS: what each link names on the
// service, the tree its block decrypts to, and which paths give none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/CloudifyJobHook.h"
#include "core/vfs/SendLinks.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/ConfigurationTestSupport.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace share_links_test {

using test::VfsTestService;

// The fixture puts this value in the environment and readShare expects it at the front of a link,
// so both must use this one constant.
constexpr const char* kPortal = "portal.test:8443";

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// Reads one counter, taking a missing key as zero. The counters belong to a process-wide singleton
// and may already hold counts from earlier tests, so callers compare a value before and after.
std::int64_t counter(const std::string& key) {
    const Analytics::Counters counters = SafeSingleton<Analytics>::instance()->counters();
    const auto found = counters.find(key);
    return found == counters.end() ? 0 : std::stoll(found->second);
}

// Adds a file entry without any real content. The size also fills the block id, so size 3 gives an
// id of 0x03 bytes; files with different sizes below 256 get different ids.
void putFile(VirtualFilesystem& tree, const std::string& path, std::uint64_t size) {
    auto file = std::make_shared<VFSEntry>();
    file->type = kFileEntry;
    file->size = size;
    file->keypair.blockId.fill(static_cast<std::uint8_t>(size));
    tree.createEntry(path, 0640, file);
}

// A folder opened from a manifest holding a top-level file, /A/x.txt and /A/B/C/d.txt, presented
// at `mountPoint`.
std::shared_ptr<VirtualFilesystem> openedFolder(const std::string& mountPoint) {
    // The tree is built once, written to a manifest and loaded into a second object, so the tests
    // work on entries that came through the manifest format and not on the ones putFile made.
    VirtualFilesystem written;
    putFile(written, "/top.txt", 3);
    test::makeDirectories(written, "/A/B/C");
    putFile(written, "/A/x.txt", 5);
    putFile(written, "/A/B/C/d.txt", 7);
    auto folder = std::make_shared<VirtualFilesystem>();
    folder->replaceTreeFromManifest(written.buildManifest().bytes);
    folder->setMountPoint(mountPoint);
    return folder;
}

// What a share link names, read back from the service.
struct Share {
    std::string description;
    std::set<std::string> paths;  // every entry, by its path in the share
};

// Checks the link's form and that the service holds its block, whose SHA-256 is the id; returns
// the tree that block decrypts to with the link's key.
Share readShare(const std::string& link) {
    const std::string prefix = std::string("https://") + kPortal + "/send/";
    EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
    // substr throws when its start lies past the end, so the start is capped at the link's length.
    // An empty link then gives an empty token and a failed check instead of an exception.
    const std::string token = link.substr(std::min(prefix.size(), link.size()));
    EXPECT_EQ(token.size(), 129u);
    // 129 is 64 hex digits of id, one slash and 64 hex digits of key. EXPECT_EQ does not stop the
    // function, so this return keeps the indexing below within the token.
    if (token.size() != 129 || token[64] != '/') return {};
    const std::string id = token.substr(0, 64);
    // The 64 digits after the slash decode to 32 bytes, the length that the fixed-size span passed
    // to decryptBlock requires.
    const std::string key = hexDecode(token.substr(65));
    const std::optional<std::string> block = VfsTestService::service().block(id);
    if (!block) {
        ADD_FAILURE() << "the service holds no block " << id;
        return {};
    }
    // The id is checked against the bytes as the service stores them, that is, before decryption.
    EXPECT_EQ(hexEncodeString(sha256Binary(*block)), id);
    const auto plain =
        decryptBlock(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32),
                     reinterpret_cast<const std::uint8_t*>(block->data()), block->size());
    if (!plain) {
        ADD_FAILURE() << "the block does not decrypt with the link's key";
        return {};
    }
    VirtualFilesystem shared;
    shared.replaceTreeFromManifest(std::string(reinterpret_cast<const char*>(plain->data), plain->length));
    Share share;
    // Held until the function returns, since both the header and the directory map are read
    // through references into the tree.
    std::lock_guard lock(shared.treeLock());
    share.description = shared.header().description;
    for (const auto& [dir, names] : shared.directories()) {
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty()) continue;
            // The root key is spelled "/", so it is dropped before the separator is added: "/" and
            // top.txt give "/top.txt", not "//top.txt", while "/A" and x.txt give "/A/x.txt".
            share.paths.insert((dir.spelling() == "/" ? "" : dir.spelling()) + "/" + entry->name);
        }
    }
    return share;
}

// Counts the PUT and HAS requests recorded after the mark. A result of zero therefore means that
// no request of either kind was sent, which is stronger than saying that no block was stored.
std::size_t uploadsSince(const VfsTestService::TranscriptMark& mark) {
    const std::vector<std::string> sent = VfsTestService::sentSince(mark);
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const std::string& line) {
        return line.rfind("PUT:", 0) == 0 || line.rfind("HAS:", 0) == 0;
    }));
}

// Directories are listed as well as files, because readShare reports every named entry. It must
// match the tree that openedFolder builds.
const std::set<std::string> kWholeFolder = {"/top.txt", "/A", "/A/x.txt", "/A/B", "/A/B/C", "/A/B/C/d.txt"};

class ShareLinksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        // The store is a singleton, so folders left by an earlier test would otherwise still be
        // found by path or uuid.
        store().resetFoldersForTesting();
        installSendLinks();
    }
    // Takes out what SetUp and the test bodies installed in shared objects. Some cloudify jobs
    // capture locals of a test body by reference, so one left in place would refer to dead
    // variables when called later.
    void TearDown() override {
        VfsTestService::service().clearHooks();
        setCloudifyJob({});
        store().setSendLinkBuilder({});
        store().setAccountConfigOperations(nullptr);
        store().resetFoldersForTesting();
        test::drainUuidSyncQueue();
        test::drainOSUpdateQueue();
    }

    test::ScopedEnvironment portal_{{{"NIMBORA_PORTAL_HOST", kPortal}}, {}};
    test::TempDir temp_;
    // Initialised from temp_, so it must stay declared after it. Its last component is what a
    // share of the whole folder carries as its description.
    const std::string mount_ = (temp_.path() / "Shared Folder").string();
};

TEST_F(ShareLinksTest, EachShareNamesABlockHoldingExactlyWhatWasShared) {
    struct Case {
        std::string path;  // below the mount point
        std::string counter;
        std::string description;
        std::set<std::string> paths;
    };
    // A shared directory becomes the single top-level entry of its share, so /A/B/C/d.txt turns
    // into /B/C/d.txt and the parent /A does not appear. Sharing the mount point itself adds no
    // such level: its children stay at the top.
    const std::vector<Case> cases = {
        {"", "SendThisFolderCount", "Shared Folder", kWholeFolder},
        {"/top.txt", "SendThisFileCount", "top.txt", {"/top.txt"}},
        {"/A/x.txt", "SendThisFileCount", "x.txt", {"/x.txt"}},
        {"/A/B", "SendThisFolderCount", "B", {"/B", "/B/C", "/B/C/d.txt"}},
    };
    const auto folder = openedFolder(mount_);
    const test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::int64_t before = counter(c.counter);
        const std::string link = folder->getShareLink(mount_ + c.path);
        const Share share = readShare(link);
        EXPECT_EQ(share.description, c.description);
        EXPECT_EQ(share.paths, c.paths);
        EXPECT_EQ(counter(c.counter), before + 1);
        // The last 64 characters of the link are the key that opens the block, so they must not
        // reach the log. The capture spans the whole loop, so lines from earlier cases are
        // searched again for the newer key.
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find(link.substr(link.size() - 64)), std::string::npos);
    }
}

TEST_F(ShareLinksTest, NoLinkForAPathThatNamesNothingOrLiesOutsideOrAFailedUpload) {
    const auto folder = openedFolder(mount_);
    const auto mark = VfsTestService::mark();
    for (const std::string& path : {mount_ + "/A/none.txt", mount_ + "/A/B/../x.txt", mount_ + "/./top.txt",
                                    mount_ + " 2/top.txt", temp_.path().string(), std::string("/")}) {
        EXPECT_EQ(folder->getShareLink(path), "") << path;
    }
    EXPECT_EQ(uploadsSince(mark), 0u);

    // This path gives a link in the first test, so the empty result here comes from the failing
    // PUT and not from the look-up.
    VfsTestService::service().hookFail("PUT", 1000, "error");
    EXPECT_EQ(folder->getShareLink(mount_ + "/A/x.txt"), "");
}

TEST_F(ShareLinksTest, TheSameContentSharedTwiceGivesTwoLinks) {
    const auto folder = openedFolder(mount_);
    const std::string first = folder->getShareLink(mount_ + "/A");
    const std::string second = folder->getShareLink(mount_ + "/A");
    // The links differ although the path and the tree are the same, so a link cannot serve as a
    // fingerprint of its content. Both still decrypt to the same set of paths.
    EXPECT_NE(first, second);
    EXPECT_EQ(readShare(first).paths, readShare(second).paths);
}

TEST_F(ShareLinksTest, SendLinksOfPathsInsideOpenFolders) {
    const auto folder = openedFolder(mount_);
    // From here on the target goes to the store, which has to find the open folder that contains
    // it, so the folder must be registered first.
    store().addVirtualFilesystem(folder->folderUuid(), folder);
    EXPECT_EQ(readShare(store().getSendThisLink(mount_ + "/A/x.txt")).paths, std::set<std::string>{"/x.txt"});
    EXPECT_EQ(readShare(store().getSendThisLink(mount_)).paths, kWholeFolder);
    EXPECT_EQ(readShare(store().getSendThisLink(mount_ + "/")).paths, kWholeFolder);

    // Bad input: no link, nothing sent, no cloudify (a runner that would fail the test).
    setCloudifyJob([](const std::string& path, bool, std::int32_t) {
        ADD_FAILURE() << "cloudify asked for " << path;
        return CloudifyJobResult{4, nullptr};
    });
    const auto mark = VfsTestService::mark();
    // The last target has the form of a folder uuid, but this test adds neither a record nor an
    // open tree for it, so it must fail like a bad path.
    for (const std::string& target :
         {std::string(), std::string("relative/top.txt"), mount_ + "/A/../top.txt", mount_ + "/./top.txt",
          mount_ + "/A/..", mount_ + "/A/nothing.txt", std::string(test::kFolderUuid1)}) {
        EXPECT_EQ(store().getSendThisLink(target), "") << target;
    }
    EXPECT_EQ(uploadsSince(mark), 0u);
}

TEST_F(ShareLinksTest, ASiblingWhoseNameExtendsTheMountPointIsOutsideTheFolder) {
    const auto folder = openedFolder(mount_);
    store().addVirtualFilesystem(folder->folderUuid(), folder);
    std::vector<std::string> asked;
    setCloudifyJob([&](const std::string& path, bool, std::int32_t) {
        asked.push_back(path);
        return CloudifyJobResult{3, nullptr};
    });
    // A plain prefix comparison would place this path inside the open folder. The recorded call
    // shows that it was treated as outside and handed to the cloudify job exactly once; the job
    // returns no tree, so there is no link.
    EXPECT_EQ(store().getSendThisLink(mount_ + "-more/top.txt"), "");
    EXPECT_EQ(asked, std::vector<std::string>{mount_ + "-more/top.txt"});
}

TEST_F(ShareLinksTest, AFolderUuidWhoseTreeIsNotOpenGivesTheWholeFolder) {
    // This tree serves to produce the manifest and is not added to the store. Its mount point is
    // empty, so the description expected below has to come from the folder's record.
    const auto written = openedFolder("");
    const std::string uuid = written->folderUuid();
    ASSERT_TRUE(store().uploadManifest(uuid, written->buildManifest().bytes, true));
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = uuid;
    record.mountPoint = "/srv/Team Folder";
    // Only the record is registered, so the store knows the folder but has no tree for it, and the
    // content has to come from the uploaded manifest.
    store().addFilesystem(record, false);
    const auto other = openedFolder(mount_);
    store().addVirtualFilesystem(other->folderUuid(), other);

    const Share share = readShare(store().getSendThisLink(uuid));
    EXPECT_EQ(share.description, "Team Folder");
    EXPECT_EQ(share.paths, kWholeFolder);
    // Making the link must not leave the folder open as a side effect, nor disturb the other
    // folder that was open all along.
    EXPECT_EQ(store().getVirtualFilesystem(uuid), nullptr);
    EXPECT_EQ(store().getVirtualFilesystem(other->folderUuid()), other);
}

TEST_F(ShareLinksTest, APathOutsideEveryFolderIsCloudifiedSharedAndForgotten) {
    const std::string file = (temp_.path() / "report.txt").string();
    std::ofstream(file) << "to send";
    // Taken before the failing attempt as well, so the later check for exactly one more also
    // proves that the attempt without a job counted nothing.
    const std::int64_t before = counter("SendThisFolderCount");
    {
        const test::LogCapture log;
        EXPECT_EQ(store().getSendThisLink(file), "");  // no cloudify job yet
        EXPECT_EQ(log.lines().size(), 1u);
    }

    std::string madeUuid;
    setCloudifyJob([&](const std::string& path, bool listInAccount, std::int32_t folderType) {
        EXPECT_FALSE(listInAccount);
        EXPECT_EQ(folderType, kShareFolderType);
        auto tree = std::make_shared<VirtualFilesystem>();
        {
            // The lock has its own block so that it is released before the calls below that work
            // on the same tree.
            std::lock_guard lock(tree->treeLock());
            tree->header().folderType = folderType;
            tree->header().ownerUUID = store().getUserUuid();
        }
        putFile(*tree, "/report.txt", 7);
        tree->setLocalPath(path);
        if (!tree->registerFolder(tree)) return CloudifyJobResult{1, nullptr};
        // The uuid is kept for the checks after the link is made, when the store should no longer
        // know this folder.
        madeUuid = tree->folderUuid();
        setFilesystemStateAndNotify(madeUuid, FileSystemState_CloudifyingForShareLink);
        return CloudifyJobResult{0, tree};
    });
    test::CoreMessageRecorder messages;
    const Share share = readShare(store().getSendThisLink(file));
    EXPECT_EQ(share.paths, std::set<std::string>{"/report.txt"});
    EXPECT_EQ(share.description, "report.txt");
    EXPECT_EQ(counter("SendThisFolderCount"), before + 1);
    // With an empty uuid the three checks below would pass without proving anything, so the test
    // stops here instead.
    ASSERT_FALSE(madeUuid.empty());
    FilesystemInfo record;
    // The temporary folder must be gone from the records, from the open trees and from the last
    // folder list sent out.
    EXPECT_FALSE(store().getFilesystem(madeUuid, record));
    EXPECT_EQ(store().getVirtualFilesystem(madeUuid), nullptr);
    EXPECT_EQ(messages.lastFolders().count(madeUuid), 0u);
}

TEST_F(ShareLinksTest, AHeldSendLinkUploadHoldsNoStoreLock) {
    installAccountConfiguration();
    store().uploadConfig();
    const auto folder = openedFolder(mount_);
    const std::string uuid = folder->folderUuid();
    store().addFilesystem(test::syncFolderRecord(uuid, 100, mount_, FileSystemState_Mounted), false);
    store().addVirtualFilesystem(uuid, folder);
    {
        // Stores a configuration on the service that gives the same folder another mount point, so
        // the later syncConfig has a change to merge. The block ends the lease before the upload
        // starts.
        ServerConnectionLease lease;
        ASSERT_TRUE(lease.get()->putConfig(
            store().getUserUuid(),
            encryptString(store().getDataKey(),
                          test::configurationOf({test::syncFolderRecord(uuid, 200, "/srv/moved")}),
                          kRecordCompress)));
    }

    // The hold must outlast the polling, which alone may take ten seconds, and all the store calls
    // after it.
    constexpr double kHeld = 20;
    VfsTestService::service().hookDelay("PUT", kHeld);
    const auto mark = VfsTestService::mark();
    // launch::async forces a separate thread. A deferred call would not run until get(), and the
    // loop below would wait for an upload that had not begun.
    auto link = std::async(std::launch::async, [&] { return store().getSendThisLink(mount_ + "/A/x.txt"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (uploadsSince(mark) < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(uploadsSince(mark), 2u) << "the share block's upload never started";

    // While the upload is held: look-ups, registrations and a merge that moves a mount point.
    EXPECT_EQ(store().getVirtualFilesystem(uuid), folder);
    std::string found;
    EXPECT_EQ(store().findVirtualFilesystemByFsid(folderFsid(uuid), found), folder);
    EXPECT_TRUE(store().isPathMounted(mount_));
    const auto added = std::make_shared<VirtualFilesystem>();
    store().addVirtualFilesystem(added->folderUuid(), added);
    store().removeVirtualFilesystem(added->folderUuid());
    store().syncConfig(nullptr, "", false);
    FilesystemInfo record;
    ASSERT_TRUE(store().getFilesystem(uuid, record));
    EXPECT_EQ(record.mountPoint, "/srv/moved");
    // A zero wait only asks for the state. If the send held a store lock during its upload, the
    // calls above would have blocked until it ended, and the link would be ready by now.
    EXPECT_EQ(link.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the upload ended before the other work was done";

    // get() waits for the held upload. The link still names the right file although the folder's
    // recorded mount point changed in the meantime.
    EXPECT_EQ(readShare(link.get()).paths, std::set<std::string>{"/x.txt"});
}

}  // namespace share_links_test
}  // namespace nimbora
