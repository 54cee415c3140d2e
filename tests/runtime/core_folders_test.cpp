/*
 * Checks how the home, product, application data and cache folders are derived from environment
 * variables. A table of cases drives one parameterised test: each case installs its variables for
 * the length of the test, with the other folder variables unset, and compares the exact text of
 * the resulting paths. Separate tests cover the fallback to the password database and the reading
 * of single variables. The environment is shared by the whole process, so these tests rely on no
 * other thread using it at the same time.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "core/runtime/CoreFolders.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace {

// Every variable that a case may set has to be listed here, or a value from the environment of
// whoever runs the tests could leak into the other cases.
const std::vector<std::string> kFolderVariables = {"NIMBORAHOMEDIR", "USERPROFILE",    "HOMEDRIVE",
                                                   "HOMEPATH",       "HOME",           "APPDATA",
                                                   "XDG_DATA_HOME",  "NIMBORACACHEDIR"};

// Gives an empty string when the user has no entry or the entry has no home folder, so callers
// have to allow for that.
std::string passwordHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

struct FolderCase {
    const char* name;
    std::map<std::string, std::string> environment;  // every other folder variable is unset
    std::string home;                                // homeFolderPath("x") without "/x"
    std::string appData;                             // appSupportPath("") without its last two names
    std::string cacheBase;                           // cacheDataPath("") without "/Data"
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// raw bytes.
void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.name;
}

class CoreFolders : public testing::TestWithParam<FolderCase> {};

TEST_P(CoreFolders, ResolveFromTheEnvironment) {
    const FolderCase& c = GetParam();
    const test::ScopedEnvironment environment(c.environment, kFolderVariables);

    // The table cannot hold the account's home as a constant, so the marker "<passwd>" is replaced
    // here when the test runs.
    const std::string home = c.home == "<passwd>" ? passwordHome() : c.home;
    // An empty home adds no slash: "x" stays the relative path "x" and does not become "/x".
    const std::string prefix = home.empty() ? "" : home + "/";
    // native() compares the text itself. Comparing path objects would treat a doubled slash as
    // equal to a single one.
    EXPECT_EQ(homeFolderPath("x").native(), prefix + "x");
    EXPECT_EQ(homeFolderPath("").native(), home);
    EXPECT_EQ(productFolderPath("My Zededuvi").native(), prefix + "Nimbora/My Zededuvi");
    EXPECT_EQ(productFolderPath("a/b").native(), prefix + "Nimbora/a/b");
    EXPECT_EQ(dotNimboraDir("").native(), prefix + ".nimbora");

    EXPECT_EQ(appDataFolder().native(), c.appData);
    EXPECT_EQ(appSupportPath("elk").native(), c.appData + "/NimboraApp/Application Support/elk");
    EXPECT_EQ(cacheDataPath("bks/cache").native(), c.cacheBase + "/Data/bks/cache");
    EXPECT_EQ(cacheDataPath("").native(), c.cacheBase + "/Data");
}

// The cases fix the precedence. NIMBORAHOMEDIR beats USERPROFILE and HOME, and HOMEDRIVE counts
// only together with HOMEPATH, which then beats HOME. Application data comes from a non-empty
// APPDATA, then an absolute XDG_DATA_HOME, then .local/share under HOME, not under NIMBORAHOMEDIR:
// with "/n" and "/h" set, home is "/n" but the data folder is "/h/.local/share". NIMBORACACHEDIR
// replaces the whole cache base, including the NimboraApp part.
INSTANTIATE_TEST_SUITE_P(
    Environments, CoreFolders,
    testing::Values(
        FolderCase{"UserProfileOnly",
                   {{"USERPROFILE", "/users/ann"}, {"APPDATA", "/R"}},
                   "/users/ann",
                   "/R",
                   "/R/NimboraApp"},
        FolderCase{
            "NimboraHomeWins",
            {{"NIMBORAHOMEDIR", "/n"}, {"USERPROFILE", "/users/ann"}, {"HOME", "/h"}, {"APPDATA", "/R"}},
            "/n",
            "/R",
            "/R/NimboraApp"},
        FolderCase{"DriveWithoutPathFallsToHome",
                   {{"HOMEDRIVE", "/d"}, {"HOME", "/h"}, {"APPDATA", "/R"}},
                   "/h",
                   "/R",
                   "/R/NimboraApp"},
        FolderCase{"DriveAndPath",
                   {{"HOMEDRIVE", "/mnt/c"}, {"HOMEPATH", "/Users/ann"}, {"HOME", "/h"}, {"APPDATA", "/R"}},
                   "/mnt/c/Users/ann",
                   "/R",
                   "/R/NimboraApp"},
        FolderCase{"CacheDirReplacesTheBase",
                   {{"HOME", "/h"}, {"APPDATA", "/R"}, {"NIMBORACACHEDIR", "/e/c"}},
                   "/h",
                   "/R",
                   "/e/c"},
        FolderCase{"XdgDataHomeWithoutAppData",
                   {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/data"}},
                   "/h",
                   "/x/data",
                   "/x/data/NimboraApp"},
        FolderCase{"EmptyAppDataCountsAsUnset",
                   {{"HOME", "/h"}, {"APPDATA", ""}, {"XDG_DATA_HOME", "/x"}},
                   "/h",
                   "/x",
                   "/x/NimboraApp"},
        FolderCase{"RelativeXdgIsIgnored",
                   {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}},
                   "/h",
                   "/h/.local/share",
                   "/h/.local/share/NimboraApp"},
        FolderCase{"AppDataDefaultsUnderHome",
                   {{"NIMBORAHOMEDIR", "/n"}, {"HOME", "/h"}},
                   "/n",
                   "/h/.local/share",
                   "/h/.local/share/NimboraApp"},
        // With no home variable at all the account's home from the password database is used,
        // never a path relative to the working folder.
        FolderCase{"NoHomeVariables", {{"APPDATA", "/R"}}, "<passwd>", "/R", "/R/NimboraApp"},
        // A variable set to an empty value counts as set.
        FolderCase{"EmptyNimboraHome",
                   {{"NIMBORAHOMEDIR", ""}, {"HOME", "/h"}, {"APPDATA", "/R"}},
                   "",
                   "/R",
                   "/R/NimboraApp"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(CoreFoldersNoHome, AppDataFallsBackToThePasswordDatabase) {
    const test::ScopedEnvironment environment({}, kFolderVariables);
    // Ends the test if the account has no home, as the expected path below would then shrink to
    // "/.local/share" and prove nothing.
    ASSERT_FALSE(passwordHome().empty());
    EXPECT_EQ(appDataFolder().native(), passwordHome() + "/.local/share");
    EXPECT_TRUE(productFolderPath("a").is_absolute());
}

TEST(CoreFoldersEnv, GetEnvPathAndHomeDrive) {
    {
        // The backslash and the space must come back unchanged: the value is neither normalised
        // nor trimmed.
        const test::ScopedEnvironment environment({{"NIMBORA_TEST_VALUE", "/a\\b/ c"}},
                                                  {"HOMEDRIVE", "NIMBORA_TEST_UNSET"});
        // An unset HOMEDRIVE gives this fixed default, while a set one is returned as it is, as
        // the second half shows.
        EXPECT_EQ(homeDrive().native(), "C:");
        EXPECT_TRUE(getEnvPath("NIMBORA_TEST_UNSET").empty());
        EXPECT_EQ(getEnvPath("NIMBORA_TEST_VALUE").native(), "/a\\b/ c");
    }
    const test::ScopedEnvironment environment(std::map<std::string, std::string>{{"HOMEDRIVE", "/drive"}});
    EXPECT_EQ(homeDrive().native(), "/drive");
}

}  // namespace
}  // namespace nimbora
