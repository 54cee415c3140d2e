/*
 * Drives the library code against real files in a temporary folder. The fixture points APPDATA
 * there, so librariesFolder() and ownLibraryPath() resolve inside it and the user's own libraries
 * stay untouched. Tests change libraries through WinLibraries and then read the file back from
 * disk. Destroying a WinLibraries deletes the program's own library, so checks of that file have
 * to run while the object is alive.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/WinLibrary.h"
#include "tests/support/core/CountingShellNotifications.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Application data in a temporary folder, with a few folders to add to libraries.
class WinLibraryTest : public testing::Test {
  protected:
    WinLibraryTest() {
        // The last name has outer spaces and the characters & < >, which must survive being
        // written to XML and read back.
        for (const char* name : {"m1", "m2", "m3", " odd & <name> "})
            std::filesystem::create_directories(dir_ / name);
    }

    // Reads the file anew at each call, so it shows what was stored and not what a WinLibraries
    // object remembers. A library that cannot be read gives an empty list.
    Paths ownMembers() const {
        const auto library = readShellLibraryFile(ownLibraryPath());
        return library ? library->folders : Paths{};
    }

    // Must stay declared before environment_, whose initializer uses it: members are initialized
    // in order of declaration.
    test::TempDir dir_;
    const test::ScopedEnvironment environment_{
        std::map<std::string, std::string>{{"APPDATA", (dir_ / "appdata").native()}}};
};

TEST_F(WinLibraryTest, OpensFoldersAndLibraryFiles) {
    ShellLibraryDescription description;
    description.name = "Music";
    description.folders = {dir_ / "m1", dir_ / "m2"};
    ASSERT_TRUE(writeShellLibraryFile(dir_ / "Music.library-ms", description));

    // An ordinary folder counts as an item but not as a library, so its member list stays empty.
    const WinLibrary folder(dir_ / "m1", false);
    EXPECT_TRUE(folder.hasItem());
    EXPECT_FALSE(folder.isLibrary());
    EXPECT_TRUE(folder.folders().empty());
    EXPECT_EQ(folder.displayName(), L"m1");

    const WinLibrary library(dir_ / "Music.library-ms", false);
    EXPECT_TRUE(library.isLibrary());
    EXPECT_EQ(library.folders(), description.folders);
    EXPECT_TRUE(library.containsFolder(dir_ / "m2"));
    EXPECT_FALSE(library.containsFolder(dir_ / "m3"));
    EXPECT_EQ(library.displayName(), L"Music");

    // A path that does not exist can still be opened; the object then has no item and an empty
    // display name.
    const WinLibrary missing(dir_ / "nothing", false);
    EXPECT_FALSE(missing.hasItem());
    EXPECT_FALSE(missing.isLibrary());
    EXPECT_EQ(missing.displayName(), L"");

    // The XML breaks off inside an element, so the extension alone does not make a file a library.
    test::writeFile(dir_ / "Broken.library-ms", "<libraryDescription><name>");
    EXPECT_FALSE(WinLibrary(dir_ / "Broken.library-ms", false).isLibrary());

    // A read-only library refuses changes.
    WinLibrary readOnly(dir_ / "Music.library-ms", false);
    EXPECT_FALSE(readOnly.addFolder(dir_ / "m3"));
    // Read again from disk: the refusal must leave the file as it was, not just return false.
    EXPECT_EQ(readShellLibraryFile(dir_ / "Music.library-ms")->folders, description.folders);
}

TEST_F(WinLibraryTest, KnownLibrariesFolder) {
    // The id resolves only while the folder exists; asking for it does not create the folder.
    EXPECT_FALSE(itemFromPathOrKnownFolder(std::string(kUsersLibrariesFolderId)));  // not created yet
    std::filesystem::create_directories(librariesFolder());
    EXPECT_EQ(itemFromPathOrKnownFolder(std::string(kUsersLibrariesFolderId)), librariesFolder());
    EXPECT_EQ(itemFromPathOrKnownFolder("{1b3ea5dc-b587-4786-b4ef-bd1dc332aeae}"), librariesFolder());
    EXPECT_FALSE(itemFromPathOrKnownFolder(dir_ / "no such folder"));
    EXPECT_EQ(librariesFolder(), dir_ / "appdata/Microsoft/Windows/Libraries");
    EXPECT_EQ(ownLibraryPath(), librariesFolder() / "nimbora.library-ms");
}

TEST_F(WinLibraryTest, OwnLibraryIsCreatedThenExtendedAndShrunk) {
    WinLibraries libraries;
    ASSERT_TRUE(libraries.addToOwnLibrary(dir_ / "m1"));
    const auto created = readShellLibraryFile(ownLibraryPath());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Nimbora");
    // Only the end is compared, since the part before it depends on where the program lies.
    EXPECT_TRUE(created->iconReference.ends_with("/Faldrin.dll,-201")) << created->iconReference;
    EXPECT_TRUE(created->pinnedToNavigationPane);
    EXPECT_EQ(created->folderType, kGenericLibraryFolderType);
    EXPECT_EQ(created->folders, Paths{dir_ / "m1"});

    EXPECT_TRUE(libraries.addToOwnLibrary(dir_ / "m2"));
    // Success means that the folder is a member afterwards, not that the file changed. A folder
    // that does not exist is refused instead.
    EXPECT_TRUE(libraries.addToOwnLibrary(dir_ / "m2"));  // already a member: unchanged
    EXPECT_FALSE(libraries.addToOwnLibrary(dir_ / "not there"));
    EXPECT_TRUE(libraries.addToOwnLibrary(dir_ / " odd & <name> "));  // kept exactly through the XML
    // Members keep the order in which they were added, and the repeated m2 appears once.
    EXPECT_EQ(ownMembers(), (Paths{dir_ / "m1", dir_ / "m2", dir_ / " odd & <name> "}));

    EXPECT_TRUE(libraries.removeFromOwnLibrary(dir_ / "m1"));
    EXPECT_FALSE(libraries.removeFromOwnLibrary(dir_ / "m3"));  // not a member
    EXPECT_EQ(ownMembers(), (Paths{dir_ / "m2", dir_ / " odd & <name> "}));
    // No temporary files are left beside the library.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(librariesFolder()), {}), 1);
}

TEST_F(WinLibraryTest, DamagedOwnLibraryIsLeftAlone) {
    std::filesystem::create_directories(librariesFolder());
    test::writeFile(ownLibraryPath(), "not xml");
    WinLibraries libraries;
    // Content that cannot be read must not be taken for a missing library, or an addition would
    // replace the file with a new one and lose what it held.
    EXPECT_FALSE(libraries.addToOwnLibrary(dir_ / "m1"));
    EXPECT_FALSE(libraries.removeFromOwnLibrary(dir_ / "m1"));
    EXPECT_EQ(test::readFile(ownLibraryPath()), "not xml");
}

TEST_F(WinLibraryTest, ConcurrentAdditionsKeepEveryFolder) {
    // 4 threads with 8 folders each give 32 folders. Thread t adds those from t * 8 to t * 8 + 7,
    // so thread 2 adds c16 to c23 and no folder is added twice.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;
    Paths folders;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        folders.push_back(dir_ / ("c" + std::to_string(i)));
        std::filesystem::create_directories(folders.back());
    }
    WinLibraries libraries;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (!libraries.addToOwnLibrary(folders[static_cast<std::size_t>(t * kPerThread + i)]))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // If two additions started from the same list and each wrote back its own result, one folder
    // would be missing here although both calls had returned true.
    Paths members = ownMembers();
    // The threads interleave freely, so the order of the members is not fixed and both lists are
    // sorted before comparing.
    std::sort(members.begin(), members.end());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(members, folders);
}

TEST_F(WinLibraryTest, OtherLibrariesSkipOwnAndOtherFiles) {
    std::filesystem::create_directories(librariesFolder());
    ShellLibraryDescription pictures;
    pictures.folders = {dir_ / "m1", dir_ / "m3"};
    ASSERT_TRUE(writeShellLibraryFile(librariesFolder() / "Pictures.library-ms", pictures));
    ShellLibraryDescription own;
    own.folders = {dir_ / "m1"};
    ASSERT_TRUE(writeShellLibraryFile(ownLibraryPath(), own));
    test::writeFile(librariesFolder() / "notes.txt", "x");

    {
        WinLibraries libraries;
        // Three files lie in the folder, but the program's own library and the text file are left
        // out.
        ASSERT_EQ(libraries.libraries().size(), 1u);
        EXPECT_EQ(libraries.libraries()[0]->item(), librariesFolder() / "Pictures.library-ms");
        // m3 is in Pictures alone and m2 is in neither library.
        EXPECT_EQ(libraries.librariesContaining(dir_ / "m3").size(), 1u);
        EXPECT_TRUE(libraries.librariesContaining(dir_ / "m2").empty());
        // False says that the file is no library. The entry is still added, so the list grows from
        // 1 to 2.
        EXPECT_FALSE(libraries.addLibrary(librariesFolder() / "notes.txt"));
        EXPECT_EQ(libraries.libraries().size(), 2u);
    }
    // Destroying the collection deletes the program's library, nothing else.
    EXPECT_FALSE(std::filesystem::exists(ownLibraryPath()));
    EXPECT_TRUE(std::filesystem::exists(librariesFolder() / "Pictures.library-ms"));
}

TEST_F(WinLibraryTest, MissingLibrariesFolderGivesAnEmptyList) {
    WinLibraries libraries;
    EXPECT_TRUE(libraries.libraries().empty());
    deleteOwnLibrary();  // nothing there: no failure
}

TEST_F(WinLibraryTest, IsPathWithin) {
    std::filesystem::create_directories(dir_ / "A");
    // A real library file, so that the check on it below is decided by its kind and not by its
    // absence.
    ASSERT_TRUE(writeShellLibraryFile(dir_ / "A/Lib.library-ms", ShellLibraryDescription{}));
    const std::string a = (dir_ / "A").native();
    EXPECT_TRUE(isPathWithin(a, a + "/b/c"));
    EXPECT_TRUE(isPathWithin(a, a));
    // A shared prefix is not enough: the match must end at a separator, or "AB" would count as
    // within "A".
    EXPECT_FALSE(isPathWithin(a, a + "B"));
    EXPECT_FALSE(isPathWithin(a, (dir_ / "other").native()));
    EXPECT_FALSE(isPathWithin(a, a + "/Lib.library-ms"));  // a library is never within
    // The root already ends in a separator, so the path after it starts at once with a name.
    EXPECT_TRUE(isPathWithin("/", "/x/y"));
    EXPECT_FALSE(isPathWithin("/x", "relative/x"));
}

TEST(ShellNotifications, RefreshesAndBroadcastsReachTheInstalledImplementation) {
    // Has to run before the counter is installed, which takes the place of the empty default.
    EXPECT_TRUE(refreshExplorerWindows("/x"));  // nothing installed: no windows, success
    test::ScopedCountingShellNotifications counter;
    EXPECT_TRUE(refreshExplorerWindows("/data/x"));
    counter->setWindowListAvailable(false);
    EXPECT_FALSE(refreshExplorerWindows("/data"));
    notifyShellAssociationsChanged();
    // The refresh of "/data" is recorded too, although it returned false.
    EXPECT_EQ(counter->refreshed(), (Paths{"/data/x", "/data"}));
    EXPECT_EQ(counter->associationChanges(), 1);
    EXPECT_EQ(cidaItemPath({}), "");
}

TEST_F(WinLibraryTest, RemovalAfterShutdownBeganLeavesTheLibrary) {
    WinLibraries libraries;
    ASSERT_TRUE(libraries.addToOwnLibrary(dir_ / "m1"));
    // The shutdown happens in a child process, so this process's registry stays usable for later
    // tests. The child exits with 0 only if the removal was refused and m1 is still stored.
    // std::exit does not destroy local objects, so libraries does not delete the file there.
    EXPECT_EXIT(
        {
            SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
            const bool removed = libraries.removeFromOwnLibrary(dir_ / "m1");
            std::exit(!removed && ownMembers() == Paths{dir_ / "m1"} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
