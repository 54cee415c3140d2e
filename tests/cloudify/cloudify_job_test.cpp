// The cloudify job against the local service over TLS with the engine's upload workers: what the
// folder's tree holds afterwards and what the service holds of each file, the job's ends and its
// messages, pause, cancel, failed files, and the send link of a path outside every folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/cloudify/CloudifyEngine.h"
#include "core/cloudify/CloudifyJob.h"
#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Hex.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/SendLinks.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/cloudify/EngineTestSupport.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LogCapture.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace cloudify_job_test {

using test::VfsTestService;
using namespace std::chrono_literals;

// Generous bounds: the tests also run under the sanitizers on two cores.
constexpr auto kJobBound = std::chrono::minutes(5);
// Bound for one awaited event, where the bound above covers a whole job. It also limits how long
// holdScanUntilPaused keeps the walker blocked when a test has given up before pausing the folder.
constexpr auto kEventBound = std::chrono::seconds(60);

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The parent folders are made first, because an ofstream creates a file but not its folders. The
// stream is a temporary that closes at the end of its statement, so the bytes are readable by
// others once this returns.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that do not compress, so every block is a real upload.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // Adding one gives seed 0 the state 1; from state 0 the shifts below would produce zeros for
    // ever. Seed 0 is in use, for 0.txt in the pause test. The same seed gives the same bytes, so
    // tests that need different contents pass different seeds.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        // From state 1 this step gives 1 ^ 8192 = 8193, the right shift changes nothing, and the
        // last step gives 270369 (0x42021), whose low byte 0x21 becomes the first character.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return bytes;
}

// The condition runs on the calling thread and is tried before the clock is looked at, so it is
// evaluated at least once. Callers use it to store what they found, so it may run many times and
// must stand being repeated.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A file's content as the service holds it: its block list under the entry's keypair, then each
// listed block, decrypted with the keys the list names.
std::optional<std::string> readBack(const HEHKeypair& keypair) {
    // Gets one block by the hex form of its id and decrypts it. No value means that the service
    // does not hold the block or that it does not decrypt under the key, and readBack passes
    // either on as no value. The key must have at least 32 bytes behind it, as that many are read.
    const auto fetch = [](std::span<const std::uint8_t> id,
                          std::span<const std::uint8_t> key) -> std::optional<std::string> {
        const std::optional<std::string> block = VfsTestService::service().block(hexEncode(id));
        if (!block) return std::nullopt;
        const auto plain = decryptBlock(std::span<const std::uint8_t, 32>(key.data(), 32),
                                        reinterpret_cast<const std::uint8_t*>(block->data()), block->size());
        if (!plain) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(plain->data), plain->length);
    };
    const std::optional<std::string> list = fetch(keypair.blockId, keypair.key);
    // The decrypted list is a run of records of one fixed size. Any other length cannot be split
    // into records, and the loop below would read past the end of the last one. An empty list
    // passes and gives empty content.
    if (!list || list->size() % kKeypairRecordSize != 0) return std::nullopt;
    std::string content;
    for (std::size_t at = 0; at < list->size(); at += kKeypairRecordSize) {
        const auto* record = reinterpret_cast<const std::uint8_t*>(list->data() + at);
        // A record holds the 32-byte id of a block and, from offset 32, the 32-byte key for it.
        // The blocks are joined in the order of the list, so a list in the wrong order shows as
        // wrong content.
        const std::optional<std::string> block = fetch({record, 32}, {record + 32, 32});
        if (!block) return std::nullopt;
        content += *block;
    }
    return content;
}

// A file that cannot be opened reads as an empty string, while readBack reports its own failure as
// no value. The two therefore do not compare equal when both fail.
std::string readSource(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Null when the store returns no tree for the uuid, or one that is not a VirtualFilesystem.
// Callers poll this while a job is starting, so null is an ordinary answer.
std::shared_ptr<VirtualFilesystem> openTree(const std::string& uuid) {
    return std::dynamic_pointer_cast<VirtualFilesystem>(store().getVirtualFilesystem(uuid));
}

// The uuid of the folder whose walker announced `startPath`; "" until it did.
std::string uuidOfStart(const test::CoreMessageRecorder& messages, const std::string& startPath) {
    // The uuid is made inside the job, so a test cannot know it beforehand. The start path is what
    // the test chose, and it ties the message to the right job when several run.
    for (const auto& delivery : messages.deliveries()) {
        if (delivery.message != kCloudifyStarting) continue;
        const auto path = delivery.arguments.find("startPath");
        if (path != delivery.arguments.end() && path->second == startPath)
            return delivery.arguments.at("uuid");
    }
    return {};
}

// Keeps the order of delivery, which the thousand-file test relies on when it looks at the first,
// second and last message. Messages that carry no uuid are left out.
std::vector<test::CoreMessageRecorder::Delivery> messagesOf(const test::CoreMessageRecorder& messages,
                                                            const std::string& uuid) {
    std::vector<test::CoreMessageRecorder::Delivery> of;
    for (const auto& delivery : messages.deliveries()) {
        const auto found = delivery.arguments.find("uuid");
        if (found != delivery.arguments.end() && found->second == uuid) of.push_back(delivery);
    }
    return of;
}

std::size_t countOf(const std::vector<test::CoreMessageRecorder::Delivery>& deliveries, int message) {
    return static_cast<std::size_t>(std::count_if(deliveries.begin(), deliveries.end(),
                                                  [&](const auto& d) { return d.message == message; }));
}

// Counts what the service received under the role, lines of earlier tests included, so a test that
// cares about its own lines takes a count first and compares with it. The colon in a word such as
// "HAS:" keeps out a longer command that begins with the same letters.
std::size_t linesStartingWith(const std::string& word, const std::string& role) {
    const std::vector<std::string> lines = VfsTestService::service().receivedLines(0, role);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(word, 0) == 0; }));
}

// Runs the job on a thread of its own, since the call returns only at the job's end and the tests
// pause, cancel or change files before that. The arguments are captured by value because the path
// is often a temporary. A future from std::async waits in its destructor, so a test that leaves
// early still waits there for its job.
std::future<CloudifyJobResult> startJob(const std::string& path, bool listInAccount = true,
                                        std::int32_t folderType = 0) {
    return std::async(std::launch::async, [=] { return runCloudifyJob(path, listInAccount, folderType); });
}

// Takes the result out of the future, so it can be called once for each job. When the bound passes
// it records a failure and returns -1 with no tree; the future stays with the caller, whose
// destructor then waits for the job.
CloudifyJobResult finish(std::future<CloudifyJobResult>& job) {
    if (job.wait_for(kJobBound) != std::future_status::ready) {
        ADD_FAILURE() << "the job did not end";
        return {-1, nullptr};
    }
    return job.get();
}

// Starts the service and the engine once for the suite, while each test begins with no folders and
// a newly installed account configuration. A job leaves records, open trees and queued work behind
// in process-wide objects, which is why both SetUp and TearDown reset them.
class CloudifyJobTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        VfsTestService::service();
        ASSERT_TRUE(startCloudifyEngine(2));
    }
    void SetUp() override {
        store().resetFoldersForTesting();
        installAccountConfiguration();
    }
    void TearDown() override {
        // A hook outlives the test that set it, such as the thousand refusals of the manifest
        // test, and would act on the next test's requests. The queued work of this test is drained
        // at the end for the same reason.
        VfsTestService::service().clearHooks();
        store().setAccountConfigOperations(nullptr);
        store().resetFoldersForTesting();
        test::drainUuidSyncQueue();
        test::drainOSUpdateQueue();
    }

    std::string at(const std::string& relative) const { return (temp_.path() / relative).string(); }

    // gtest builds a new fixture object for each test, so each gets its own folder and names such
    // as "target" or "other" cannot meet those of another test.
    test::TempDir temp_{"cloudify-job"};
};

// What the tree must hold for one local path, as the local file system has it.
void expectEntryLikeSource(VirtualFilesystem& tree, const std::filesystem::path& source,
                           const std::filesystem::path& root) {
    // Keys of the tree begin with a slash and are relative to the folder: with the root /x/Photos,
    // the file /x/Photos/level 1/itself has the key "/level 1/itself".
    const std::string key = "/" + source.lexically_relative(root).string();
    SCOPED_TRACE(key);
    const VFSEntryPtr entry = tree.getEntry(key);
    // A failed ASSERT leaves this function alone, so the caller's walk goes on and reports each
    // missing entry under its own trace.
    ASSERT_NE(entry, nullptr);
    std::error_code error;
    // The first status describes the link itself and the second what it leads to. Both take an
    // error code, because following a link that names itself fails and would otherwise throw in
    // the middle of the walk.
    const auto linkStatus = std::filesystem::symlink_status(source, error);
    const auto status = std::filesystem::status(source, error);
    if (std::filesystem::is_regular_file(status)) {
        // A link to a file is taken as the file it names.
        EXPECT_EQ(entry->type, kFileEntry);
        EXPECT_EQ(entry->size, std::filesystem::file_size(source));
        EXPECT_EQ(entry->nlink, 1u);
        // Empty files have no content to fetch: the walk queues no upload for them, which the
        // cancel test with 20,000 empty files depends on.
        if (entry->size > 0) {
            EXPECT_EQ(readBack(entry->keypair), readSource(source));
        }
    } else if (std::filesystem::is_symlink(linkStatus)) {
        EXPECT_EQ(entry->type, kLinkEntry);
        EXPECT_EQ(entry->size, 0u);
        // A link to a folder carries the count of an empty folder, 2. A link that leads nowhere,
        // or to itself, has no folder behind it and carries 1.
        EXPECT_EQ(entry->nlink, std::filesystem::is_directory(status) ? 2u : 1u);
        EXPECT_EQ(entry->symlinktarget, std::filesystem::read_symlink(source).string());
    } else {
        ASSERT_TRUE(std::filesystem::is_directory(linkStatus));
        EXPECT_EQ(entry->type, kDirectoryEntry);
        std::uint64_t size = 0;
        // A folder starts at 2 and gains one for each real folder directly inside it. The root of
        // the thousand-file test ends at 3: "level 1" counts, but its links to folders do not,
        // since the loop asks for the status of the child itself.
        std::uint32_t links = 2;
        for (const auto& child : std::filesystem::directory_iterator(source)) {
            // The size of a folder is the sum of the files directly in it, not of those further
            // down. This status follows links, so a link to a file adds the size of the file it
            // names, as it does in the tree.
            const auto childStatus = std::filesystem::status(child.path(), error);
            if (std::filesystem::is_regular_file(childStatus))
                size += std::filesystem::file_size(child.path());
            if (std::filesystem::is_directory(child.symlink_status())) ++links;
        }
        EXPECT_EQ(entry->size, size);
        EXPECT_EQ(entry->nlink, links);
    }
}

TEST_F(CloudifyJobTest, AThousandFilesOverFiveLevelsAreInTheTreeAndOnTheService) {
    const std::filesystem::path root = temp_.path() / "Photos";
    std::filesystem::path level = root;
    std::uint64_t total = 0;
    const std::vector<std::string> names = {"plain-", "Grüße-", "日本語-", "ÆØÅ space-", "emoji 🙂-"};
    for (int depth = 0; depth < 5; ++depth) {
        for (int i = 0; i < 200; ++i) {
            // Sizes stay below 4096 bytes, less than one block. File 1 of the top level gets 7919
            // - 4096 = 3823 bytes, and the files 0, 40, 80, 120 and 160 of each level are empty,
            // so both the queued and the unqueued way are taken.
            const std::size_t size =
                i % 40 == 0 ? 0 : static_cast<std::size_t>((i * 7919 + depth * 131) % 4096);
            // The remainder of i picks one of five name styles, so each level mixes plain names
            // with names of several bytes per character and names with spaces. The number makes
            // the name unique in its folder.
            const std::filesystem::path file =
                level / (names[static_cast<std::size_t>(i) % names.size()] + std::to_string(i) + ".dat");
            // With i below 200, depth * 1000 + i gives each file a seed of its own, so a mix-up of
            // two files shows in the comparison of contents.
            writeBytes(file, noise(size, static_cast<std::uint32_t>(depth * 1000 + i)));
            total += size;
        }
        // The path grows after the files of a level are written. The levels that exist are
        // therefore the root and "level 1" to "level 4"; the last extension, to "level 5", is
        // never created.
        level /= "level " + std::to_string(depth + 1);
    }
    // Blocks of 512 KiB: one file of several.
    writeBytes(root / "large.bin", noise(1300000, 7));
    // 1,300,000 bytes make two full blocks of 524,288 and a third of 251,424, so readBack has to
    // join a list of three records.
    total += 1300000;
    // Nothing is added to the total for this link, as plain-0.dat is one of the empty files.
    std::filesystem::create_symlink("plain-0.dat", root / "to-a-file");
    std::filesystem::create_symlink(root / "large.bin", root / "level 1" / "to-large");
    total += 1300000;  // a link to a file is uploaded as the file it names
    // From here on the links must each become a single entry with nothing below it. Following the
    // one to "/" would take the walk out of the folder, and following the one to ".." would bring
    // it back to where it has been.
    std::filesystem::create_directory_symlink("level 1", root / "to-a-folder");
    std::filesystem::create_symlink("nothing here", root / "to-nothing");
    std::filesystem::create_symlink("itself", root / "level 1" / "itself");
    std::filesystem::create_directory_symlink("/", root / "to-the-root");
    std::filesystem::create_directory_symlink("..", root / "level 1" / "level 2" / "to-the-parent");

    const std::size_t configPuts = linesStartingWith("CONFIG-PUT:", "api");
    const std::size_t broadcasts = linesStartingWith("USER-BROADCAST:", "");
    // Set up before the job starts, so that the starting message is among those recorded.
    test::CoreMessageRecorder messages;
    auto job = startJob(root.string());
    const CloudifyJobResult result = finish(job);
    ASSERT_EQ(result.errorCode, 0);
    ASSERT_NE(result.tree, nullptr);
    VirtualFilesystem& tree = *result.tree;
    const std::string uuid = tree.folderUuid();

    std::size_t entries = 0;
    // This iterator does not follow links to folders by default, so it lists such a link as one
    // entry, just as the tree is expected to.
    for (auto walk = std::filesystem::recursive_directory_iterator(root);
         walk != std::filesystem::recursive_directory_iterator(); ++walk) {
        expectEntryLikeSource(tree, walk->path(), root);
        ++entries;
    }
    std::size_t inTree = 0;
    {
        // The maps are read directly rather than through getEntry, so the tree's lock is held for
        // as long as the test looks at them.
        std::lock_guard lock(tree.treeLock());
        for (const auto& [dir, children] : tree.directories()) {
            // The root has an entry of its own with an empty name. The local walk does not list
            // the root, so it is left out here to make the two counts comparable.
            for (const auto& [name, entry] : children) inTree += entry && !entry->name.empty() ? 1 : 0;
        }
        EXPECT_EQ(tree.header().commitNote, "Created!");
    }
    EXPECT_EQ(inTree, entries);  // nothing below the links to folders

    const auto delivered = messagesOf(messages, uuid);
    // Starting, scanning, at least one progress and done. It is an ASSERT because the lines below
    // index into the list.
    ASSERT_GE(delivered.size(), 4u);
    EXPECT_EQ(delivered[0].message, kCloudifyStarting);
    EXPECT_EQ(delivered[1].message, kCloudifyScanning);
    EXPECT_GE(countOf(delivered, kCloudifyProgress), 1u);
    EXPECT_EQ(delivered.back().message, kCloudifyDone);
    EXPECT_EQ(countOf(delivered, kCloudifyDone), 1u);
    // Both numbers are the sum kept while the files were written, in which large.bin counts twice:
    // once as itself and once through the link "to-large".
    EXPECT_EQ(delivered.back().arguments.at("totalBytes"), std::to_string(total));
    EXPECT_EQ(delivered.back().arguments.at("sentBytes"), std::to_string(total));
    EXPECT_EQ(delivered.back().arguments.at("startPath"), root.string());

    FilesystemInfo record;
    ASSERT_TRUE(store().getFilesystem(uuid, record));
    EXPECT_EQ(record.state, FileSystemState_NotMounted);
    EXPECT_EQ(record.mountedPath, root.string());
    EXPECT_GT(linesStartingWith("CONFIG-PUT:", "api"), configPuts);
    EXPECT_GT(linesStartingWith("USER-BROADCAST:", ""), broadcasts);
    // The service files the manifest under the id that folderFsid makes of the uuid, not under the
    // uuid itself.
    EXPECT_TRUE(VfsTestService::service().manifest(folderFsid(uuid)).has_value());
}

// Runs one job after another over a table of start paths, each with the code it must end with and
// a check of the tree it returns. A row with a code other than 0 must leave no tree and post no
// message. The last part makes the service refuse the registration, which has to leave the store
// as it was.
TEST_F(CloudifyJobTest, EndsOfAJob) {
    writeBytes(temp_.path() / "one" / "file.txt", "ten bytes!");
    std::filesystem::create_directories(temp_.path() / "empty");
    std::filesystem::create_directories(temp_.path() / "target" / "inside");
    writeBytes(temp_.path() / "target" / "inside" / "a.txt", "abc");
    std::filesystem::create_directory_symlink(temp_.path() / "target", temp_.path() / "link");
    // The folder has to exist, so that the rows that expect code 3 for it are refused for where it
    // lies and not for being absent.
    std::filesystem::create_directories(cacheDataPath("kept"));
    writeBytes(temp_.path() / "shared" / "s.txt", "to share");
    writeBytes(temp_.path() / "refused" / "r.txt", "never registered");
    // Folders reached through a link in a parent folder are checked where they lie.
    std::filesystem::create_directory_symlink(cacheDataPath(""), temp_.path() / "cache-link");
    std::filesystem::create_directory_symlink("/proc", temp_.path() / "proc-link");

    using Check = std::function<void(const CloudifyJobResult&,
                                     const std::vector<test::CoreMessageRecorder::Delivery>&)>;
    struct Case {
        std::string name;
        std::string path;
        bool listInAccount;
        std::int32_t folderType;
        int code;
        // Null in the rows that expect a refusal: the loop moves on to the next row before it
        // would call the check.
        Check check;
    };
    // A folder without a record is reported as FileSystemState_Removed, so a check can compare one
    // value whether or not the record exists.
    const auto stateOf = [](const CloudifyJobResult& result) {
        FilesystemInfo record;
        return store().getFilesystem(result.tree->folderUuid(), record) ? record.state
                                                                        : FileSystemState_Removed;
    };
    const std::vector<Case> cases = {
        {"a file", at("one/file.txt"), true, 0, 0,
         [&](const CloudifyJobResult& result, const auto& delivered) {
             // A job on a single file puts that file at the top of the tree under its own name,
             // not under its local path.
             const VFSEntryPtr file = result.tree->getEntry("/file.txt");
             ASSERT_NE(file, nullptr);
             EXPECT_EQ(file->size, 10u);
             EXPECT_EQ(readBack(file->keypair), "ten bytes!");
             EXPECT_EQ(countOf(delivered, kCloudifyDone), 1u);
         }},
        {"an empty folder", at("empty"), true, 0, 0,
         [&](const CloudifyJobResult& result, const auto& delivered) {
             std::lock_guard lock(result.tree->treeLock());
             // One directory, "/", whose single child is the entry of the directory itself.
             ASSERT_EQ(result.tree->directories().size(), 1u);
             EXPECT_EQ(result.tree->directories().begin()->second.size(), 1u);  // the root alone
             EXPECT_EQ(countOf(delivered, kCloudifyDone), 1u);
         }},
        {"a link to a folder", at("link"), true, 5, 0,
         [&](const CloudifyJobResult& result, const auto&) {
             // A start path that is itself a link is replaced by the folder it leads to, in the
             // local path and in the mount point. The content then has keys relative to "target",
             // and "link" appears nowhere.
             EXPECT_EQ(result.tree->localPath(), at("target"));
             EXPECT_EQ(result.tree->mountPoint(), at("target"));
             EXPECT_NE(result.tree->getEntry("/inside/a.txt"), nullptr);
             EXPECT_EQ(stateOf(result), FileSystemState_NotMounted);
         }},
        {"no path", "", true, 0, 4, nullptr},
        {"kernel memory", "/proc", true, 0, 3, nullptr},
        {"kernel objects", "/sys/kernel", true, 4, 3, nullptr},
        {"a folder in the cache folder", cacheDataPath("kept").string(), true, 0, 3, nullptr},
        {"a folder in the cache folder through a linked parent", at("cache-link/kept"), true, 0, 3, nullptr},
        {"kernel memory through a linked parent", at("proc-link/self"), true, 0, 3, nullptr},
        {"the cache folder inside the tree", cacheDataPath("").parent_path().string(), false,
         kShareFolderType, 0,
         [&](const CloudifyJobResult& result, const auto&) {
             // The start path is the parent of the cache folder, which may be cloudified although
             // the cache folder itself may not. The walk does not enter the cache folder: it
             // stands in the tree as an empty file, and "kept" inside it has no entry.
             const VFSEntryPtr cache = result.tree->getEntry("/" + cacheDataPath("").filename().string());
             ASSERT_NE(cache, nullptr);
             EXPECT_EQ(cache->type, kFileEntry);
             EXPECT_EQ(cache->size, 0u);
             EXPECT_EQ(
                 result.tree->getEntry(
                     "/" +
                     cacheDataPath("kept").lexically_relative(cacheDataPath("").parent_path()).string()),
                 nullptr);
         }},
        {"a share folder", at("shared"), false, kShareFolderType, 0,
         [&](const CloudifyJobResult& result, const auto& delivered) {
             // A share folder is not finished when its job returns: the record still says it is
             // being cloudified for a share link, and no done message was posted, although the
             // file is already in the tree.
             EXPECT_EQ(stateOf(result), FileSystemState_CloudifyingForShareLink);
             EXPECT_EQ(countOf(delivered, kCloudifyDone), 0u);
             EXPECT_NE(result.tree->getEntry("/s.txt"), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CoreMessageRecorder messages;
        const std::size_t configPuts = linesStartingWith("CONFIG-PUT:", "api");
        auto job = startJob(c.path, c.listInAccount, c.folderType);
        const CloudifyJobResult result = finish(job);
        // An ASSERT in the test body ends the whole test, so the rows after a wrong code are not
        // run.
        ASSERT_EQ(result.errorCode, c.code);
        if (c.code != 0) {
            EXPECT_EQ(result.tree, nullptr);
            EXPECT_EQ(messages.deliveries().size(), 0u);
            continue;
        }
        ASSERT_NE(result.tree, nullptr);
        c.check(result, messagesOf(messages, result.tree->folderUuid()));
        // A folder that is not to be listed in the account must not cause the configuration to be
        // sent, so the count has to be exactly what it was before the job.
        if (!c.listInAccount) {
            EXPECT_EQ(linesStartingWith("CONFIG-PUT:", "api"), configPuts);
        }
    }

    // Refused five times: nothing stored, no walk.
    VfsTestService::service().hookReply("FS-CREATE-HASH", "REFUSED\n", 5);
    test::CoreMessageRecorder messages;
    // The rows above have left folders in the store, so the refused job is measured against this
    // number and not against zero.
    const std::size_t records = store().getFilesystems().size();
    auto job = startJob(at("refused"));
    const CloudifyJobResult refused = finish(job);
    EXPECT_EQ(refused.errorCode, kCloudifyNotRegistered);
    EXPECT_EQ(refused.tree, nullptr);
    EXPECT_EQ(store().getFilesystems().size(), records);
    EXPECT_EQ(messages.deliveries().size(), 0u);
    EXPECT_EQ(linesStartingWith("FS-CREATE-HASH:", "api") >= 5, true);
}

// A folder whose walk is under way and whose one large upload is held by the service.
struct HeldUpload {
    std::string path;
    // Destroying the struct waits for the job to end, as the future comes from std::async. A test
    // that stops early therefore stays in that destructor until the upload is through.
    std::future<CloudifyJobResult> job;
    std::string uuid;
    std::shared_ptr<VirtualFilesystem> tree;
};

// Writes a file of 12 MiB, which is 24 blocks, starts the job and returns when the folder is
// walked and a worker is busy with the file. The waits only record failures, so the result can
// come back without a tree; callers have to assert that there is one before using it.
HeldUpload startHeldUpload(const std::filesystem::path& folder, std::int32_t folderType,
                           const test::CoreMessageRecorder& messages) {
    writeBytes(folder / "large.bin", noise(12 * 1024 * 1024, 11));
    // The first read's check waits: the upload is in a worker's hands meanwhile. The hold outlasts
    // the walk's end on a loaded machine, so that a pause or cancel after it finds the upload held.
    const std::size_t checksBefore = VfsTestService::commandCount("HAS");
    // Set before the job starts, so the first check cannot get through before the delay is in
    // place.
    VfsTestService::service().hookDelay("HAS", 10.0, 1);
    HeldUpload held{folder.string(), startJob(folder.string(), true, folderType), {}, nullptr};
    // The condition stores what it finds in the struct, so the wait that ends well has also filled
    // the field. The next wait needs this uuid to look up the tree.
    EXPECT_TRUE(waitFor([&] { return !(held.uuid = uuidOfStart(messages, held.path)).empty(); }));
    EXPECT_TRUE(waitFor([&] { return (held.tree = openTree(held.uuid)) != nullptr; }));
    // The walk is over once its last message carries the total.
    EXPECT_TRUE(waitFor([&] {
        // While the walk is going on the total is still unknown and is given as "0" or not at all,
        // so only another value counts as the end of the walk.
        for (const auto& d : messagesOf(messages, held.uuid)) {
            if (d.arguments.count("totalBytes") && d.arguments.at("totalBytes") != "0") return true;
        }
        return false;
    }));
    // A worker holds the file once its first check reached the service: before that, a pause
    // keeps the file in the queue and no worker reaches a pause point of its own.
    EXPECT_TRUE(waitFor([&] { return VfsTestService::commandCount("HAS") > checksBefore; }));
    return held;
}

// Pauses one folder in the middle of its upload, runs a second job to its end, and then lets the
// first go on. It shows that a pause belongs to one folder, that it holds back progress messages,
// and that no part of the file is lost over it.
TEST_F(CloudifyJobTest, APausedFolderPostsNoProgressWhileAnotherFolderGoesOn) {
    test::CoreMessageRecorder messages;
    HeldUpload paused = startHeldUpload(temp_.path() / "paused", 0, messages);
    ASSERT_NE(paused.tree, nullptr);
    toggleCloudifyPause(paused.tree);
    EXPECT_EQ(paused.tree->getCloudifyState(), CurrentCloudifyState::Paused);
    // Counted after the toggle has returned, so progress posted before the pause is part of the
    // baseline.
    const std::size_t progressAtPause = countOf(messagesOf(messages, paused.uuid), kCloudifyProgress);
    EXPECT_GE(countOf(messagesOf(messages, paused.uuid), kCloudifyPaused), 1u);

    for (int i = 0; i < 20; ++i)
        writeBytes(temp_.path() / "other" / (std::to_string(i) + ".txt"), noise(1000, i));
    auto other = startJob(at("other"));
    EXPECT_EQ(finish(other).errorCode, 0);
    // The paused upload reached its next pause point meanwhile and said so.
    EXPECT_TRUE(waitFor([&] { return countOf(messagesOf(messages, paused.uuid), kCloudifyPaused) >= 2; }));
    // A whole other job has ended in between, with progress of its own, so an equal count means
    // the pause held and not that too little time went by.
    EXPECT_EQ(countOf(messagesOf(messages, paused.uuid), kCloudifyProgress), progressAtPause);
    // Waiting for zero seconds only asks for the state: the paused job must still be running.
    EXPECT_EQ(paused.job.wait_for(0s), std::future_status::timeout);

    // The same call resumes the folder, as it switches between the two states. Calling it once too
    // often would pause the folder again and leave finish waiting for its full bound.
    toggleCloudifyPause(paused.tree);
    const CloudifyJobResult result = finish(paused.job);
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_GT(countOf(messagesOf(messages, paused.uuid), kCloudifyProgress), progressAtPause);
    ASSERT_NE(result.tree, nullptr);
    const VFSEntryPtr large = result.tree->getEntry("/large.bin");
    ASSERT_NE(large, nullptr);
    // Compares all 12 MiB, so a block skipped or sent twice around the pause would show.
    EXPECT_EQ(readBack(large->keypair), readSource(temp_.path() / "paused" / "large.bin"));
}

// Cancels a job whose upload is held, once while it runs and once while it is paused. Both must
// end with code 1, no tree and two cancel messages; what stays in the store depends on the type of
// the folder.
TEST_F(CloudifyJobTest, ACancelEndsTheJobAndGivesTheFolderUp) {
    struct Case {
        std::string name;
        std::int32_t folderType;
        bool pausedFirst;
    };
    for (const Case& c : {Case{"running", 0, false}, Case{"paused sync folder", 4, true}}) {
        SCOPED_TRACE(c.name);
        test::CoreMessageRecorder messages;
        HeldUpload held = startHeldUpload(temp_.path() / c.name, c.folderType, messages);
        ASSERT_NE(held.tree, nullptr);
        // The cancel has to reach a job that is standing still as well, without anybody resuming
        // it first.
        if (c.pausedFirst) toggleCloudifyPause(held.tree);
        cancelCloudify(held.tree);
        const CloudifyJobResult result = finish(held.job);
        EXPECT_EQ(result.errorCode, 1);
        EXPECT_EQ(result.tree, nullptr);

        std::vector<CoreMessageArguments> cancelled;
        for (const auto& d : messages.deliveries()) {
            if (d.message == kCloudifyCancelled) cancelled.push_back(d.arguments);
        }
        // One from the cancel itself, with the uuid alone, and one from the job's end with the
        // folder's values; the job may end before the cancel has posted its own.
        ASSERT_EQ(cancelled.size(), 2u);
        // The message of the cancel has one argument and that of the job's end has more, so the
        // size tells them apart. After the swap the one with the uuid alone comes first, whichever
        // was posted earlier.
        if (cancelled[0].size() > 1) std::swap(cancelled[0], cancelled[1]);
        EXPECT_EQ(cancelled[0], (CoreMessageArguments{{"uuid", held.uuid}}));
        EXPECT_EQ(cancelled[1]["uuid"], held.uuid);
        EXPECT_EQ(cancelled[1]["startPath"], held.path);

        FilesystemInfo record;
        // A folder of type 0 loses its record altogether, while one of type 4 keeps a record in
        // the removed state.
        if (c.folderType == 0) {
            EXPECT_FALSE(store().getFilesystem(held.uuid, record));
        } else {
            ASSERT_TRUE(store().getFilesystem(held.uuid, record));
            EXPECT_EQ(record.state, FileSystemState_Removed);
        }
        EXPECT_EQ(store().getVirtualFilesystem(held.uuid), nullptr);
        // The store has let go of the tree, but held.tree still owns it, which is how the test can
        // see that its directories were emptied.
        std::lock_guard lock(held.tree->treeLock());
        EXPECT_TRUE(held.tree->directories().empty());
    }
}

// Stops the walker of `heldStartPath` at its "scanning" message until the test has paused its
// folder, so that its walk waits at its first entry with nothing queued. Counts cancel messages.
struct ScanHold {
    // Guards the fields below once the callback is installed. The condition variable serves both
    // directions: the walker announces the uuid with it, and the test answers that the folder is
    // paused.
    std::mutex mutex;
    std::condition_variable changed;
    std::string startPath;
    std::string uuid;  // set when the walker announced its scan
    bool paused = false;
    int cancelMessages = 0;
};
ScanHold& scanHold() {
    static ScanHold hold;
    return hold;
}
void holdScanUntilPaused(int message, CoreMessageArguments arguments) {
    ScanHold& hold = scanHold();
    std::unique_lock lock(hold.mutex);
    // Counted ahead of the filter, which lets only the scanning message of the one start path
    // through. The arguments are a copy, so looking up a missing key there changes nothing for
    // others.
    if (message == kCloudifyCancelled) ++hold.cancelMessages;
    if (message != kCloudifyScanning || arguments["startPath"] != hold.startPath) return;
    hold.uuid = arguments["uuid"];
    hold.changed.notify_all();
    // The wait gives the mutex back, which is what lets the test read the uuid and set the flag.
    // Its bound frees the walker if the test fails before it gets that far.
    hold.changed.wait_for(lock, kEventBound, [&] { return hold.paused; });
}

// Checks that a cancel ends a job by itself when no upload is under way whose end could wake it.
// The callback stops the walker at its scanning message, the test pauses the folder, and the
// walker then goes on into a pause with an empty queue.
TEST_F(CloudifyJobTest, ACancelWithNothingInFlightEndsTheJobPromptly) {
    // Empty files only: the walk queues nothing before its end marker.
    const std::filesystem::path folder = temp_.path() / "empty files";
    // Makes 100 folders of 200 files each; file 1234, for example, goes to "34/1234".
    for (int i = 0; i < 20000; ++i) writeBytes(folder / std::to_string(i % 100) / std::to_string(i), "");
    ScanHold& hold = scanHold();
    // Written without the lock, which is fine only because the callback that reads it is installed
    // on the next line.
    hold.startPath = folder.string();
    setCoreStateCallBack(holdScanUntilPaused);
    auto job = startJob(folder.string());
    std::shared_ptr<VirtualFilesystem> tree;
    {
        std::unique_lock lock(hold.mutex);
        // The predicate is checked before the first sleep, so an announcement made before the test
        // got here is not missed.
        ASSERT_TRUE(hold.changed.wait_for(lock, kEventBound, [&] { return !hold.uuid.empty(); }));
    }
    ASSERT_NE(tree = openTree(hold.uuid), nullptr);
    // The pause without its message: the walker holds the message lock while it waits here.
    toggleQueuePause(*tree->getCloudifyStateRegistration()->get(), hold.uuid);
    {
        // The flag is changed under the mutex, so the walker cannot test it, find it false and
        // then miss the notification that follows.
        std::lock_guard lock(hold.mutex);
        hold.paused = true;
    }
    hold.changed.notify_all();
    // Confirms the starting point: no item is waiting whose handling could end the job in place of
    // the cancel.
    EXPECT_EQ(queuedVirtualizeItems(hold.uuid), 0u);

    const auto cancelled = std::chrono::steady_clock::now();
    cancelCloudify(tree);
    const CloudifyJobResult result = finish(job);
    // Much shorter than the five minutes finish allows, so a job that ends by some late wake-up
    // fails here even though it does end.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(30));
    // Removed after the job has ended, because the cancel message from the job's end has to be
    // counted too.
    setCoreStateCallBack(nullptr);
    EXPECT_EQ(result.errorCode, 1);
    std::lock_guard lock(hold.mutex);
    // One message comes from the cancel itself and one from the end of the job.
    EXPECT_EQ(hold.cancelMessages, 2);
}

// Holds the cloudify queue's key of the folder registered at `heldMountPoint` from the moment its
// record appears, before its walker starts: the walker's items wait in the queue.
std::string& heldMountPoint() {
    // Set by a test before it installs the callback below, which runs on other threads and only
    // reads it.
    static std::string path;
    return path;
}
void holdQueueOfNewFolder(int message, MountedFilesystemMap folders) {
    if (message != CoreMessage::FilesystemListChanged) return;
    for (const auto& [uuid, record] : folders) {
        // The mount point picks the test's folder out of the full list. The state limits the pause
        // to a folder still being cloudified, so a later list change does not pause it once the
        // job is past that.
        if (record.mountPoint == heldMountPoint() && record.state == FileSystemState_CloudifyingZededuvi) {
            pauseVirtualizeSubQueue(uuid);
        }
    }
}

// Two local files whose names differ only in case share one key in the tree, so the second walked
// replaces the first although both are queued. When the upload of the replaced one fails, its
// cleanup must not take away the entry that now stands under the key.
TEST_F(CloudifyJobTest, AFailedUploadOfAReplacedNameKeepsTheNameThatReplacedIt) {
    const std::filesystem::path folder = temp_.path() / "twins";
    writeBytes(folder / "a.txt", "lower case");
    writeBytes(folder / "A.txt", "UPPER CASE!");
    heldMountPoint() = folder.string();
    setCoreFSCallBack(holdQueueOfNewFolder);
    const test::LogCapture log;
    auto job = startJob(folder.string());

    std::string uuid;
    ASSERT_TRUE(waitFor([&] {
        // No message recorder is used here, so the folder is found by its local path. Three queued
        // items mean that the walk is over and that no worker has taken anything yet.
        for (const auto& [id, record] : store().getFilesystems()) {
            if (record.mountedPath == folder.string()) uuid = id;
        }
        return !uuid.empty() && queuedVirtualizeItems(uuid) == 3;  // both files and the end marker
    }));
    // Taken off before the queue is resumed; otherwise the next change of the folder list could
    // pause the queue again and the job would not end.
    setCoreFSCallBack(nullptr);
    const std::shared_ptr<VirtualFilesystem> tree = openTree(uuid);
    ASSERT_NE(tree, nullptr);
    const VFSEntryPtr winner = tree->getEntry("/a.txt");
    ASSERT_NE(winner, nullptr);
    // Which of the two is walked last depends on the order the file system lists them in, so the
    // test reads the winner's name from the tree instead of assuming it.
    const std::string loser = winner->name == "a.txt" ? "A.txt" : "a.txt";
    // The replaced file's upload fails: it is gone when a worker takes it.
    std::filesystem::remove(folder / loser);
    resumeVirtualizeSubQueue(uuid);

    const CloudifyJobResult result = finish(job);
    ASSERT_EQ(result.errorCode, kCloudifyFilesFailed);
    const VFSEntryPtr kept = result.tree->getEntry("/a.txt");
    // Compares the pointers: the very entry seen before the failure must still be there, not a new
    // one of the same name.
    ASSERT_EQ(kept, winner);
    EXPECT_EQ(readBack(kept->keypair), readSource(folder / winner->name));
    const std::vector<std::string> lines = log.lines();
    // One line has to name both files, so that a reader of the log can tell which name was lost
    // and which one took its place.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("\"" + loser + "\"") != std::string::npos &&
               line.find("\"" + winner->name + "\"") != std::string::npos;
    }));
}

// Changes a file between the first read and the end of its upload. The job must notice, leave the
// file out of the tree and name it in the log, since the blocks sent would otherwise mix two
// states of the file.
TEST_F(CloudifyJobTest, FilesChangedWhileReadAreLeftOutAndLogged) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        {"appended to",
         [](const std::filesystem::path& file) {
             // Makes the file four bytes longer than it was when the walk saw it.
             std::ofstream(file, std::ios::binary | std::ios::app) << "more";
         }},
        {"rewritten at its size",
         [](const std::filesystem::path& file) {
             // Opening for reading and writing does not cut the file off, and the new bytes have
             // the old length. The size stays the same, so comparing sizes alone would not notice
             // the change.
             const std::uintmax_t size = std::filesystem::file_size(file);
             std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << noise(size, 99);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CoreMessageRecorder messages;
        const test::LogCapture log;
        const std::filesystem::path folder = temp_.path() / c.name;
        // Taken before the job starts, as the wait below looks for a check that came after this
        // point.
        const std::size_t checks = linesStartingWith("HAS:", "api");
        HeldUpload held = startHeldUpload(folder, 0, messages);
        // The first read was sent for its check, which the service holds: change the file now.
        ASSERT_TRUE(waitFor([&] { return linesStartingWith("HAS:", "api") > checks; }));
        c.change(folder / "large.bin");
        const CloudifyJobResult result = finish(held.job);
        ASSERT_EQ(result.errorCode, kCloudifyFilesFailed);
        EXPECT_EQ(result.tree->getEntry("/large.bin"), nullptr);
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find((folder / "large.bin").string()) != std::string::npos;
        }));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("1 file was not uploaded") != std::string::npos;
        }));
    }
}

// Each start path that is no folder that can be listed: the request answers 5 and nothing of the
// folder stays, neither its record nor a message.
TEST_F(CloudifyJobTest, AStartPathThatCannotBeListedIsNoFolder) {
    // Each row prepares its path in its own way and names the way the job is run on it: directly,
    // with the folder removed underway, or as an ordinary user.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> prepare;
        // Runs the job on the path and returns its code.
        std::function<int(const std::filesystem::path&)> run;
    };
    const auto runJob = [](const std::filesystem::path& path) {
        auto job = startJob(path.string());
        return finish(job).errorCode;
    };
    // The folder goes between the job's check and its walk: when its record appears.
    const auto runVanishing = [&](const std::filesystem::path& path) {
        // Static, so that the callback below can use it without capturing anything; it is set anew
        // at each call.
        static std::filesystem::path vanishing;
        vanishing = path;
        setCoreFSCallBack([](int message, MountedFilesystemMap folders) {
            if (message != CoreMessage::FilesystemListChanged) return;
            for (const auto& [uuid, record] : folders) {
                // The list may change more than once during the job. Removing a folder that is
                // already gone does nothing, so the repeats do no harm.
                if (record.mountPoint == vanishing.string()) std::filesystem::remove_all(vanishing);
            }
        });
        const int code = runJob(path);
        setCoreFSCallBack(nullptr);
        return code;
    };
    // The superuser lists any folder: the job runs as an ordinary user in a child then.
    const auto runAsUser = [&](const std::filesystem::path& path) {
        if (::geteuid() != 0) return runJob(path);
        // The ordinary user must be able to get as far as the folder under test. Otherwise the
        // refusal would come from the temporary folder above it and say nothing about the path
        // itself.
        std::filesystem::permissions(temp_.path(), std::filesystem::perms::all);
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is changed first, because the process may no longer do so once it has
            // given up the superuser. Exit code 100 marks a failed change, so it cannot pass for
            // the code 5 the test expects.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
            // Refused before anything is registered, so nothing here waits for another thread.
            std::_Exit(runCloudifyJob(path.string(), true, 0).errorCode);
        }
        if (child < 0) return -1;
        // Filled by the call that collects the child. Polling without blocking keeps the wait
        // bounded, and after a kill the child is collected too, so no ended process is left
        // behind.
        int status = 0;
        // A child that got past the refusal has no workers to wait for: it is ended at the bound.
        const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        // An exit status carries only eight bits, enough for the code 5 expected here. A child
        // ended by a signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path&) {}, runJob},
        {"a file's path taken as a folder's",
         [](const std::filesystem::path& path) { writeBytes(path.parent_path(), "a file"); }, runJob},
        {"vanished before its walk",
         [](const std::filesystem::path& path) { writeBytes(path / "f.txt", "gone soon"); }, runVanishing},
        {"not listable",
         [](const std::filesystem::path& path) {
             writeBytes(path / "f.txt", "secret");
             std::filesystem::permissions(path, std::filesystem::perms::none);
         },
         runAsUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name gives it a folder of its own. The row that writes a file puts it in place
        // of that folder, so its path leads through a file.
        const std::filesystem::path path = temp_.path() / c.name / "folder";
        c.prepare(path);
        test::CoreMessageRecorder messages;
        // An EXPECT and not an ASSERT, so that the permissions are still given back at the end of
        // the row.
        EXPECT_EQ(c.run(path), kCloudifyNotAFolder);
        for (const auto& [uuid, record] : store().getFilesystems())
            EXPECT_NE(record.mountedPath, path.string());
        EXPECT_EQ(messages.count(kCloudifyDone), 0u);
        // The unlistable folder gets its permissions back so that the temporary folder can be
        // cleared away. In rows where nothing lies at the path the call fails, and that error is
        // dropped.
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    }
}

// Files that could not be stored or uploaded: missing from the folder and from its size, counted
// in the job's code and its done message.
TEST_F(CloudifyJobTest, FilesLeftOutOrNotUploadedAreCountedAsFailed) {
    const std::filesystem::path folder = temp_.path() / "lossy";
    writeBytes(folder / "sub" / "kept.txt", "ten bytes!");
    writeBytes(folder / "sub" / "gone.bin", noise(100, 3));
    // Neither this name nor the next, whose bytes are not valid UTF-8, reaches the queue. That is
    // why the wait below expects three items for four files and the end marker.
    writeBytes(folder / "sub" / "back\\slash.txt", "a name that cannot be stored");
    writeBytes(folder / "sub" / "latin-1 \xe9t\xe9.txt", "nor this one");
    test::CoreMessageRecorder messages;  // its list messages give way to the hold's
    heldMountPoint() = folder.string();
    setCoreFSCallBack(holdQueueOfNewFolder);
    auto job = startJob(folder.string());

    std::string uuid;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& [id, record] : store().getFilesystems()) {
            if (record.mountedPath == folder.string()) uuid = id;
        }
        return !uuid.empty() && queuedVirtualizeItems(uuid) == 3;  // two files and the end marker
    }));
    setCoreFSCallBack(nullptr);
    // Its upload fails: it is gone when a worker takes it.
    std::filesystem::remove(folder / "sub" / "gone.bin");
    resumeVirtualizeSubQueue(uuid);

    const CloudifyJobResult result = finish(job);
    EXPECT_EQ(result.errorCode, kCloudifyFilesFailed);
    ASSERT_NE(result.tree, nullptr);
    const VFSEntryPtr sub = result.tree->getEntry("/sub");
    ASSERT_NE(sub, nullptr);
    // The ten bytes of kept.txt alone: the 100 bytes of gone.bin must not be left in the size of
    // the folder.
    EXPECT_EQ(sub->size, 10u);
    EXPECT_NE(result.tree->getEntry("/sub/kept.txt"), nullptr);
    EXPECT_EQ(result.tree->getEntry("/sub/gone.bin"), nullptr);
    const auto delivered = messagesOf(messages, uuid);
    ASSERT_EQ(countOf(delivered, kCloudifyDone), 1u);
    for (const auto& d : delivered) {
        if (d.message != kCloudifyDone) continue;
        const auto failed = d.arguments.find("failedFiles");
        ASSERT_NE(failed, d.arguments.end());
        // One file whose upload failed and two whose names could not be stored.
        EXPECT_EQ(failed->second, "3");
    }
    // The folder is kept as cloudified, with what could be uploaded.
    FilesystemInfo record;
    ASSERT_TRUE(store().getFilesystem(uuid, record));
    EXPECT_EQ(record.state, FileSystemState_NotMounted);
}

TEST_F(CloudifyJobTest, ARefusedManifestIsSentAgainUntilTheServiceHoldsIt) {
    const std::filesystem::path folder = temp_.path() / "refused-manifest";
    writeBytes(folder / "a.txt", "kept");
    const std::size_t uploads = linesStartingWith("FS-PUT-MANIFEST:", "api");
    // Far more refusals than the test will see, so the service keeps refusing until the hooks are
    // cleared.
    VfsTestService::service().hookFail("FS-PUT-MANIFEST", 1000, "error");
    test::CoreMessageRecorder messages;
    auto job = startJob(folder.string());

    // Three uploads beyond the earlier count show that the job goes on trying after a refusal.
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("FS-PUT-MANIFEST:", "api") >= uploads + 3; }));
    // Not done while the service lacks the manifest, but kept as cloudified for a restart.
    EXPECT_EQ(job.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(messages.count(kCloudifyDone), 0u);
    std::string uuid;
    for (const auto& [id, record] : store().getFilesystems()) {
        if (record.mountedPath == folder.string()) {
            uuid = id;
            EXPECT_EQ(record.state, FileSystemState_NotMounted);
        }
    }
    ASSERT_FALSE(uuid.empty());
    EXPECT_FALSE(VfsTestService::service().manifest(folderFsid(uuid)).has_value());

    // The next try of the job gets through, which lets it end. The single done message at the end
    // shows that the refused tries posted none.
    VfsTestService::service().clearHooks();
    const CloudifyJobResult result = finish(job);
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_TRUE(VfsTestService::service().manifest(folderFsid(uuid)).has_value());
    EXPECT_EQ(messages.count(kCloudifyDone), 1u);
}

// What a stop during those tries leaves: the folder stored as cloudified with its manifest in the
// folder logs, and none on the service. Opening it as a start does uploads it.
TEST_F(CloudifyJobTest, AFolderWhoseManifestTheServiceLacksUploadsItWhenOpened) {
    const std::filesystem::path folder = temp_.path() / "restarted";
    std::filesystem::create_directories(folder);
    std::string uuid;
    {
        // Builds by hand what a finished walk leaves, without running a job. The block ends the
        // tree's life in this test, so that what is opened afterwards has to come from the stored
        // logs.
        auto tree = std::make_shared<VirtualFilesystem>();
        tree->setLocalPath(folder.string());
        tree->setMountPoint(folder.string());
        {
            std::lock_guard lock(tree->treeLock());
            auto root = std::make_shared<VFSEntry>();
            root->type = kDirectoryEntry;
            // The root stands under the directory "/" with an empty key, and its children stand
            // beside it under their names.
            tree->directories()[VfsKey("/")][VfsKey("")] = root;
            auto file = std::make_shared<VFSEntry>();
            file->name = "kept.txt";
            file->type = kFileEntry;
            tree->directories()[VfsKey("/")][VfsKey("kept.txt")] = file;
            tree->header().ownerUUID = store().getUserUuid();
        }
        ASSERT_TRUE(tree->registerFolder(tree));
        uuid = tree->folderUuid();
        store().setFilesystemState(uuid, FileSystemState_NotMounted);
        tree->saveLocalManifest({});
        // The store holds a reference to the tree as well; dropping it is part of imitating a new
        // start.
        store().removeVirtualFilesystem(uuid);
    }
    ASSERT_FALSE(VfsTestService::service().manifest(folderFsid(uuid)).has_value());

    auto reopened = std::make_shared<VirtualFilesystem>();
    // Loading does two things here: it rebuilds the tree from the folder logs and, as the service
    // was just shown to lack the manifest, it uploads it.
    ASSERT_TRUE(reopened->loadLocalManifest(uuid));
    EXPECT_NE(reopened->getEntry("/kept.txt"), nullptr);
    EXPECT_TRUE(VfsTestService::service().manifest(folderFsid(uuid)).has_value());
}

TEST_F(CloudifyJobTest, TheSendLinkOfAPathOutsideEveryFolderComesFromTheJob) {
    // Sets the host for the time of this test; the expected link below is built on the same value.
    const test::ScopedEnvironment portal({{"NIMBORA_PORTAL_HOST", "portal.test:8443"}}, {});
    installSendLinks();
    const std::filesystem::path file = temp_.path() / "send" / "report.txt";
    writeBytes(file, "to send");
    test::CoreMessageRecorder messages;
    const std::string link = store().getSendThisLink(file.string());
    store().setSendLinkBuilder({});
    const std::string prefix = "https://portal.test:8443/send/";
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    // The 64 characters after the prefix are the hex form of a 32-byte block id, and the service
    // must hold that block for the link to lead anywhere.
    EXPECT_TRUE(VfsTestService::service().holdsBlock(link.substr(prefix.size(), 64)));
    // Made for the link alone: no record of it is left, and no cloudify ended as an account folder.
    for (const auto& [uuid, record] : store().getFilesystems()) EXPECT_NE(record.mountedPath, file.string());
    EXPECT_EQ(messages.count(kCloudifyDone), 0u);
    EXPECT_GE(messages.count(kCloudifyStarting), 1u);
}

// The core stops for good, so this runs in a process of its own: the test program itself, asked
// through its environment to be the child.
constexpr const char* kCoreStopChild = "NIMBORA_CLOUDIFY_CORE_STOP_CHILD";

TEST_F(CloudifyJobTest, ACoreStopDuringAJobStopsItAndEndsTheWorkers) {
    // This half runs in the child only. It holds an upload, stops the core under it and prints the
    // outcome in one line, which is all the parent goes by. It returns before the code that would
    // start another child.
    if (std::getenv(kCoreStopChild) != nullptr) {
        test::CoreMessageRecorder messages;
        HeldUpload held = startHeldUpload(temp_.path() / "stopped", 0, messages);
        test::stopEngineWorkers();
        const CloudifyJobResult result = finish(held.job);
        // The end of line also flushes the stream, so the parent can read the result while the
        // child is still shutting down.
        std::cout << "JOB " << result.errorCode << " WORKERS " << runningWorkerCount() << std::endl;
        return;
    }
    // The call that fills this writes no end mark. The buffer is zeroed and one byte is held back,
    // so the path ends properly at any length.
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    test::ChildProcess child(
        {self, "--gtest_filter=CloudifyJobTest.ACoreStopDuringAJobStopsItAndEndsTheWorkers"},
        test::ChildProcess::Stop::kEndOfInput, {std::string(kCoreStopChild) + "=1"});
    std::optional<std::string> line;
    // Skips what the test framework prints ahead of the result. It also stops when no line comes
    // any more, which the assertion after it reports.
    while ((line = child.readLine(std::chrono::minutes(5))) && line->rfind("JOB ", 0) != 0) {
    }
    ASSERT_TRUE(line.has_value());
    // A stop of the core ends the job with the same code as a cancel, 1, and no worker may be left
    // running.
    EXPECT_EQ(*line, "JOB 1 WORKERS 0");
    const std::optional<int> status = child.wait(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value());
    // Ended by itself, not by a signal (its exit code is the test run's).
    EXPECT_TRUE(WIFEXITED(*status));
}

}  // namespace cloudify_job_test
}  // namespace nimbora
