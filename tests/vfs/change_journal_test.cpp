// The folder's change journal: changes recorded one by one come back when the folder is opened
// from its log, fold into the log, and come back the same when a crash left a journal the log
// already holds. Against the local service, signed in through the configuration store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/blockstore/FolderLogs.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace change_journal_test {

FolderLogs folderLogs() {
    const std::optional<FolderLogs> logs = SafeSingleton<ConfigStore>::instance()->accountFolderLogs();
    if (!logs) throw std::runtime_error("no account is signed in");
    return *logs;
}

// Every entry as "path:type:size:uuid", and every directory key, sorted.
std::set<std::string> contentsOf(VirtualFilesystem& tree) {
    std::lock_guard lock(tree.treeLock());
    std::set<std::string> contents;
    for (const auto& [dir, names] : tree.directories()) {
        contents.insert("key " + dir.spelling());
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty()) continue;
            contents.insert((dir.spelling() == "/" ? "/" : dir.spelling() + "/") + entry->name + ":" +
                            std::to_string(entry->type) + ":" + std::to_string(entry->size) + ":" +
                            entry->uuid);
        }
    }
    return contents;
}

class ChangeJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::VfsTestService::service();
        std::lock_guard lock(tree_.treeLock());
        tree_.header().uuid = generateUuidString();
    }
    void TearDown() override {
        test::drainOSUpdateQueue();
        test::drainUuidSyncQueue();
    }

    // A new entry at `path`, recorded in the journal.
    VFSEntryPtr add(const std::string& path, std::int32_t type, std::uint64_t size = 0) {
        auto entry = std::make_shared<VFSEntry>();
        entry->type = type;
        entry = tree_.createEntry(path, 0644, entry);
        entry->size = size;
        if (type == kDirectoryEntry) tree_.getDirectoryEntries(path);
        EXPECT_TRUE(tree_.journalEntry(path, *entry));
        return entry;
    }
    void rename(const std::string& from, const std::string& to) {
        const VFSEntryPtr entry = tree_.getEntry(from);
        ASSERT_EQ(tree_.renameEntry(from, to), 0);
        EXPECT_TRUE(tree_.journalRename(from, to, entry->uuid));
    }
    void remove(const std::string& path) {
        const VFSEntryPtr entry = tree_.getEntry(path);
        ASSERT_EQ(tree_.deleteEntry(path, false, false), 0);
        EXPECT_TRUE(tree_.journalRemoval(path, entry->uuid));
    }

    // The folder as a computer starting again opens it.
    std::set<std::string> reopened() {
        VirtualFilesystem again;
        EXPECT_TRUE(again.loadLocalManifest(tree_.folderUuid()));
        return contentsOf(again);
    }

    VirtualFilesystem tree_;
};

TEST_F(ChangeJournalTest, ChangesComeBackFromTheJournalAndFoldIntoTheLog) {
    add("/kept.txt", kFileEntry, 10);
    tree_.saveLocalManifest({});  // the log holds the first file; the journal is empty again
    EXPECT_TRUE(folderLogs().readJournal(tree_.folderUuid()).empty());

    add("/docs", kDirectoryEntry);
    add("/docs/a.txt", kFileEntry, 1);
    add("/docs/b.txt", kFileEntry, 2);
    add("/gone.txt", kFileEntry, 3);
    add("/empty", kDirectoryEntry);
    remove("/gone.txt");
    rename("/docs/a.txt", "/docs/renamed.txt");
    rename("/docs", "/papers");  // a directory takes what is below it along
    add("/kept.txt", kFileEntry, 20);
    EXPECT_EQ(folderLogs().readJournal(tree_.folderUuid()).size(), 9u);
    EXPECT_TRUE(tree_.syncJournal());

    const std::set<std::string> expected = contentsOf(tree_);
    EXPECT_EQ(reopened(), expected);
    // Opening folded the journal into the log: the log alone holds every change now.
    EXPECT_TRUE(folderLogs().readJournal(tree_.folderUuid()).empty());
    EXPECT_EQ(reopened(), expected);
}

// A crash between the write of the log and the emptying of the journal: the journal is replayed
// over a log that holds it already, and the tree is the same.
TEST_F(ChangeJournalTest, AJournalTheLogAlreadyHoldsReplaysToTheSameTree) {
    tree_.saveLocalManifest({});
    add("/a.txt", kFileEntry, 1);
    rename("/a.txt", "/b.txt");
    add("/a.txt", kFileEntry, 2);  // a new file under the old name
    add("/d", kDirectoryEntry);
    add("/d/f.txt", kFileEntry, 3);
    rename("/d", "/e");
    add("/x.txt", kFileEntry, 4);
    remove("/x.txt");
    const std::filesystem::path journal = folderLogs().journalPath(tree_.folderUuid());
    const std::filesystem::path copy = journal.string() + ".copy";
    std::filesystem::copy_file(journal, copy);

    const std::set<std::string> expected = contentsOf(tree_);
    ASSERT_EQ(reopened(), expected);
    std::filesystem::rename(copy, journal);
    EXPECT_EQ(reopened(), expected);
}

TEST_F(ChangeJournalTest, ManyChangesFoldTheJournalIntoTheLog) {
    tree_.saveLocalManifest({});
    for (int i = 0; i < 5000; ++i) add("/f" + std::to_string(i), kFileEntry, 1);
    EXPECT_LT(folderLogs().readJournal(tree_.folderUuid()).size(), 5000u);
    VirtualFilesystem fromLogAlone;
    fromLogAlone.replaceTreeFromManifest(folderLogs().readVelkLog(tree_.folderUuid()));
    EXPECT_TRUE(fromLogAlone.getEntry("/f0"));
    EXPECT_EQ(reopened(), contentsOf(tree_));
}

}  // namespace change_journal_test
}  // namespace nimbora
