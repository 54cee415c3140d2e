/*
 * Drives a walker over real temporary trees and compares the paths it yields, in order, with lists
 * worked out separately. Most tests build a tree, construct a walker and drain it through
 * hasMore(), currentPath() and increment(), while expectedOrder() derives the wanted sequence from
 * std::filesystem. The remaining tests cover exclusions, bad roots, links, odd names, very long
 * paths, library roots and folders that cannot be listed. Listing order belongs to the file
 * system, so a tree must stay unchanged between the walk and the expectation unless a test changes
 * it on purpose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "core/runtime/DirectoryWalker.h"
#include "core/runtime/PathText.h"
#include "core/runtime/WinLibrary.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Every entry of a walk, in order.
Paths walk(DirectoryWalker& walker) {
    // The walker is taken by reference and drained, so a caller can set exclusions beforehand and
    // read unlistedFolders() afterwards.
    Paths seen;
    for (; walker.hasMore(); walker.increment()) seen.push_back(walker.currentPath());
    return seen;
}

Paths walk(const std::filesystem::path& root, bool recurse) {
    DirectoryWalker walker(root, recurse);
    return walk(walker);
}

// The order the walk promises, built from the file system's own listing order: a folder's
// entries, then each subdirectory (not a link) walked completely, in listing order.
void expectedOrder(const std::filesystem::path& folder, Paths& out) {
    // Subfolders are kept back until the loop ends, because all entries of a folder come before
    // anything inside them. For a folder holding a.txt and d1, where d1 holds x.txt, the result is
    // a.txt, d1, d1/x.txt. Descending inside the loop would give a depth-first order that differs
    // as soon as an entry follows a subfolder.
    Paths subfolders;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        out.push_back(entry.path());
        // is_directory() follows links, so a link to a folder passes the first test and needs the
        // second one to keep it out of the recursion.
        if (entry.is_directory() && !entry.is_symlink()) subfolders.push_back(entry.path());
    }
    for (const auto& sub : subfolders) expectedOrder(sub, out);
}

// The tree has a plain file, nesting three folders deep below d1, an empty folder d2, and a skip
// folder with its own subfolder for the exclusion tests. Only d2 needs create_directories(), since
// it has no file to be written into it.
void makeTree(const test::TempDir& dir) {
    test::writeFile(dir / "a.txt", "a");
    test::writeFile(dir / "d1/x.txt", "x");
    test::writeFile(dir / "d1/sub/y.txt", "y");
    test::writeFile(dir / "d1/sub/deeper/z.txt", "z");
    std::filesystem::create_directories(dir / "d2");
    test::writeFile(dir / "d3/w.txt", "w");
    test::writeFile(dir / "skip/hidden.txt", "h");
    test::writeFile(dir / "skip/inner/more.txt", "m");
}

TEST(DirectoryWalker, RecursiveWalkFollowsTheListingOrder) {
    test::TempDir dir;
    makeTree(dir);
    Paths expected;
    expectedOrder(dir.path(), expected);
    // Two listings of an unchanged folder are expected to agree in order, which lets the
    // comparison be exact instead of sorted.
    EXPECT_EQ(walk(dir.path(), true), expected);

    // A second walk checks the accessors at each step: rootFolder() stays the starting folder at
    // any depth, and entry() describes the same path as currentPath().
    DirectoryWalker walker(dir.path(), true);
    for (; walker.hasMore(); walker.increment()) {
        EXPECT_EQ(walker.rootFolder(), dir.path());
        EXPECT_EQ(walker.entry()->path(), walker.currentPath());
    }
}

TEST(DirectoryWalker, ExcludedDirectoryIsReportedButNotEntered) {
    test::TempDir dir;
    makeTree(dir);
    DirectoryWalker walker(dir.path(), true);
    // The result is the number of folders excluded so far, so the first call gives 1 and the
    // second gives 2.
    EXPECT_EQ(walker.excludeDirectory(dir / "skip"), 1u);
    EXPECT_EQ(walker.excludeDirectory(dir / "d1/sub"), 2u);
    const Paths seen = walk(walker);
    Paths expected;
    expectedOrder(dir.path(), expected);
    std::erase_if(expected, [&](const std::filesystem::path& p) {
        // The trailing slash keeps the excluded folder itself in the expectation: "skip" does not
        // start with "skip/", but "skip/hidden.txt" and "skip/inner/more.txt" do and are dropped.
        const std::string text = p.native();
        return text.starts_with((dir / "skip/").native()) || text.starts_with((dir / "d1/sub/").native());
    });
    EXPECT_EQ(seen, expected);
}

TEST(DirectoryWalker, ExclusionMadeWhileASubfolderIsListedReachesIt) {
    test::TempDir dir;
    makeTree(dir);
    // This gives d3 a subfolder with contents of its own, so that one exclusion is made inside a
    // second branch of the tree, not just below d1.
    test::writeFile(dir / "d3/inner/deep/v.txt", "v");
    const Paths excludedFolders{dir / "d1/sub", dir / "d3/inner", dir / "d2"};
    DirectoryWalker walker(dir.path(), true);
    Paths seen;
    // The exclusion is made before increment(), while the walker stands on the folder and its
    // parent's listing is already under way. It can work only if exclusions are consulted when a
    // folder is about to be entered, not when its parent is listed.
    for (; walker.hasMore(); walker.increment()) {
        seen.push_back(walker.currentPath());
        // Excluded when met, as a walker that tests each folder it meets does.
        if (std::ranges::find(excludedFolders, walker.currentPath()) != excludedFolders.end())
            walker.excludeDirectory(walker.currentPath());
    }
    Paths expected;
    expectedOrder(dir.path(), expected);
    // Appending an empty component adds a trailing separator, so a folder stays expected while
    // everything below it goes. The empty d2 is excluded as well, which must change nothing.
    std::erase_if(expected, [&](const std::filesystem::path& p) {
        return std::ranges::any_of(excludedFolders, [&](const std::filesystem::path& folder) {
            return p.native().starts_with((folder / "").native());
        });
    });
    EXPECT_EQ(seen, expected);
}

TEST(DirectoryWalker, FlatWalkListsOneFolder) {
    test::TempDir dir;
    makeTree(dir);
    // Subfolders still appear as entries of a flat walk; only their contents are left out.
    Paths expected;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        expected.push_back(entry.path());
    EXPECT_EQ(walk(dir.path(), false), expected);
}

TEST(DirectoryWalker, AnEntryThatVanishedKeepsItsPath) {
    test::TempDir dir;
    test::writeFile(dir / "gone", "g");
    DirectoryWalker walker(dir.path(), false);
    ASSERT_TRUE(walker.hasMore());
    // The walker already stands on the entry when the file goes, and entry() is called only
    // afterwards. The path therefore has to come from the listing, while exists() has to reflect
    // the missing file.
    std::filesystem::remove(dir / "gone");
    const auto entry = walker.entry();
    EXPECT_EQ(entry->path(), dir / "gone");
    EXPECT_FALSE(entry->exists());
}

TEST(DirectoryWalker, EmptyFoldersAndBadRoots) {
    test::TempDir dir;
    // The root itself is never reported, so an empty root has no first entry, and a root holding
    // one empty folder yields that folder alone.
    EXPECT_FALSE(DirectoryWalker(dir.path(), true).hasMore());

    std::filesystem::create_directories(dir / "empty");
    EXPECT_EQ(walk(dir.path(), true), Paths{dir / "empty"});

    test::writeFile(dir / "file", "f");
    // A regular file and a missing path are both refused by the constructor, before any step of
    // the walk.
    for (const auto& root : {dir / "file", dir / "missing"}) {
        try {
            DirectoryWalker walker(root, true);
            ADD_FAILURE() << "no exception for " << root;
        } catch (const std::runtime_error& e) {
            // std::filesystem::filesystem_error is also a runtime_error and would reach this
            // handler, so the prefix is what tells the walker's own message apart.
            EXPECT_TRUE(std::string(e.what()).starts_with("Exception thrown: ")) << e.what();
        }
    }
}

TEST(DirectoryWalker, LinksAreReportedNeverDescended) {
    test::TempDir dir;
    test::writeFile(dir / "tree/f.txt", "f");
    std::filesystem::create_directory_symlink(dir / "tree", dir / "tree/loop");  // a loop
    std::filesystem::create_directory_symlink("/", dir / "tree/root");           // out of the tree
    // The target does not exist, yet the link is an entry of its folder and has to be reported.
    std::filesystem::create_symlink(dir / "nowhere", dir / "tree/dangling");
    Paths seen = walk(dir.path(), true);
    // Sorting makes the expectation independent of the listing order, since this test is about
    // which paths appear and not about their sequence.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Paths{dir / "tree", dir / "tree/dangling", dir / "tree/f.txt", dir / "tree/loop",
                           dir / "tree/root"}));
}

TEST(DirectoryWalker, NameThatIsNotUtf8CanBeOpenedAgain) {
    test::TempDir dir;
    // The byte 0xff occurs in no valid UTF-8 text, so a conversion that replaces or drops bad
    // bytes would produce the name of a different file.
    const std::string name = "bad-\xff-name";
    test::writeFile(dir / "sub" / name, "content");
    bool found = false;
    for (DirectoryWalker walker(dir.path(), true); walker.hasMore(); walker.increment()) {
        if (walker.currentPath().filename() != name) continue;
        found = true;
        // The path goes to narrow text and back; reading the content proves that the round trip
        // kept the odd byte.
        const std::string text = toNarrowString(walker.currentPath());
        EXPECT_EQ(test::readFile(toWidePath(text)), "content");
    }
    // Without this check the test would pass even if the walk never yielded the name.
    EXPECT_TRUE(found);
}

TEST(DirectoryWalker, DeepTreeBeyondThePathLimit) {
    test::TempDir dir;
    // Built with relative steps, since the full path grows longer than PATH_MAX.
    const std::string name(200, 'n');
    // Each level adds 200 bytes and a slash, so 30 levels add 6030 bytes, well over Linux's
    // PATH_MAX of 4096, while a single name stays under the 255-byte limit.
    const int depth = 30;  // about 6000 bytes of path
    // The working directory belongs to the whole process, so it is remembered here and put back
    // once the tree is gone.
    const std::filesystem::path start = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Counts the levels both created and entered. The loop stops at the first failure, and the
    // clean-up below then undoes exactly that many.
    int made = 0;
    for (; made < depth && ::mkdir(name.c_str(), 0755) == 0 && ::chdir(name.c_str()) == 0; ++made) {
    }
    std::ofstream("leaf.txt") << "leaf";
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    Paths seen;
    // A tree that was not fully built is not walked; the check of made comes only after the
    // clean-up, so that a failed assertion does not leave the deep tree behind.
    if (made == depth) seen = walk(dir.path(), true);

    // Removed with relative steps too; the temporary folder's own clean-up works on full paths.
    for (int i = 0; i < made; ++i) ASSERT_EQ(::chdir(name.c_str()), 0);
    ::unlink("leaf.txt");
    // Goes up from the deepest folder: rmdir() needs an empty folder, and each one is empty once
    // its child has been removed.
    for (int i = 0; i < made; ++i) {
        ASSERT_EQ(::chdir(".."), 0);
        ::rmdir(name.c_str());
    }
    std::filesystem::current_path(start);

    ASSERT_EQ(made, depth);
    // One entry for each of the 30 folders plus the leaf file makes 31.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(depth + 1));
    EXPECT_EQ(seen.back().filename(), "leaf.txt");
    EXPECT_GT(seen.back().native().size(), 4096u);
}

TEST(DirectoryWalker, LibraryRootWalksItsFoldersInOrder) {
    test::TempDir dir;
    test::writeFile(dir / "first/one.txt", "1");
    test::writeFile(dir / "first/inner/two.txt", "2");
    test::writeFile(dir / "second/three.txt", "3");
    ShellLibraryDescription library;
    library.name = "Docs";
    // The order of this list decides the order of the walk: everything below first comes before
    // anything below second.
    library.folders = {dir / "first", dir / "second"};
    ASSERT_TRUE(writeShellLibraryFile(dir / "Docs.library-ms", library));

    DirectoryWalker walker(dir / "Docs.library-ms", true);
    Paths seen;
    Paths roots;
    for (; walker.hasMore(); walker.increment()) {
        seen.push_back(walker.currentPath());
        roots.push_back(walker.rootFolder());
    }
    Paths expected;
    expectedOrder(dir / "first", expected);
    // first contributes one.txt, inner and inner/two.txt, so fromFirst is 3: indexes 0 to 2 must
    // report first as their root and index 3, second/three.txt, must report second.
    const std::size_t fromFirst = expected.size();
    expectedOrder(dir / "second", expected);
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(roots.size(), expected.size());
    for (std::size_t i = 0; i < roots.size(); ++i)
        EXPECT_EQ(roots[i], i < fromFirst ? dir / "first" : dir / "second");

    // A library without folders is a valid root with nothing in it, unlike a missing path, which
    // throws.
    ShellLibraryDescription empty;
    ASSERT_TRUE(writeShellLibraryFile(dir / "Empty.library-ms", empty));
    EXPECT_FALSE(DirectoryWalker(dir / "Empty.library-ms", true).hasMore());
}

// Walks `root` where the folder `locked` cannot be listed and exits 0 when the walk gave
// `expected` with exactly one line on standard error, which is then repeated for the caller, and
// named that folder alone as not listed.
[[noreturn]] void walkPastUnreadableFolder(const std::filesystem::path& root, const Paths& expected) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(3);
    // Text still buffered must leave before descriptor 2 is redirected, or it would land in the
    // pipe and be counted as output of the walk.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(pipeFds[1], 2);
    DirectoryWalker walker(root, true);
    const Paths seen = walk(walker);
    const std::vector<DirectoryWalker::UnlistedFolder>& unlisted = walker.unlistedFolders();
    // The reason is compared with the system's own text for EACCES, and the size check rules out
    // any second folder.
    const bool lockedAlone = unlisted.size() == 1 && unlisted[0].path == root / "locked" &&
                             unlisted[0].reason == std::strerror(EACCES);
    // The stream is flushed while descriptor 2 still points to the pipe. Restoring it and closing
    // pipeFds[1] then drops both write ends; with one left open the read loop below would never
    // see the end of input.
    std::cerr.flush();
    ::dup2(saved, 2);
    ::close(pipeFds[1]);
    std::string errors;
    char buffer[4096];
    // Reading starts only after the walk, so what the walk prints has to fit into the pipe's
    // buffer; a few lines do.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(n));
    // Repeated on the real standard error, where the death test matches it against its pattern.
    std::fputs(errors.c_str(), stderr);
    const bool oneLine = std::count(errors.begin(), errors.end(), '\n') == 1;
    std::exit(oneLine && lockedAlone && seen == expected ? 0 : 1);
}

// A subfolder removed after its parent was listed is not reported as a folder that could not be
// listed: nothing of it is missing.
TEST(DirectoryWalker, ASubfolderGoneBeforeItsTurnIsNotUnlisted) {
    test::TempDir dir;
    test::writeFile(dir / "tree/gone/1.txt", "1");
    test::writeFile(dir / "tree/kept/2.txt", "2");
    DirectoryWalker walker(dir / "tree", true);
    Paths seen;
    for (; walker.hasMore(); walker.increment()) {
        seen.push_back(walker.currentPath());
        // Both folders have been reported but neither entered, so the walker still has gone
        // waiting in its queue when it disappears.
        if (seen.size() == 2) std::filesystem::remove_all(dir / "tree/gone");  // both folders listed
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), dir / "tree/kept/2.txt"), seen.end());
    EXPECT_TRUE(walker.unlistedFolders().empty());
}

TEST(DirectoryWalkerDeathTest, UnreadableSubfolderGivesOneErrorLineAndTheWalkGoesOn) {
    test::TempDir dir;
    test::writeFile(dir / "tree/a/1.txt", "1");
    test::writeFile(dir / "tree/locked/secret.txt", "s");
    test::writeFile(dir / "tree/z/2.txt", "2");
    test::writeFile(dir / "tree/z/deep/3.txt", "3");
    Paths expected;
    expectedOrder(dir / "tree", expected);
    // The expectation is built while locked is still readable, because expectedOrder() would
    // itself throw on it later. Only the hidden file is removed from the list: the locked folder
    // stays, being an entry of its parent.
    std::erase(expected, dir / "tree/locked/secret.txt");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // reachable for another user
    std::filesystem::permissions(dir / "tree/locked", std::filesystem::perms::none);

    // The statement runs in a child process, so dropping the user and exiting do not touch the
    // test program. The group is changed first, because a process that has given up user 0 may no
    // longer change it. Exit code 2 means the drop failed, 3 that no pipe could be made and 1 that
    // the walk gave a wrong result.
    EXPECT_EXIT(
        {
            // The superuser may list any folder: drop to an ordinary user first.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(2);
            walkPastUnreadableFolder(dir / "tree", expected);
        },
        testing::ExitedWithCode(0),
        "^\\[cloudify\\] error: Exception thrown Exception thrown: Permission denied\n$");
}

}  // namespace
}  // namespace nimbora
