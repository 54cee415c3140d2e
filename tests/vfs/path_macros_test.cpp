/*
 * Checks encodePathMacros and decodePathMacros against tables of literal inputs and results, then
 * chains the two and expects the starting path back. The fixture sets the home directory variable
 * to /home/tester before a test body runs, so the literal results hold whatever account runs the
 * tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vfs/PathMacros.h"
#include "tests/support/core/ScopedEnvironment.h"

namespace nimbora {
namespace path_macros_test {

struct MacroCase {
    std::string text;
    std::string expected;
};

class PathMacrosTest : public ::testing::Test {
  protected:
    test::ScopedEnvironment home_{{{"NIMBORAHOMEDIR", "/home/tester"}}};
};

TEST_F(PathMacrosTest, EncodingReplacesTheLeadingHomeOrVolumesFolderComponentWise) {
    // Near misses count as much as hits: /home/testers/x begins with the characters of the home
    // directory but not with its whole component, so it stays as it is. Empty text does not stay
    // empty.
    const MacroCase cases[] = {
        {"/home/tester/Documents/x", "%%%HOME%%%/Documents/x"},
        {"/home/tester/Nimbora/My Zededuvi", "%%%HOME%%%/Nimbora/My Zededuvi"},  // home first
        {"/home/tester", "%%%HOME%%%"},
        {"", "%%%HOME%%%/Nimbora"},
        {"/Volumes/Disk/x", "%%%VOLUMES%%%/Disk/x"},
        {"/srv/data/x", "/srv/data/x"},
        {"/home/testers/x", "/home/testers/x"},
        {"/home/tester/a:b", "%%%HOME%%%/a:b"},
    };
    for (const MacroCase& c : cases) EXPECT_EQ(encodePathMacros(c.text), c.expected) << c.text;
}

TEST_F(PathMacrosTest, DecodingExpandsMacrosCutsOnlyBeforeADriveAndTurnsBackslashes) {
    const MacroCase cases[] = {
        {"%%%VOLUMES%%%/My Sync", "/home/tester/Nimbora/My Sync"},
        {"%%%HOME%%%/Nimbora/My Zededuvi", "/home/tester/Nimbora/My Zededuvi"},
        {"%%%HOME%%%", "/home/tester/"},
        // A ":" inside a name stays, wherever it stands.
        {"%%%HOME%%%/a:b", "/home/tester/a:b"},
        {"%%%HOME%%%/notes 10:30/x", "/home/tester/notes 10:30/x"},
        {"/srv/xy:/z", "/srv/xy:/z"},
        {"/srv/a/b:c", "/srv/a/b:c"},
        // A drive letter, first or after a separator, keeps the text from its letter on.
        {"C:\\Users\\x\\Nimbora", "C:/Users/x/Nimbora"},
        {"\\\\?\\D:\\data", "D:/data"},
        {"junk/E:", "E:"},
        {"%%%HOME%%%\\Documents\\x", "/home/tester/Documents/x"},
        {"/srv//data", "/srv/data"},
    };
    for (const MacroCase& c : cases) EXPECT_EQ(decodePathMacros(c.text), c.expected) << c.text;
}

TEST_F(PathMacrosTest, APathUnderHomeRoundTrips) {
    // Encoding and decoding are not inverses for all input, so these paths are chosen with care:
    // "/home/tester" would come back with a trailing slash, and the volumes macro decodes to a
    // folder below home.
    for (const std::string path : {"/home/tester/a:b/c", "/home/tester/Nimbora/My Sync", "/srv/x"}) {
        EXPECT_EQ(decodePathMacros(encodePathMacros(path)), path);
    }
}

}  // namespace path_macros_test
}  // namespace nimbora
