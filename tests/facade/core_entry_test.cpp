// The core's entry functions against the local service: sign-in and registration through the
// facade, the password hash, received shares (and links no request is made for), identity texts,
// folder paths, clearing the disk cache, pending work and the version text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/facade/CoreEntry.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Hex.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/ConnectionPool.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/session/ServerConnection.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LogCapture.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace core_entry_test {

using test::VfsTestService;

// Drives the core's entry functions and checks them from several sides: the returned value, the
// records in the shared ConfigStore, the messages meant for the GUI, and the lines the local
// service received after a mark. The fixture clears folder records around each test but not the
// signed-in account, so tests that change the account go on only when runsInOwnProcess agrees. The
// share tests first upload a real manifest block and then build their links from its id and key.
// Marks, log captures and recorders are placed after such preparation, so that they see only the
// call under test.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The facade object stops the core when it goes: this one stays for the process.
NimboraCoreUIInterface& facade() {
    static auto* const core = new NimboraCoreUIInterface();
    return *core;
}

// The random part keeps addresses apart, so an "unknown" one really is unknown to the service and
// a "new" one can be registered.
std::string uniqueEmail(const std::string& what) {
    return what + "-" + generateUuidString().substr(0, 8) + "@example.com";
}

// Lines the client sent to the service since `mark` that begin with `word`.
std::vector<std::string> sentLines(const VfsTestService::TranscriptMark& mark, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : VfsTestService::sentSince(mark)) {
        // rfind with position 0 looks only at the start of the line, so this is a prefix test.
        // Callers include the colon to match a whole command word.
        if (line.rfind(word, 0) == 0) found.push_back(line);
    }
    return found;
}

class CoreEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        store().resetFoldersForTesting();
    }
    void TearDown() override { store().resetFoldersForTesting(); }

    NimboraCoreUIInterface& core_ = facade();
};

TEST_F(CoreEntryTest, SignInResultsAndWhatASignInTellsTheGui) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    const test::SeededAccount& account = VfsTestService::account();
    // A pool whose connections go to port 1 on this machine, where no service is expected to
    // listen. It is declared outside the loop because the store is handed a pointer to it.
    ConnectionPool unreachable([] { return std::make_unique<ServerConnection>("127.0.0.1:1"); });
    struct Case {
        std::string what;
        std::string email;
        std::string passwordHash;
        // Null leaves the choice of pool to the store, which then reaches the local service.
        ConnectionPool* pool;
        int result;
    };
    const std::vector<Case> cases = {
        {"the account", account.email, account.passwordHash, nullptr, kSignedIn},
        {"an e-mail the service does not know", uniqueEmail("nobody"), "some hash", nullptr, kSignInRefused},
        {"a wrong password hash", account.email, "wrong hash", nullptr, kSignInRefused},
        {"no server", account.email, account.passwordHash, &unreachable, kSignInNoConnection},
    };
    for (const Case& c : cases) {
        store().setAccountSources({c.pool, {}, {}});
        // A new recorder for each case, so the count starts at zero and a refused sign-in cannot
        // inherit the message of the successful one.
        test::CoreMessageRecorder recorder;
        EXPECT_EQ(core_.signIn(c.email, c.passwordHash), c.result) << c.what;
        // The folder list reaches the GUI before the call returns, and only after a sign-in.
        EXPECT_EQ(recorder.count(CoreMessage::FilesystemListChanged), c.result == kSignedIn ? 1u : 0u)
            << c.what;
        // Put back before the next case, and before `unreachable` is destroyed at the end of the
        // test.
        store().setAccountSources({});
    }
    // The successful sign-in came first, so this also shows that the three failures after it did
    // not sign the account out. A zero wait makes it a plain query.
    EXPECT_TRUE(loginStateRegistration()->get()->waitForLogin(std::chrono::microseconds(0)));
}

TEST_F(CoreEntryTest, PasswordsAndHashesAreNeverLogged) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    // The password, one security answer and the wrong hash all contain "never-logged", so a single
    // search covers the three.
    const std::string password = "never-logged-password";
    const std::string email = uniqueEmail("quiet");
    test::LogCapture log;
    EXPECT_EQ(core_.registerUser(email, password, "Ann", "Lee", 1, 2, "never-logged-answer", "other answer"),
              kAccountCreated);
    const std::string hash = core_.hashPassword(password, email);
    EXPECT_EQ(core_.signIn(email, hash), kSignedIn);
    EXPECT_EQ(core_.signIn(email, "never-logged-wrong-hash"), kSignInRefused);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("never-logged"), std::string::npos) << line;
        // A bcrypt text has 60 characters: 29 for version, cost and salt, then 31 of digest. Only
        // the digest is searched for, since the front part does not depend on the password.
        EXPECT_EQ(line.find(hash.substr(29)), std::string::npos) << line;
    }
}

TEST_F(CoreEntryTest, ASocialNetworkNameReachesTheServiceInLowerCase) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    const std::string email = uniqueEmail("social");
    VfsTestService::service().admin({{"cmd", "seed_account"},
                                     {"email", email},
                                     {"password_hash", "social credential"},
                                     {"social_network", "facebook"}});
    // The account was seeded with "facebook" while the sign-in below passes "FaceBook", so the
    // lines after this mark show which spelling was sent.
    const auto mark = VfsTestService::mark();
    EXPECT_EQ(core_.signInSocial(email, "social credential", "FaceBook"), kSignedIn);
    const std::vector<std::string> responses = sentLines(mark, "CHALLENGE-RESPONSE-SOCIAL:");
    ASSERT_EQ(responses.size(), 1u);
    // The network name is the last field of the line, and the colon in the pattern makes the whole
    // field match.
    EXPECT_TRUE(responses[0].ends_with(":facebook")) << responses[0];
}

TEST_F(CoreEntryTest, ThePasswordHashCoversTheAccountsUuidWhenTheServiceKnowsTheAddress) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    const std::string email = uniqueEmail("hash");
    // The service derives the hash from the password itself and returns it, so the expected value
    // does not come from the function under test.
    const nlohmann::json seeded = VfsTestService::service().admin(
        {{"cmd", "seed_account"}, {"email", email}, {"password", "correct horse"}});
    struct Case {
        std::string what;
        std::string email;
        std::string expected;
    };
    // For the known address the hash must equal the service's own. For an unknown one there is no
    // uuid to cover, and the hash is that of the password alone.
    const std::vector<Case> cases = {
        {"a known address", email, seeded.at("password_hash").get<std::string>()},
        {"an unknown address", uniqueEmail("unknown"), bcryptWithFixedSalt("correct horse")},
    };
    for (const Case& c : cases) {
        const std::string hash = core_.hashPassword("correct horse", c.email);
        EXPECT_EQ(hash.size(), 60u) << c.what;
        EXPECT_EQ(hash, c.expected) << c.what;
    }
    EXPECT_EQ(lookupUserUuid(email), seeded.at("uuid").get<std::string>());
    // Equal texts are not the whole proof: the computed hash must also be accepted at sign-in, and
    // the account id must then be the seeded uuid.
    EXPECT_EQ(core_.signIn(email, core_.hashPassword("correct horse", email)), kSignedIn);
    EXPECT_EQ(getAccountId(), seeded.at("uuid").get<std::string>());
}

TEST_F(CoreEntryTest, ARegisteredAccountSignsInWithItsDefaultFolders) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    installAccountConfiguration();
    const std::string email = uniqueEmail("new");
    struct Case {
        std::string what;
        int result;
    };
    // The same address is registered twice in order; the second attempt depends on the first
    // having succeeded.
    for (const Case& c :
         std::vector<Case>{{"a new address", kAccountCreated}, {"the same again", kUserAlreadyExists}}) {
        EXPECT_EQ(core_.registerUser(email, "pass word", "Ann", "Lee", 1, 2, "first answer", "second answer"),
                  c.result)
            << c.what;
        // Registration signs nobody in; it keeps the new account's uuid.
        if (c.result == kAccountCreated) {
            EXPECT_EQ(getAccountId(), lookupUserUuid(email));
        }
    }

    // Created after both registrations, so the folder list it holds is the one sent by the
    // sign-in.
    test::CoreMessageRecorder recorder;
    EXPECT_EQ(core_.signIn(email, core_.hashPassword("pass word", email)), kSignedIn);
    std::vector<std::string> descriptions;
    for (const auto& [uuid, record] : recorder.lastFolders()) descriptions.push_back(record.description);
    // The list is keyed by random uuids, so its order changes from run to run; sorting makes the
    // comparison stable.
    std::sort(descriptions.begin(), descriptions.end());
    EXPECT_EQ(descriptions, (std::vector<std::string>{"My Sync", "My Zededuvi"}));
}

// A manifest block on the service whose folder carries `description`: the id and key of a share
// link, 64 hex digits each.
struct ManifestBlock {
    std::string id;
    std::string key;
};

// Builds a one-file tree in memory, serialises it, and uploads the bytes as one encrypted block.
// Nothing is added to the ConfigStore, so to the account it is a share from elsewhere.
ManifestBlock uploadManifest(const std::string& description) {
    VirtualFilesystem folder;
    {
        // The header, the directories and the new entry's size are changed directly here, so the
        // tree lock is held for all of them.
        std::lock_guard lock(folder.treeLock());
        folder.header().description = description;
        // The subscript alone creates an empty root directory, which is the parent of
        // "/photo.jpg".
        folder.directories()[VfsKey("/")];
        // One file of 1234 bytes: the received record must later report totalFiles 1 and totalSize
        // 1234.
        folder.createEntry("/photo.jpg", 0644, nullptr)->size = 1234;
    }
    const std::string bytes = folder.buildManifest().bytes;
    HEHKeypair keypair;
    BlockTransfer transfer;
    // The upload fills `keypair`; its block id and key are meaningful only after success.
    if (!transfer.encryptAndUploadNow(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                      keypair)) {
        // Throwing fails the calling test here, instead of letting it go on with a link to a block
        // that does not exist.
        throw std::runtime_error("the manifest block was not uploaded");
    }
    return {hexEncode(keypair.blockId), hexEncode(keypair.key)};
}

TEST_F(CoreEntryTest, AReceivedShareBecomesAFolderOfTheAccount) {
    const test::TempDir home("entry-home");
    // Moves the product folder into the temporary home. Declared after `home`, it is undone first,
    // before the directory goes.
    const test::ScopedEnvironment environment({{"NIMBORAHOMEDIR", home.path().native()}});
    const ManifestBlock block = uploadManifest("Holiday photos");
    const std::string link = "https://portal.example/send/" + block.id + "/" + block.key;
    // Blanks and tabs anywhere, also inside the id and the key, are dropped before they are cut out.
    const std::string spaced = "https://portal.example/send/ " + block.id.substr(0, 10) + "\t" +
                               block.id.substr(10) + " /\t" + block.key.substr(0, 60) + " " +
                               block.key.substr(60) + "\t";
    struct Case {
        std::string what;
        std::string link;
        std::string mountPoint;
        std::string expectedMountPoint;
    };
    // With no mount point given, the folder goes under the product folder by its description; a
    // given one is used as it stands. Earlier records stay in the store, so the same share must be
    // accepted again while it is already there.
    const std::vector<Case> cases = {
        {"a plain link", link, "", toNarrowString(productFolderPath("Holiday photos"))},
        {"blanks and tabs", spaced, "", toNarrowString(productFolderPath("Holiday photos"))},
        {"a mount point given", link, "/srv/shares/holiday", "/srv/shares/holiday"},
    };
    for (const Case& c : cases) {
        test::CoreMessageRecorder recorder;
        const std::string uuid = addSentFilesystem(c.link, c.mountPoint);
        // The checks below look the record up by this uuid, so an empty one ends the test.
        ASSERT_FALSE(uuid.empty()) << c.what;
        FilesystemInfo record;
        ASSERT_TRUE(store().getFilesystem(uuid, record)) << c.what;
        EXPECT_EQ(record.description, "Holiday photos") << c.what;
        EXPECT_EQ(record.localPath, "Holiday photos") << c.what;
        EXPECT_EQ(record.mountPoint, c.expectedMountPoint) << c.what;
        EXPECT_EQ(record.manifestBlockId, block.id) << c.what;
        EXPECT_EQ(record.manifestKey, block.key) << c.what;
        // Both totals come from the downloaded manifest, as the link carries nothing but id and
        // key.
        EXPECT_EQ(record.totalSize, 1234u) << c.what;
        EXPECT_EQ(record.totalFiles, 1u) << c.what;
        EXPECT_EQ(record.state, FileSystemState_NotMounted) << c.what;
        // The new folder also gets a manifest of its own on the service, stored under the folder's
        // fsid.
        EXPECT_TRUE(VfsTestService::service().manifest(folderFsid(uuid)).has_value()) << c.what;
        EXPECT_GE(recorder.count(CoreMessage::FilesystemListChanged), 1u) << c.what;
        EXPECT_FALSE(store().getVirtualFilesystem(uuid)) << c.what << ": not mounted here";
    }
}

TEST_F(CoreEntryTest, ADescriptionThatIsNoFolderNameAddsNothing) {
    // The description becomes a path component below the product folder. ".." or "../../etc" would
    // lead out of it, "a/b" would name a nested folder, and "" or "." the product folder itself.
    for (const std::string description : {"..", ".", "", "a/b", "../../etc"}) {
        const ManifestBlock block = uploadManifest(description);
        // Set after the upload, whose own lines would otherwise be counted.
        const auto mark = VfsTestService::mark();
        test::LogCapture log;
        test::CoreMessageRecorder recorder;
        EXPECT_EQ(addSentFilesystem("https://portal.example/send/" + block.id + "/" + block.key, ""), "")
            << description;
        EXPECT_TRUE(store().getFilesystems().empty()) << description;
        EXPECT_TRUE(sentLines(mark, "FS-CREATE-HASH:").empty()) << description;
        EXPECT_TRUE(sentLines(mark, "FS-PUT-MANIFEST:").empty()) << description;
        EXPECT_EQ(recorder.deliveries().size(), 0u) << description;
        // The refusal is logged exactly once; it is the only trace the call leaves here.
        EXPECT_EQ(log.lines().size(), 1u) << description;
    }
}

TEST_F(CoreEntryTest, AMalformedShareLinkSendsNothing) {
    const std::string id(64, 'a');
    const std::string key(64, 'b');
    // A valid link needs at least 64 + 1 + 64 = 129 characters. The third case drops to 64 + 1 +
    // 63 = 128 once its blank and tab are gone. The later cases keep both fields at 64 characters
    // and spoil one of them, so a length test alone would let them pass. A line break is not
    // dropped as blanks and tabs are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"128 characters", id + key},
        {"128 characters once blanks and tabs go", id + " /\t" + key.substr(1)},
        {"an id that is not hex", "https://p/send/" + id.substr(1) + "g/" + key},
        {"a key that is not hex", "https://p/send/" + id + "/" + key.substr(1) + "Z"},
        {"a line break in the key", "https://p/send/" + id + "/" + key.substr(1) + "\n"},
        {"a separator inside the id", "https://p/send/" + id.substr(1) + "/" + "/" + key},
        {"a sign in the key", "https://p/send/" + id + "/-" + key.substr(1)},
    };
    for (const auto& [what, link] : cases) {
        // Comparing connection ids shows more than the empty transcript: not even a connection was
        // opened.
        const int before = VfsTestService::service().lastConnectionId();
        const auto mark = VfsTestService::mark();
        EXPECT_EQ(addSentFilesystem(link, ""), "") << what;
        EXPECT_TRUE(VfsTestService::sentSince(mark).empty()) << what;
        EXPECT_EQ(VfsTestService::service().lastConnectionId(), before) << what;
    }
    EXPECT_TRUE(store().getFilesystems().empty());
}

TEST_F(CoreEntryTest, SearchAnswersFromTheOpenFolderOnly) {
    const std::string uuid = generateUuidString();
    // No folder is open under this uuid yet; the answer is an empty list, not an error.
    EXPECT_TRUE(searchFiles(uuid, "notes").empty());
    auto folder = std::make_shared<VirtualFilesystem>();
    // The mount point is put before the path inside the tree, so "/notes.txt" is reported as
    // "/srv/folder/notes.txt".
    folder->setMountPoint("/srv/folder");
    {
        std::lock_guard lock(folder->treeLock());
        folder->directories()[VfsKey("/")];
    }
    folder->createEntry("/notes.txt", 0644, nullptr);
    store().addVirtualFilesystem(uuid, folder);
    // "NOTES" finds "notes.txt", so the search ignores letter case.
    EXPECT_EQ(searchFiles(uuid, "NOTES"), (std::vector<SearchMatch>{{"/srv/folder/notes.txt", false}}));
    EXPECT_TRUE(searchFiles(generateUuidString(), "notes").empty());
}

TEST_F(CoreEntryTest, IdentityTexts) {
    if (!test::runsInOwnProcess()) return;  // it changes the signed-in account
    const std::string machine = getMachineId();
    EXPECT_EQ(machine, currentMachineId());
    EXPECT_EQ(getAccountId(), VfsTestService::account().uuid);
    // Signing out empties the account id but must leave the machine id unchanged, as it belongs to
    // the computer and not to the account.
    store().resetAccountForTesting();
    EXPECT_EQ(getMachineId(), machine) << "signed out";
    EXPECT_EQ(getAccountId(), "");
}

TEST_F(CoreEntryTest, WhatCountsAsAFolder) {
    const test::TempDir temp("entry-folders");
    std::filesystem::create_directory(temp.path() / "folder");
    std::ofstream(temp.path() / "file") << "x";
    // A link to a directory counts as a folder, so the test follows links.
    std::filesystem::create_directory_symlink(temp.path() / "folder", temp.path() / "link");
    struct Case {
        std::string path;
        bool folder;
    };
    const std::vector<Case> cases = {
        {(temp.path() / "folder").string(), true},
        {(temp.path() / "link").string(), true},
        {(temp.path() / "file").string(), false},
        {(temp.path() / "missing").string(), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isFolder(c.path), c.folder) << c.path;
}

TEST_F(CoreEntryTest, OnlyALibraryHasALibraryDisplayName) {
    const test::TempDir temp("entry-libraries");
    std::filesystem::create_directory(temp.path() / "pictures");
    ShellLibraryDescription pictures;
    // Both library files are written from this one description, named "Pictures". The second still
    // answers with its own file name, so the display name comes from the file name without its
    // extension and not from the description.
    pictures.name = "Pictures";
    pictures.folders = {temp.path() / "pictures"};
    ASSERT_TRUE(writeShellLibraryFile(temp.path() / "Pictures.library-ms", pictures));
    // A name beyond ASCII comes back as the same UTF-8.
    ASSERT_TRUE(writeShellLibraryFile(temp.path() / "Fotos \xC3\xA9t\xC3\xA9.library-ms", pictures));
    // The right extension with unreadable content gives an empty name, so the file is parsed
    // before its name is used.
    std::ofstream(temp.path() / "Damaged.library-ms") << "not a library";
    struct Case {
        std::string path;
        std::string name;
    };
    const std::vector<Case> cases = {
        {(temp.path() / "Pictures.library-ms").string(), "Pictures"},
        {(temp.path() / "Fotos \xC3\xA9t\xC3\xA9.library-ms").string(), "Fotos \xC3\xA9t\xC3\xA9"},
        {(temp.path() / "Damaged.library-ms").string(), ""},
        {(temp.path() / "pictures").string(), ""},
        {(temp.path() / "Missing.library-ms").string(), ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(libraryDisplayName(c.path), c.name) << c.path;
}

TEST_F(CoreEntryTest, PendingWorkCountsQueuedUploadsAndMirrorWorkButNoFetch) {
    // Stopped transfer workers would take the queued items: they run in a process of their own.
    if (!test::runsInOwnProcess()) return;
    // The counts below are absolute, so the test must begin with nothing pending.
    ASSERT_EQ(countPendingWork(), 0);
    auto queue = CloudWriter_ThreadGroup::queue();
    // Three items that no worker takes, so the count stays at 3 until the test ends.
    for (int i = 0; i < 3; ++i) queue->push(std::make_shared<HEHKeypair>(), 1);
    EXPECT_EQ(countPendingWork(), 3);
    // One unit of mirror work adds to the queued uploads, 3 + 1 = 4. It is taken back below, so
    // the fetch part starts from 3 again.
    ++mirrorActivityCount();
    EXPECT_EQ(countPendingWork(), 4);
    --mirrorActivityCount();

    // A block fetch held by the service is no upload: reads leave nothing pending.
    const std::string id = VfsTestService::service().putBlock("a block this process never cached");
    // The delay leaves three seconds in which the fetch can be seen in progress.
    VfsTestService::service().hookDelay("GET", 3.0);
    // getBlockByHexId blocks until the service answers, so it runs on its own thread. Its result
    // does not matter here, only that it is under way.
    std::thread fetch([&] {
        std::string plain;
        BlockTransfer().getBlockByHexId(id, std::string(64, '0'), plain);
    });
    // The wait is bounded: if the fetch never shows up, the check after the loop fails instead of
    // the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (activeFetchCount() != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(activeFetchCount(), 1);
    // Checked while the fetch is still held: the count must stay 3, not become 4.
    EXPECT_EQ(countPendingWork(), 3);
    // The thread uses `id` by reference and must end before this scope does.
    fetch.join();
    EXPECT_EQ(countPendingWork(), 3);
}

TEST_F(CoreEntryTest, ClearingTheDiskCacheKeepsOnlyBlocksWaitingForUpload) {
    CacheManager* cache = blockCache();
    // Lets background work on the cache finish first, so it cannot change the blocks or the byte
    // total during the checks.
    cache->waitForMaintenance();
    // 63 letters and one digit make a 64-character id; the two blocks differ only in the last one.
    const std::string fetched = std::string(63, 'c') + "1";
    const std::string staged = std::string(63, 'c') + "2";
    ASSERT_TRUE(cache->putBlock(fetched, "stored just now"));
    ASSERT_TRUE(cache->putBlock(staged, "waiting for upload"));
    // An entry in the outgoing cache under the same id is what marks a block as waiting for
    // upload. `fetched` has none, so it may go.
    ASSERT_TRUE(outgoingCache()->putBlock(staged, "5"));

    EXPECT_TRUE(clearDiskCache());
    EXPECT_FALSE(cache->contains(fetched));
    EXPECT_TRUE(cache->contains(staged));
    std::uint64_t waitingBytes = 0;
    // The cache belongs to the process and may hold waiting blocks from other tests, so every
    // block left is checked and measured, not just `staged`.
    for (const std::string& id : cache->listBlockIds()) {
        EXPECT_TRUE(outgoingCache()->contains(id)) << id;
        waitingBytes += std::filesystem::file_size(cache->blockPath(id));
    }
    // The cache's running total must agree with the files on disk, or later size decisions would
    // rest on a wrong figure.
    EXPECT_EQ(cache->totalBytes(), waitingBytes);

    // Clearing deliberately keeps this block, so the test removes it from both caches itself.
    outgoingCache()->removeBlock(staged);
    cache->removeBlock(staged);
}

TEST_F(CoreEntryTest, TheVersionTextNamesTheBuild) {
    // The text changes with each build, so only its form is checked. A day below ten is padded
    // with a blank, as in "Mar  7", which is why a blank is allowed as the first character of the
    // day.
    const std::regex form(R"(NimboraCore [A-Z][a-z]{2} [ 123]\d \d{4} \d{2}:\d{2}:\d{2}\.\d+)");
    EXPECT_TRUE(std::regex_match(coreVersionString(), form)) << coreVersionString();
}

}  // namespace core_entry_test
}  // namespace nimbora
