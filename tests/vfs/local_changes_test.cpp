// Local changes of a mirrored folder carried into its tree: added, modified and deleted files,
// folders and links, their uploads to the local service, sizes, counts and records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/runtime/Hex.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/CloudFiles.h"
#include "tests/vfs/MirrorTestSupport.h"

namespace nimbora {
namespace {

using test::readFile;
using test::VfsTestService;
using test::writeFile;

// Writes files, folders and links to disk, passes them to the mirrored tree through syncAdd,
// syncModify and syncDelete, and checks the resulting entries, folder totals and records. Content
// travels from the local file through an upload to the keypair in the entry; cloudContent goes the
// opposite way, so a match proves both the upload and the keypair. The local item must be on disk
// before it is added or modified, and later steps of a test build on the tree left by earlier
// ones.
class LocalChangesTest : public test::MirrorFolderTest {
  protected:
    // The content the entry's keypair names, fetched back from the service.
    std::string cloudContent(const VFSEntryPtr& entry) {
        // The prefix keeps the fetched copy from overwriting the local file it is compared with.
        const std::filesystem::path copy = local("fetched-" + entry->name);
        if (!tree_.writeLocalCopy(entry, hexEncode(entry->keypair.blockId), hexEncode(entry->keypair.key),
                                  copy)) {
            return "<no copy>";
        }
        std::string content = readFile(copy);
        // The copy lies inside the mirrored folder, so it is removed once read.
        std::filesystem::remove(copy);
        return content;
    }
};

TEST_F(LocalChangesTest, AddingADeepFileAddsItsFoldersAndUploadsIt) {
    // Ten bytes more than kCloudBlock, so the round trip covers content longer than that size.
    const std::string content = test::randomBytes(test::kCloudBlock + 10, 7);
    writeFile(local("a/b/c.txt"), content);

    const VFSEntryPtr file = tree_.syncAdd(local("a/b/c.txt"), "/a/b/c.txt", true);
    ASSERT_TRUE(file);
    const VFSEntryPtr a = tree_.getEntry("/a");
    const VFSEntryPtr b = tree_.getEntry("/a/b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tree_.getEntry("/a/b/c.txt"), file);
    EXPECT_EQ(a->type, kDirectoryEntry);
    // A folder starts with 2 links and gains one for each direct subfolder: 2 + 1 = 3. The file
    // further down does not count.
    EXPECT_EQ(a->nlink, 3u);  // counts /a/b
    // The file's size is carried up to the folder above it and to the header's total.
    EXPECT_EQ(b->size, content.size());
    EXPECT_EQ(file->size, content.size());
    EXPECT_EQ(file->parentUUID, b->uuid);
    EXPECT_EQ(tree_.header().totalSize, content.size());
    EXPECT_EQ(cloudContent(file), content);

    SyncRecord record;
    ASSERT_TRUE(readUuidElkEntry(local("A/B/C.TXT"), tree_.folderUuid(), record));  // case does not matter
    EXPECT_TRUE(entryMatchesRecord(*file, record));
    EXPECT_TRUE(localFileMatchesRecord(local("a/b/c.txt"), record));
}

TEST_F(LocalChangesTest, EachKindOfLocalItem) {
    writeFile(local("target.txt"), "linked content");
    writeFile(local("empty"), "");
    std::filesystem::create_directory(local("folder"));
    std::filesystem::create_symlink(local("target.txt"), local("file link"));
    std::filesystem::create_directory_symlink(local("folder"), local("folder link"));
    const VFSEntryPtr root = tree_.getEntry("/");
    // Taken as a number beforehand, because root points to the live entry and its count changes
    // with the additions below.
    const std::uint32_t rootLinks = root->nlink;

    const std::size_t putsBefore = VfsTestService::commandCount("PUT");
    const VFSEntryPtr empty = tree_.syncAdd(local("empty"), "/empty", true);
    const VFSEntryPtr folder = tree_.syncAdd(local("folder"), "/folder", true);
    const VFSEntryPtr folderLink = tree_.syncAdd(local("folder link"), "/folder link", true);
    EXPECT_EQ(VfsTestService::commandCount("PUT"), putsBefore);  // nothing to upload
    ASSERT_TRUE(empty && folder && folderLink);
    EXPECT_EQ(empty->type, kFileEntry);
    EXPECT_EQ(empty->size, 0u);
    // An empty file has no content to name, so its keypair stays at the default value.
    EXPECT_EQ(empty->keypair.blockId, HEHKeypair{}.blockId);
    EXPECT_EQ(folder->type, kDirectoryEntry);
    EXPECT_EQ(folder->nlink, 2u);
    // Of the three items added, only the real folder raises the root's link count; the empty file
    // and the link to a folder do not.
    EXPECT_EQ(root->nlink, rootLinks + 1);
    EXPECT_TRUE(tree_.directories().contains(VfsKeyProbe("/folder")));
    EXPECT_EQ(folderLink->type, kLinkEntry);
    EXPECT_EQ(folderLink->nlink, 2u);
    EXPECT_EQ(folderLink->symlinktarget, local("folder").native());

    const VFSEntryPtr fileLink = tree_.syncAdd(local("file link"), "/file link", true);
    ASSERT_TRUE(fileLink);
    // A link to a file is stored as an ordinary file with the target's content, unlike a link to a
    // folder, which stays a link and keeps its target path.
    EXPECT_EQ(fileLink->type, kFileEntry);
    EXPECT_EQ(cloudContent(fileLink), "linked content");
}

TEST_F(LocalChangesTest, ModifyFollowsTheNewContentAndSize) {
    writeFile(local("d/f"), "0123456789");
    // syncModify and syncAdd each fall back to the other's work depending on whether the path is
    // in the tree, so callers need not know which applies.
    ASSERT_TRUE(tree_.syncModify(local("d/f"), "/d/f", true));  // not in the tree: added
    EXPECT_EQ(tree_.header().totalSize, 10u);

    const std::string longer = "0123456789abcdefghijklmno";
    writeFile(local("d/f"), longer);
    // A fixed time shows that the entry takes its mtime from the local file and not from the
    // moment of the sync.
    test::setLocalTimes(local("d/f"), 2000000000, 2000000000);
    const VFSEntryPtr modified = tree_.syncAdd(local("d/f"), "/d/f", true);  // in the tree: modified
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->size, 25u);
    EXPECT_EQ(modified->mtime, 2000000000);
    // The new size replaces the old one in the totals: 25, not 10 + 25 = 35.
    EXPECT_EQ(tree_.header().totalSize, 25u);
    EXPECT_EQ(tree_.getEntry("/d")->size, 25u);
    EXPECT_EQ(cloudContent(modified), longer);
}

TEST_F(LocalChangesTest, NothingChangesWithoutAUsableFileOrUpload) {
    writeFile(local("kept"), "kept content");
    ASSERT_TRUE(tree_.syncAdd(local("kept"), "/kept", true));
    const VFSEntryPtr kept = tree_.getEntry("/kept");
    // A copy is needed: kept points to the live entry, so comparing it with itself later would
    // prove nothing.
    const HEHKeypair keypair = kept->keypair;
    writeFile(local("a\\b"), "a name the tree would split");

    EXPECT_FALSE(tree_.syncAdd(local("missing"), "/missing", true));
    // A backslash is legal in this local name, but the tree would read it as folder "a" with file
    // "b". The add is refused, and no "/a" may be left behind.
    EXPECT_FALSE(tree_.syncAdd(local("a\\b"), "/a\\b", true));
    EXPECT_FALSE(tree_.getEntry("/missing"));
    EXPECT_FALSE(tree_.getEntry("/a"));

    tree_.stopFlag()->store(true);  // an unmount ends the upload
    writeFile(local("kept"), "changed content, longer");
    writeFile(local("new"), "new content");
    // With the stop flag set the upload does not complete, and the entry must keep its old size,
    // keypair and share of the total: 12 bytes for "kept content". Changing the entry first would
    // leave it naming content that was never stored.
    EXPECT_FALSE(tree_.syncModify(local("kept"), "/kept", true));
    EXPECT_FALSE(tree_.syncAdd(local("new"), "/new", true));
    EXPECT_FALSE(tree_.getEntry("/new"));
    EXPECT_EQ(kept->size, 12u);
    EXPECT_EQ(kept->keypair.blockId, keypair.blockId);
    EXPECT_EQ(tree_.header().totalSize, 12u);
}

TEST_F(LocalChangesTest, DeleteRemovesTheWholeSubtree) {
    writeFile(local("d/e/f"), "f");
    writeFile(local("d/g"), "g");
    ASSERT_TRUE(tree_.syncAdd(local("d/e/f"), "/d/e/f", true));
    ASSERT_TRUE(tree_.syncAdd(local("d/g"), "/d/g", true));
    // One call on the folder removes every entry below it, at both depths.
    tree_.syncDelete("/d");
    // Deleting a path the tree does not hold has no effect on the rest; the root is still there
    // afterwards.
    tree_.syncDelete("/unknown");
    EXPECT_FALSE(tree_.getEntry("/d"));
    EXPECT_FALSE(tree_.getEntry("/d/e/f"));
    EXPECT_FALSE(tree_.getEntry("/d/g"));
    EXPECT_TRUE(tree_.getEntry("/"));
}

}  // namespace
}  // namespace nimbora
