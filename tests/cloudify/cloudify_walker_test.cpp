/*
 * Runs cloudifyScanThread over small trees in temporary folders and compares what it leaves
 * behind: entries in the folder's tree, items in the upload queue and messages posted for the
 * job's uuid. The queue and the recorded messages are shared by the process, so the fixture's
 * helpers pick out what belongs to the current job. Walks run on the test's own thread, except
 * where a pause or cancel must reach one in progress. Two tests walk in a child process, because
 * giving up root or shutting the queue down cannot be undone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/CloudifyWalker.h"
#include "core/cloudify/IgnoredPaths.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Log.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/cloudify/QueueTestSupport.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace {

using WalkerItem = std::shared_ptr<VirtualizeFileData>;
using WalkerMessage = std::pair<int, CoreMessageArguments>;

// Needed because a walk on its own thread posts messages while the test polls for them.
std::mutex walkerMessagesMutex;
// The caller must hold the mutex for as long as it uses the returned reference. The list is not
// emptied between tests; messages() filters it by uuid instead.
std::vector<WalkerMessage>& walkerMessages() {  // guarded by walkerMessagesMutex
    static std::vector<WalkerMessage> messages;
    return messages;
}
void recordWalkerMessage(int message, CoreMessageArguments arguments) {
    std::lock_guard lock(walkerMessagesMutex);
    walkerMessages().emplace_back(message, std::move(arguments));
}

// Collects the log's lines while it lives.
class WalkerLogLines {
  public:
    // The sink captures this object's address and takes the place of the previous sink, so lines
    // logged meanwhile go only into lines_.
    WalkerLogLines() {
        previous_ = setLogSink([this](LogLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Puts back the sink that was there before, so nested collectors must end in the reverse order
    // of their making.
    ~WalkerLogLines() { setLogSink(previous_); }
    // Lines holding `text`.
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        // Counts lines, not occurrences: a line that holds the text twice adds one.
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// The walker alone: no upload workers, its items taken straight from the workers' queue.
class CloudifyWalkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Running workers would take items before takeItems could see them. The skip leaves SetUp
        // here, with no callback installed; TearDown runs all the same.
        if (runningWorkerCount() > 0)
            GTEST_SKIP() << "workers of an earlier test in this process serve the shared upload queue "
                            "(ctest runs each test alone)";
        setCoreStateCallBack(&recordWalkerMessage);
        resetIgnoredPathsForTest();
        installIgnoredPathFilter();
    }
    void TearDown() override {
        setCoreStateCallBack(nullptr);
        resetIgnoredPathsForTest();
    }

    // Runs the walker on the calling thread, so on return its entries, items and messages can be
    // checked without waiting. The outcome may be null when a test does not look at it.
    void walk(const std::filesystem::path& start, std::int32_t folderType = 0,
              std::shared_ptr<CloudifyWalkOutcome> outcome = nullptr) {
        cloudifyScanThread(start, job_->folder, job_->done, job_->counter, folderType, std::move(outcome));
    }

    // The walker on a thread of its own. A test that stops early cancels it, so its end is never
    // awaited while it waits on a pause.
    class WalkerThread {
      public:
        // The new thread reads the test's job_ when it starts, so newJob must not be called until
        // this walk has ended. The folder is kept here as well, so the destructor cancels the
        // folder being walked.
        WalkerThread(CloudifyWalkerTest& test, const std::filesystem::path& start)
            : folder_(test.job_->folder),
              walk_(std::async(std::launch::async, [&test, start] { test.walk(start); })) {}
        ~WalkerThread() {
            // A walk that has ended keeps its state. Otherwise the cancel comes first, because
            // destroying walk_ right after this body blocks until the thread returns, which a
            // paused walk would not do.
            if (walk_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                folder_->setCloudifyState(CurrentCloudifyState::Cancelled);
        }
        // True when the walker ended within a generous bound.
        bool ended() { return walk_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

      private:
        // Declared before walk_, so it is set before the thread starts and destroyed only after
        // the thread has been joined.
        std::shared_ptr<VirtualFilesystem> folder_;
        std::future<void> walk_;
    };

    // The folder's messages so far, in order.
    std::vector<WalkerMessage> messages() const {
        // Returns copies, so callers can read them without the lock while a walker goes on
        // posting. Messages with no uuid are passed over.
        std::lock_guard lock(walkerMessagesMutex);
        std::vector<WalkerMessage> mine;
        for (const WalkerMessage& message : walkerMessages())
            if (message.second.count("uuid") && message.second.at("uuid") == job_->uuid)
                mine.push_back(message);
        return mine;
    }
    std::vector<int> messageNumbers() const {
        std::vector<int> numbers;
        for (const WalkerMessage& message : messages()) numbers.push_back(message.first);
        return numbers;
    }
    // Polls every 5 ms and gives up after 30 seconds. True means at least `count` messages have
    // arrived; more may already be there.
    bool waitForMessages(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (messages().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Every item the walker queued for the folder, in queue order.
    std::vector<WalkerItem> takeItems() const {
        // Empties the job's part of the shared queue. pop is given no key, so an item of another
        // folder can come out too; it is dropped, and the loop goes on until none are left under
        // this uuid. Each returned item still holds its counter token, so the job's pending count
        // falls only when the caller lets the items go.
        const auto queue = VirtualizeFile_ThreadGroup::queue();
        std::vector<WalkerItem> items;
        while (queue->keySize(job_->uuid) > 0) {
            WalkerItem item;
            if (!queue->pop(item, true)) break;
            if (item->filesystem == job_->folder) items.push_back(std::move(item));
        }
        return items;
    }

    // Looks an entry up under the tree lock and gives null when either the directory or the name
    // is missing. VfsKey makes the lookup ignore case, so "a.txt" also finds an entry named
    // "A.txt". The root's own entry is found as directory "/" with an empty name.
    VFSEntryPtr entryAt(const std::string& directory, const std::string& name) const {
        std::lock_guard lock(job_->folder->treeLock());
        const auto& directories = job_->folder->directories();
        const auto names = directories.find(VfsKey(directory));
        if (names == directories.end()) return nullptr;
        const auto found = names->second.find(VfsKey(name));
        return found == names->second.end() ? nullptr : found->second;
    }
    // Gives the names as the entries spell them, not as their keys do. An unknown directory and
    // one with no entries both give an empty set.
    std::set<std::string> namesIn(const std::string& directory) const {
        std::lock_guard lock(job_->folder->treeLock());
        std::set<std::string> names;
        const auto& directories = job_->folder->directories();
        const auto found = directories.find(VfsKey(directory));
        if (found != directories.end())
            for (const auto& [key, entry] : found->second) names.insert(entry->name);
        return names;
    }
    // Lists the directories under which the tree holds names. A walked folder with nothing in it
    // has no key of its own and shows only as an entry in its parent.
    std::set<std::string> directoryKeys() const {
        std::lock_guard lock(job_->folder->treeLock());
        std::set<std::string> keys;
        for (const auto& [key, names] : job_->folder->directories()) keys.insert(key.spelling());
        return keys;
    }

    // A fresh job for the next walk; the one before drops what it left queued.
    void newJob() { job_ = std::make_unique<test::EngineQueueJob>(); }

    // The helpers read this at each call, so after newJob they see only the new job's folder, uuid
    // and counter.
    std::unique_ptr<test::EngineQueueJob> job_ = std::make_unique<test::EngineQueueJob>();
};

// A failed ASSERT here or in the socket helper returns from the helper alone; the calling test
// carries on with the failure recorded.
void makeWalkerFifo(const std::filesystem::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

void makeWalkerSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address is left after the path
    // to end it.
    ASSERT_LT(path.native().size(), sizeof address.sun_path) << "socket path too long";
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    // Binding is what creates the socket's name in the folder, and the name stays after the
    // descriptor is closed.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(CloudifyWalkerTest, WalksATreeIntoTheFoldersTree) {
    test::TempDir dir("walk");
    const std::filesystem::path t = dir.path();
    test::writeFile(t / "f10.txt", std::string(10, 'a'));
    test::writeFile(t / "f20.txt", std::string(20, 'b'));
    test::writeFile(t / "empty.txt", "");
    test::writeFile(t / "日本語.txt", "abc");
    test::writeFile(t / "sub/x.bin", std::string(5, 'x'));
    test::writeFile(t / "sub/deeper/y.bin", std::string(7, 'y'));
    std::filesystem::create_directories(t / "sub/empty");
    std::filesystem::create_directories(t / "other");
    std::filesystem::create_symlink("../other", t / "sub/up");  // relative, read from its own folder
    std::filesystem::create_symlink("f10.txt", t / "toFile");
    std::filesystem::create_symlink(t / "sub", t / "toFolder");
    std::filesystem::create_symlink("missing", t / "nothing");
    std::filesystem::create_symlink("self", t / "self");
    std::filesystem::create_symlink("/", t / "root");
    std::filesystem::create_symlink("..", t / "ancestor");
    std::filesystem::create_symlink("loopB", t / "loopA");
    std::filesystem::create_symlink("loopA", t / "loopB");
    makeWalkerFifo(t / "fifo");
    makeWalkerSocket(t / "sock");
    // Two names the tree cannot hold, one with a backslash and one that is not valid UTF-8. The
    // folder is left out as a whole, so inner.txt gets no log line of its own and two lines are
    // expected below.
    test::writeFile(t / "back\\slash/inner.txt", "inner");
    test::writeFile(t / "bad\xff.txt", "bad");
    // Times before 1970 (a file's, and a link's own that points at nothing) are kept as 1970.
    const struct timespec in1960[2] = {{-315619200, 0}, {-315619200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / "f20.txt").c_str(), in1960, 0), 0);
    // Without AT_SYMLINK_NOFOLLOW the call would follow the link to its missing target and fail.
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / "nothing").c_str(), in1960, AT_SYMLINK_NOFOLLOW), 0);

    const WalkerLogLines log;
    walk(t);

    // The root, then every entry with its type, size, link count and link target.
    const VFSEntryPtr root = entryAt("/", "");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type, kDirectoryEntry);
    // The root's values do not follow from its contents: its permissions are wider than the 0755
    // of the other entries, its size is 0 although files lie in it, and its link count is 1
    // although it has subfolders.
    EXPECT_EQ(root->permissions, 0777);
    EXPECT_EQ(root->size, 0u);
    EXPECT_EQ(root->nlink, 1u);
    struct Expected {
        std::string directory;
        std::string name;
        std::int32_t type;
        std::uint64_t size;
        std::uint32_t nlink;
        std::string target;
    };
    // A folder's size sums only the files directly in it: "sub" has 5, without the 7 bytes in
    // "deeper". Its link count is 2 plus one per real subfolder, so "deeper" and "empty" make 4
    // while the link "up" adds nothing. A link to a file is entered as a file with the target's
    // size. Other links stay links, with a count of 2 when they lead to a folder and 1 when they
    // lead nowhere or in a circle.
    const Expected expected[] = {
        {"/", "f10.txt", kFileEntry, 10, 1, ""},
        {"/", "f20.txt", kFileEntry, 20, 1, ""},
        {"/", "empty.txt", kFileEntry, 0, 1, ""},
        {"/", "日本語.txt", kFileEntry, 3, 1, ""},
        {"/", "toFile", kFileEntry, 10, 1, ""},
        {"/", "toFolder", kLinkEntry, 0, 2, (t / "sub").native()},
        {"/", "nothing", kLinkEntry, 0, 1, "missing"},
        {"/", "self", kLinkEntry, 0, 1, "self"},
        {"/", "root", kLinkEntry, 0, 2, "/"},
        {"/", "ancestor", kLinkEntry, 0, 2, ".."},
        {"/", "loopA", kLinkEntry, 0, 1, "loopB"},
        {"/", "loopB", kLinkEntry, 0, 1, "loopA"},
        {"/", "fifo", kFileEntry, 0, 1, ""},
        {"/", "sock", kFileEntry, 0, 1, ""},
        {"/", "sub", kDirectoryEntry, 5, 4, ""},
        {"/", "other", kDirectoryEntry, 0, 2, ""},
        {"/sub", "x.bin", kFileEntry, 5, 1, ""},
        {"/sub", "up", kLinkEntry, 0, 2, "../other"},
        {"/sub", "deeper", kDirectoryEntry, 7, 2, ""},
        {"/sub", "empty", kDirectoryEntry, 0, 2, ""},
        {"/sub/deeper", "y.bin", kFileEntry, 7, 1, ""},
    };
    // Gathers the expected names by directory, so that the listings compared after the loop also
    // catch entries nobody expected.
    std::map<std::string, std::set<std::string>> names;
    for (const Expected& e : expected) {
        names[e.directory].insert(e.name);
        const VFSEntryPtr entry = entryAt(e.directory, e.name);
        ASSERT_TRUE(entry) << e.directory << " " << e.name;
        EXPECT_EQ(entry->name, e.name);
        EXPECT_EQ(entry->type, e.type) << e.name;
        EXPECT_EQ(entry->size, e.size) << e.name;
        EXPECT_EQ(entry->nlink, e.nlink) << e.name;
        EXPECT_EQ(entry->symlinktarget, e.target) << e.name;
        EXPECT_EQ(entry->permissions, 0755) << e.name;
        if (e.name == "f20.txt" || e.name == "nothing") {
            EXPECT_EQ(entry->mtime, 0) << e.name;
        } else {
            EXPECT_GT(entry->mtime, 0) << e.name;
        }
        // A negative time multiplied by 1000 and cast to unsigned would land near 2^64. The
        // equality below would still hold for it; this bound would not.
        EXPECT_LT(entry->nimboraTime, 1ull << 50) << e.name;
        EXPECT_EQ(entry->nimboraTime, static_cast<std::uint64_t>(entry->mtime) * 1000) << e.name;
    }
    // The root's own entry sits in "/" under an empty name.
    names["/"].insert("");
    for (const auto& [directory, inIt] : names) EXPECT_EQ(namesIn(directory), inIt) << directory;
    // Nothing below links, and nothing of the names the tree cannot hold.
    EXPECT_EQ(directoryKeys(), (std::set<std::string>{"/", "/sub", "/sub/deeper"}));
    EXPECT_EQ(log.count("is left out"), 2u);

    // Each non-empty regular file once, holding the very entry in the tree; the marker last.
    std::vector<WalkerItem> items = takeItems();
    // Six files and the marker. The empty file, the fifo and the socket are entered with size 0
    // and are not queued.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(job_->pending(), 7);
    // This copy keeps the marker and its token alive after the vector is cleared, which is why one
    // item is still pending then.
    const WalkerItem marker = items.back();
    items.pop_back();
    EXPECT_EQ(marker->kind, kEndOfWalk);
    EXPECT_TRUE(marker->entry);
    EXPECT_TRUE(marker->directory.empty());
    EXPECT_TRUE(marker->path.empty());
    EXPECT_EQ(marker->doneQueue, job_->done);
    EXPECT_TRUE(marker->counterRegistration);
    std::map<std::filesystem::path, std::string> queued;
    for (const WalkerItem& item : items) {
        EXPECT_EQ(item->kind, VirtualizeFileData::kFile);
        // Compares identity, not contents: the item must share the entry the tree holds, so that
        // both see the same state.
        EXPECT_EQ(item->entry, entryAt(item->directory, item->path.filename().native())) << item->path;
        EXPECT_NE(item->entry, marker->entry);
        EXPECT_EQ(item->doneQueue, job_->done);
        EXPECT_TRUE(item->counterRegistration);
        queued[item->path] = item->directory;
    }
    EXPECT_EQ(queued,
              (std::map<std::filesystem::path, std::string>{{t / "f10.txt", "/"},
                                                            {t / "f20.txt", "/"},
                                                            {t / "日本語.txt", "/"},
                                                            {t / "toFile", "/"},
                                                            {t / "sub/x.bin", "/sub"},
                                                            {t / "sub/deeper/y.bin", "/sub/deeper"}}));
    items.clear();
    EXPECT_EQ(job_->pending(), 1);

    // `CoreMessage::CloudifyStarting` and `CoreMessage::CloudifyScanning`, one
    // `CoreMessage::CloudifyProgress` per regular file, and a last one with the total.
    const std::vector<WalkerMessage> posted = messages();
    // Seven regular files are reported, one more than are queued, because empty.txt gets a message
    // too. The fifo and the socket get none.
    ASSERT_EQ(posted.size(), 2u + 7u + 1u);
    EXPECT_EQ(posted[0].first, kCloudifyStarting);
    EXPECT_EQ(posted[1].first, kCloudifyScanning);
    for (int i : {0, 1}) {
        EXPECT_EQ(posted[i].second.at("sentBytes"), "0");
        EXPECT_EQ(posted[i].second.at("totalBytes"), "0");
        EXPECT_EQ(posted[i].second.at("startPath"), t.native());
        EXPECT_EQ(posted[i].second.count("queuedBytes"), 0u);
    }
    // Folders are listed in no fixed order, so the running sum is only required not to fall; the
    // empty file repeats the value before it. The total stays 0 until the walk is over.
    std::uint64_t last = 0;
    for (std::size_t i = 2; i + 1 < posted.size(); ++i) {
        EXPECT_EQ(posted[i].first, kCloudifyProgress);
        EXPECT_EQ(posted[i].second.at("totalBytes"), "0");
        const std::uint64_t now = std::stoull(posted[i].second.at("queuedBytes"));
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(posted.back().first, kCloudifyProgress);
    // 10 + 20 + 3 + 10 + 5 + 7 = 55: the link to f10.txt counts its target's 10 bytes a second
    // time.
    EXPECT_EQ(posted.back().second.at("totalBytes"), "55");
    EXPECT_EQ(posted.back().second.at("queuedBytes"), "55");
}

TEST_F(CloudifyWalkerTest, StartPaths) {
    test::TempDir dir("start");
    std::filesystem::create_directories(dir / "emptyFolder");
    test::writeFile(dir / "emptyFile", "");
    test::writeFile(dir / "file.txt", std::string(11, 'f'));
    struct Case {
        std::string name;
        std::size_t progressMessages;
        std::string queuedBytes;  // of the last message; "" when absent
        std::string totalBytes;
        std::size_t items;
    };
    // An empty folder gives only the closing message, with no queuedBytes because no file was
    // reported, and only the marker in the queue. An empty file is queued when it is the start
    // path, unlike one found inside a folder, so it gives two messages and two items just as
    // file.txt does.
    const Case cases[] = {
        {"emptyFolder", 1, "", "0", 1},
        {"emptyFile", 2, "0", "0", 2},
        {"file.txt", 2, "11", "11", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newJob();
        walk(dir / c.name);
        std::vector<int> numbers{kCloudifyStarting, kCloudifyScanning};
        // Growing the vector fills the new places with the progress message: for "emptyFile" that
        // makes starting, scanning, progress, progress.
        numbers.resize(numbers.size() + c.progressMessages, kCloudifyProgress);
        EXPECT_EQ(messageNumbers(), numbers);
        const std::vector<WalkerMessage> posted = messages();
        ASSERT_FALSE(posted.empty());
        const CoreMessageArguments& final = posted.back().second;
        // Checks for the key first, because at() throws when it is absent.
        EXPECT_EQ(final.count("queuedBytes") ? final.at("queuedBytes") : "", c.queuedBytes);
        EXPECT_EQ(final.at("totalBytes"), c.totalBytes);

        const std::vector<WalkerItem> items = takeItems();
        ASSERT_EQ(items.size(), c.items);
        EXPECT_EQ(items.back()->kind, kEndOfWalk);
        // A file given as the start path is entered directly under "/" by its own name, beside the
        // root's entry.
        if (c.items == 2) {
            EXPECT_EQ(items[0]->path, dir / c.name);
            EXPECT_EQ(items[0]->directory, "/");
            EXPECT_EQ(items[0]->entry, entryAt("/", c.name));
            EXPECT_EQ(namesIn("/"), (std::set<std::string>{"", c.name}));
        } else {
            EXPECT_EQ(namesIn("/"), std::set<std::string>{""});
        }
    }
}

// Relies on a file system that tells case apart; elsewhere the two writes would produce a single
// file.
TEST_F(CloudifyWalkerTest, NamesEqualButForCaseShareOneSlotAndTheLaterWins) {
    test::TempDir dir("twins");
    test::writeFile(dir / "case/a.txt", "1");
    test::writeFile(dir / "case/A.txt", "22");
    // The listing order is not fixed, so the test lists the folder itself and takes the last name
    // as the one the walker also meets last.
    std::string later;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "case"))
        later = entry.path().filename();
    const std::string earlier = later == "a.txt" ? "A.txt" : "a.txt";

    const WalkerLogLines log;
    walk(dir.path());
    const VFSEntryPtr kept = entryAt("/case", "a.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, later);
    EXPECT_EQ(namesIn("/case"), std::set<std::string>{later});
    // The files hold 1 and 2 bytes, so the folder's size must be whichever was kept, not 3.
    EXPECT_EQ(entryAt("/", "case")->size, kept->size);  // the replaced file no longer counts
    EXPECT_EQ(log.count("\"" + later + "\" replaces \"" + earlier + "\""), 1u);

    // Both are uploaded; each item carries its own entry, so a failure of the replaced one can
    // tell that the slot no longer holds it.
    std::vector<WalkerItem> items = takeItems();
    // Both files and the marker. Only the item whose name came later may share the entry now in
    // the tree; the other still holds the replaced one.
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(items[i]->entry->name, items[i]->path.filename().native());
        EXPECT_EQ(items[i]->entry == kept, items[i]->entry->name == later);
    }
}

TEST_F(CloudifyWalkerTest, FoldersLeftOutAreEnteredButNotWalked) {
    test::TempDir dir("skip");
    const std::filesystem::path t = dir.path();
    const test::ScopedEnvironment cache({{"NIMBORACACHEDIR", (t / "cachebase").native()}});
    // SetUp ran before the variable was set, so the ignored paths are reset again for the new
    // cache folder to count.
    resetIgnoredPathsForTest();
    test::writeFile(t / "cachebase/Data/block", "cached");
    test::writeFile(t / "kept/.trashes/deleted.txt", "gone");
    test::writeFile(t / "kept/file.txt", "kept");

    walk(t);
    // Each left-out folder appears in its parent as an empty file, and nothing below it is
    // entered.
    for (const auto& [directory, name] : {std::pair{"/cachebase", "Data"}, std::pair{"/kept", ".trashes"}}) {
        const VFSEntryPtr entry = entryAt(directory, name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->type, kFileEntry) << name;
        EXPECT_EQ(entry->size, 0u) << name;
        EXPECT_EQ(entry->nlink, 1u) << name;
    }
    EXPECT_EQ(entryAt("/", "kept")->nlink, 2u);  // a left-out folder is no subfolder
    // "/cachebase" has a key because it holds the entry "Data"; "Data" and ".trashes" have none,
    // as the walker did not go into them.
    EXPECT_EQ(directoryKeys(), (std::set<std::string>{"/", "/cachebase", "/kept"}));
    const std::vector<WalkerItem> items = takeItems();
    // Only file.txt and the marker: the block in the cache and the deleted file are not queued.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->path, t / "kept/file.txt");
}

TEST_F(CloudifyWalkerTest, MirroredFolderRecordsEveryEntryButFilesToUpload) {
    test::VfsTestService::account();  // the records are kept in the signed-in account's store
    test::TempDir dir("records");
    const std::filesystem::path t = dir.path();
    test::writeFile(t / "full.txt", "content");
    test::writeFile(t / "empty.txt", "");
    std::filesystem::create_directories(t / "folder");
    std::filesystem::create_symlink("full.txt", t / "link");
    std::filesystem::create_symlink("missing", t / "dangling");

    walk(t, 4);
    // "link" leads to a non-empty file and is uploaded like one, so it has no record after the
    // walk, just like full.txt. The empty file, the folder and the dangling link have nothing to
    // upload, and the walk itself records them.
    const std::map<std::string, bool> recorded = {
        {"full.txt", false}, {"link", false}, {"empty.txt", true}, {"folder", true}, {"dangling", true}};
    for (const auto& [name, expected] : recorded) {
        SyncRecord record;
        EXPECT_EQ(readUuidElkEntry(t / name, job_->uuid, record), expected) << name;
    }
    takeItems();
}

TEST_F(CloudifyWalkerTest, PausedWalkWaitsAndEndsWithPausedMessage) {
    test::TempDir dir("pause");
    for (const char* name : {"a", "b", "c"}) test::writeFile(dir / name, name);

    // Paused before the thread starts, so the walker cannot slip past the first entry.
    job_->folder->setCloudifyState(CurrentCloudifyState::Paused);
    WalkerThread walker(*this, dir.path());
    // The starting and scanning messages come before the first pause check, so two messages show
    // that the walker has begun.
    ASSERT_TRUE(waitForMessages(2));
    // Held at the first entry: nothing entered, queued or reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(messageNumbers(), (std::vector<int>{kCloudifyStarting, kCloudifyScanning}));
    EXPECT_EQ(queuedVirtualizeItems(job_->uuid), 0u);
    // The root is entered before the hold, so its empty name is already there.
    EXPECT_EQ(namesIn("/"), std::set<std::string>{""});

    job_->folder->setCloudifyState(CurrentCloudifyState::Running);
    ASSERT_TRUE(walker.ended());
    // After the starting message 2 and the scanning message 3 come four progress messages 4: one
    // for each of the three files and the last with the total.
    EXPECT_EQ(messageNumbers(), (std::vector<int>{2, 3, 4, 4, 4, 4}));
    EXPECT_EQ(takeItems().size(), 4u);

    // A walk that ends paused reports that instead of its progress.
    newJob();
    job_->folder->setCloudifyState(CurrentCloudifyState::Paused);
    // Runs on this thread with nobody to resume it, so it returns only because a start path that
    // is a file is not held by the pause.
    walk(dir / "a");
    EXPECT_EQ(messageNumbers(), (std::vector<int>{kCloudifyStarting, kCloudifyScanning, kCloudifyPaused}));
    EXPECT_EQ(messages().back().second.at("totalBytes"), "1");
    EXPECT_EQ(takeItems().size(), 2u);
}

TEST_F(CloudifyWalkerTest, CancelledWalkStopsWithoutItsMarker) {
    test::TempDir dir("cancel");
    for (const char* name : {"a", "b"}) test::writeFile(dir / name, name);
    for (const bool pausedFirst : {true, false}) {
        SCOPED_TRACE(pausedFirst ? "cancelled while paused" : "cancelled before the walk");
        newJob();
        job_->folder->setCloudifyState(pausedFirst ? CurrentCloudifyState::Paused
                                                   : CurrentCloudifyState::Cancelled);
        WalkerThread walker(*this, dir.path());
        ASSERT_TRUE(waitForMessages(2));
        // Releases the walker held on the pause; in the second case the folder is cancelled
        // already and this changes nothing.
        job_->folder->setCloudifyState(CurrentCloudifyState::Cancelled);
        ASSERT_TRUE(walker.ended());
        // A cancelled walk posts no closing message, and the empty queue below shows that neither
        // a file nor the marker was pushed.
        EXPECT_EQ(messageNumbers(), (std::vector<int>{kCloudifyStarting, kCloudifyScanning}));
        EXPECT_EQ(queuedVirtualizeItems(job_->uuid), 0u);
        EXPECT_EQ(job_->folder->getCloudifyState(), CurrentCloudifyState::Cancelled);
    }
}

// Whether users other than the owner can pass through every folder down to `path`.
bool openToOthers(const std::filesystem::path& path) {
    // Climbs from `path` to just below the root, which is itself not checked: for /tmp/x it looks
    // at /tmp/x and then /tmp. The path must be absolute. A folder that cannot be examined counts
    // as closed.
    for (std::filesystem::path folder = path; folder.has_relative_path(); folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// As an ordinary user: a folder that cannot be listed and a link whose target cannot be reached.
// The folder's contents count as left out, so the job reports them as failed.
TEST_F(CloudifyWalkerTest, UnreadableFolderAndLinkLeaveTheRestWalked) {
    // In this style the child process starts the test again from its beginning, so it builds its
    // own tree before it reaches the statement under test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir("unreadable");
    const std::filesystem::path t = dir.path();
    // Permission bits do not stop root, so the child must become another user, who then needs a
    // way through every folder above the test's own.
    if (::geteuid() == 0 && !openToOthers(t.parent_path())) {
        GTEST_SKIP() << "run as root, the test drops to an ordinary user, who cannot reach the test folder "
                     << t.parent_path() << " (a folder above it is closed to other users)";
    }
    test::writeFile(t / "locked/secret.txt", "secret");
    test::writeFile(t / "zafter.txt", "after");
    std::filesystem::create_symlink("locked/secret.txt", t / "intoLocked");
    std::filesystem::permissions(t, std::filesystem::perms::all);
    // Comes after secret.txt is written, since nothing can be created in the folder once it is
    // closed, unless by root.
    std::filesystem::permissions(t / "locked", std::filesystem::perms::none);

    // The group is changed before the user, because without root the group could no longer be
    // changed. The checks run in the child and reach the parent only through the exit code and the
    // line on stderr; code 2 means the change of user failed. Two items are expected, zafter.txt
    // and the marker, and two "Permission denied" lines, for the folder and for the link into it.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            const WalkerLogLines log;
            const auto outcome = std::make_shared<CloudifyWalkOutcome>();
            walk(t, 0, outcome);
            const VFSEntryPtr locked = entryAt("/", "locked");
            const VFSEntryPtr link = entryAt("/", "intoLocked");
            const std::vector<WalkerItem> items = takeItems();
            bool good = locked && locked->type == kDirectoryEntry && namesIn("/locked").empty() && link &&
                        link->type == kLinkEntry && link->nlink == 1 &&
                        link->symlinktarget == "locked/secret.txt" && entryAt("/", "zafter.txt") &&
                        items.size() == 2 && outcome->leftOut == 1 && !outcome->startUnreadable &&
                        log.count("\"" + (t / "locked").string() + "\" holds is left out") == 1 &&
                        log.count("Permission denied") == 2;
            std::cerr << (good ? "walked" : "not walked") << " (left out: " << outcome->leftOut << ")"
                      << std::endl;
            std::_Exit(good ? 0 : 1);
        },
        testing::ExitedWithCode(0), "walked");
    // Gives the owner access again, without which the locked folder could not be listed and
    // emptied when the tree is removed.
    std::filesystem::permissions(t / "locked", std::filesystem::perms::owner_all);
}

// The queue refuses items once shut down (for good, so in a process of its own): each refused file
// is no longer counted pending and its token goes with it, so the job is not kept waiting.
TEST_F(CloudifyWalkerTest, RefusedItemsAreNotLeftPending) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir("refused");
    test::writeFile(dir / "a.txt", "a");
    test::writeFile(dir / "b.txt", "bb");

    // Entries stay in the tree although their uploads were refused. A pending count of 0 covers
    // the marker too, which the closed queue refuses like the files.
    EXPECT_EXIT(
        {
            VirtualizeFile_ThreadGroup::shutdown();
            walk(dir.path());
            const bool settled = !isCloudifyBusy(job_->uuid) && job_->pending() == 0 &&
                                 entryAt("/", "a.txt") && entryAt("/", "b.txt");
            std::cerr << (settled ? "settled" : "still pending") << std::endl;
            std::_Exit(settled ? 0 : 1);
        },
        testing::ExitedWithCode(0), "settled");
}

}  // namespace
}  // namespace nimbora
