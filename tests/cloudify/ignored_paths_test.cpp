#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/cloudify/IgnoredPaths.h"
#include "core/vfs/LocalItems.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

// Variables that feed the list; each test sets its own and clears the rest.
const std::vector<std::string> kIgnoredListVariables = {
    "NIMBORAHOMEDIR", "USERPROFILE",     "HOMEDRIVE",   "HOMEPATH",     "APPDATA",
    "XDG_DATA_HOME",  "NIMBORACACHEDIR", "ProgramData", "ProgramFiles", "ProgramFiles(x86)",
    "PUBLIC",         "SystemRoot",      "TEMP",        "TMP",          "windir",
    "SystemDrive"};

// A home folder with the folders the list names, and two system-like folders named by variables.
class IgnoredPathsTest : public ::testing::Test {
  protected:
    IgnoredPathsTest()
        : environment_({{"HOME", home_.path().native()},
                        {"ProgramData", (other_ / "programdata").native()},
                        {"PUBLIC", (other_ / "public").native()}},
                       kIgnoredListVariables) {
        for (const char* folder :
             {"Desktop/notes", "Library/prefs", "docs", ".local/share/NimboraApp/Data", "Nimbora/work"})
            std::filesystem::create_directories(home_ / folder);
        for (const char* folder : {"programdata/x", "public/music", "tree/.trashes/inner", "tree/a.trashes"})
            std::filesystem::create_directories(other_ / folder);
        resetIgnoredPathsForTest();
        installIgnoredPathFilter();
    }
    ~IgnoredPathsTest() override { resetIgnoredPathsForTest(); }

    test::TempDir home_{"ignored-home"};
    test::TempDir other_{"ignored-other"};
    test::ScopedEnvironment environment_;
};

TEST_F(IgnoredPathsTest, SystemAndOwnFoldersAreLeftOut) {
    const std::filesystem::path h = home_.path();
    const std::filesystem::path t = other_ / "tree";
    struct Case {
        std::filesystem::path path;
        bool skipped;
    };
    const Case cases[] = {
        {"", false},
        // The root itself, not what lies directly on it.
        {"/", true},
        {"/usr", false},
        // Keys written with a trailing "/" match the folder and what lies below it.
        {"/proc", true},
        {"/proc/self/status", true},
        {"/proc/", true},
        {"/dev", true},
        {"/dev/null", true},
        {"/tmp", true},
        {"/var/log", true},
        {"/sys", true},
        {"/sys/kernel", true},
        // Byte-wise comparison: letter case matters.
        {"/PROC", false},
        // A key whose folder does not exist matches nothing.
        {"/Applications", false},
        // The home and desktop folders themselves, not what lies in them.
        {h, true},
        {h / "docs", false},
        {h / "Desktop", true},
        {h / "Desktop/notes", false},
        // Folders left out with everything below them.
        {h / "Library/prefs", true},
        {h / ".local", true},
        {h / ".local/share", true},
        {h / ".local/share/NimboraApp/Data", true},
        {h / "Nimbora", true},
        {h / "Nimbora/work", true},
        {other_ / "programdata", true},
        {other_ / "programdata/x", true},
        // A folder-only key from a variable.
        {other_ / "public", true},
        {other_ / "public/music", false},
        // Bare names match as any element of a path, in their own case only.
        {t / ".trashes", true},
        {t / ".trashes/inner", true},
        {t / ".Trashes", false},
        {t / "a.trashes", false},
        {t / "$recycle.bin/x", true},
        {t / "$Recycle.Bin", false},
        {t / "temporary internet files", true},
        {t / "Temporary Internet Files", false},
        {t, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldSkipPath(c.path.native()), c.skipped) << c.path;
        EXPECT_EQ(ignoredPaths()->matches(c.path), c.skipped) << c.path;
    }
}

TEST_F(IgnoredPathsTest, AnApplicationDataFolderNeverLeavesOutTheHomeOrTheSystem) {
    const std::filesystem::path h = home_.path();
    std::filesystem::create_directories(h / ".data/x");
    std::filesystem::create_directories(h / "AppData/Roaming");
    struct Case {
        std::string variable;
        std::filesystem::path value;
        std::vector<std::filesystem::path> skipped;
        std::vector<std::filesystem::path> kept;
    };
    const std::vector<Case> cases = {
        {"XDG_DATA_HOME", h / ".data", {h, h / ".data", h / ".data/x"}, {h / "docs", h / "AppData"}},
        {"APPDATA",
         h / "AppData/Roaming",
         {h, h / "AppData", h / "AppData/Roaming"},
         {h / "docs", h / ".data"}},
        {"APPDATA", "/appdata", {"/", h}, {"/usr", "/etc", h / "docs"}},
        {"XDG_DATA_HOME", "/", {"/", h}, {"/usr", h / "docs"}},
        {"APPDATA", h, {h}, {h / "docs", h.parent_path() / "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value.native());
        const test::ScopedEnvironment variable(
            std::map<std::string, std::string>{{c.variable, c.value.native()}});
        resetIgnoredPathsForTest();
        for (const auto& path : c.skipped) EXPECT_TRUE(shouldSkipPath(path.native())) << path;
        for (const auto& path : c.kept) EXPECT_FALSE(shouldSkipPath(path.native())) << path;
    }
}

TEST_F(IgnoredPathsTest, RelationOfAPathToOneKey) {
    struct Case {
        std::filesystem::path key;
        std::filesystem::path path;
        int relation;
    };
    const Case cases[] = {
        {"/proc/", "/proc", 3},
        {"/proc/", "/proc/self", 2},
        {"/proc", "/proc/", 3},
        {"/proc", "/pro", 0},
        {"/proc", "/procs", 0},
        {"/proc", "proc", 0},
        {".trashes", "/a/.trashes/b", 1},
        {".trashes", ".trashes", 1},
        {".trashes", "/a/b", 0},
        {"", "/a", 0},
        {"/proc", "", 0},
        {other_ / "missing", other_ / "missing/x", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(pathRelation(c.key, c.path), c.relation) << c.key << " " << c.path;
}

TEST_F(IgnoredPathsTest, ListIsReadFromTheEnvironmentAtItsFirstUse) {
    const auto& entries = ignoredPaths()->entries();
    // Unset variables add no key; the system drive's root is the root itself.
    EXPECT_EQ(entries.count(""), 0u);
    EXPECT_TRUE(entries.at("/"));
    EXPECT_FALSE(entries.at("/proc"));
    EXPECT_FALSE(entries.at(home_ / ".local"));

    // Set later, a variable counts once the list is built again.
    const std::filesystem::path temp = other_ / "tree";
    EXPECT_FALSE(shouldSkipPath(temp.native()));
    const test::ScopedEnvironment withTemp({{"TEMP", temp.native()}});
    EXPECT_FALSE(shouldSkipPath(temp.native()));
    resetIgnoredPathsForTest();
    EXPECT_TRUE(shouldSkipPath(temp.native()));
    EXPECT_TRUE(shouldSkipPath((temp / "a.trashes").native()));
}

}  // namespace
}  // namespace nimbora
