/*
 * Checks how one key of an INI text is set, first as a plain string transformation and then
 * through a file on disk. Whole outputs are compared, so line ends, order and untouched sections
 * count as much as the value.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/shell/IniFile.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

TEST(IniFileTest, SetsAValueAndKeepsTheRestOfTheFile) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Bare \n comes out as \r\n even on untouched lines. A matched header keeps its own spelling
    // while the key line takes the caller's, and a new key goes before the blank line that ends
    // its section.
    const Case cases[] = {
        {"empty file", "", "[.ShellClassInfo]\r\nIconResource=x,1\r\n"},
        {"other section kept", "[Other]\r\na=1\r\n",
         "[Other]\r\na=1\r\n[.ShellClassInfo]\r\nIconResource=x,1\r\n"},
        {"key replaced, case and blanks ignored",
         "[.shellclassinfo]\nInfoTip=t\n iconresource = old\n[Next]\nb=2\n",
         "[.shellclassinfo]\r\nInfoTip=t\r\nIconResource=x,1\r\n[Next]\r\nb=2\r\n"},
        {"key added after the section's last value", "[.ShellClassInfo]\nInfoTip=t\n\n[Next]\n",
         "[.ShellClassInfo]\r\nInfoTip=t\r\nIconResource=x,1\r\n\r\n[Next]\r\n"},
        {"same key in another section untouched", "[Other]\nIconResource=keep\n",
         "[Other]\r\nIconResource=keep\r\n[.ShellClassInfo]\r\nIconResource=x,1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::setIniValue(c.before, ".ShellClassInfo", "IconResource", "x,1"), c.after);
    }
}

TEST(IniFileTest, WritesTheFileAndReportsAFolderItCannotWriteIn) {
    const test::TempDir folder("ini");
    const std::filesystem::path file = folder / "desktop.ini";
    ASSERT_TRUE(platform::writeIniValue(file, "S", "k", "1"));
    // The second write must replace the first, so one k line is expected, not two.
    ASSERT_TRUE(platform::writeIniValue(file, "S", "k", "2"));
    // Binary mode keeps \r\n visible where text mode would translate it.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[S]\r\nk=2\r\n");
    EXPECT_FALSE(platform::writeIniValue(folder / "missing" / "desktop.ini", "S", "k", "1"));
}

}  // namespace
}  // namespace nimbora
