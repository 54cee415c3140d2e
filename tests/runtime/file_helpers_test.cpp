/*
 * Checks the small file functions against a real temporary folder, with the path functions tested
 * on text alone. The main concern is how each one reports failure: openFile() gives a null pointer
 * and sets errno, writeFileAtomically() gives false, renamePath() throws, and removePath() returns
 * false for a missing path but throws when a folder is not empty.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/runtime/FileHelpers.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

// Unlike operator/ of std::filesystem::path, where "/a" / "/b" gives "/b", the second part is
// always put below the first.
TEST(FileHelpers, JoinPathAppendsEvenAbsolutePaths) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    };
    // An existing slash is not doubled and an empty side adds no separator. Backslash and colon
    // are ordinary characters, so "/a\" still gets a slash.
    const Case cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},    {"/a", "/b", "/a/b"},
        {"/a", "", "/a"},    {"", "b", "b"},          {"/", "x", "/x"},
        {"a:", "b", "a:/b"}, {"/a", "b/c", "/a/b/c"}, {"/a\\", "b", "/a\\/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b).native(), c.expected) << c.a << " + " << c.b;
}

TEST(FileHelpers, MakeWidePathEncodesUtf8) {
    // U+00E4 takes two bytes in UTF-8, C3 A4.
    EXPECT_EQ(makeWidePath(L"/tmp/\u00e4").native(), "/tmp/\xc3\xa4");
    EXPECT_TRUE(makeWidePath(L"").empty());
}

TEST(FileHelpers, OpenFileReadsAndWrites) {
    test::TempDir dir;
    {
        // The inner scope closes the file, which flushes the three bytes before it is opened for
        // reading.
        FilePtr out = openFile(dir / "f.bin", "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite("abc", 1, 3, out.get()), 3u);
    }
    FilePtr in = openFile(dir / "f.bin", "rb");
    ASSERT_TRUE(in);
    // The zeroed buffer supplies the terminator that EXPECT_STREQ needs after the three bytes
    // read.
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, in.get()), 3u);
    EXPECT_STREQ(buffer, "abc");

    // Cleared first, so that ENOENT can only stem from the call below.
    errno = 0;
    EXPECT_FALSE(openFile(dir / "missing", "rb"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileHelpers, RemoveAndRename) {
    test::TempDir dir;
    EXPECT_FALSE(removePath(dir / "missing"));
    test::writeFile(dir / "f", "x");
    EXPECT_TRUE(removePath(dir / "f"));
    std::filesystem::create_directory(dir / "empty");
    EXPECT_TRUE(removePath(dir / "empty"));
    test::writeFile(dir / "full/f", "x");
    EXPECT_THROW(removePath(dir / "full"), std::filesystem::filesystem_error);

    test::writeFile(dir / "from", "new");
    // The target exists already and must be replaced without an error.
    test::writeFile(dir / "to", "old");
    renamePath(dir / "from", dir / "to");
    EXPECT_EQ(test::readFile(dir / "to"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "from"));
    EXPECT_THROW(renamePath(dir / "from", dir / "to"), std::filesystem::filesystem_error);
}

TEST(FileHelpers, WriteFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const std::filesystem::path target = dir / "state.xml";
    ASSERT_TRUE(writeFileAtomically(target, "first"));
    // The length is given because the text holds a NUL: 6 + 1 + 8 = 15 bytes, where a plain
    // literal would end after "second".
    ASSERT_TRUE(writeFileAtomically(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(test::readFile(target), std::string("second\0with nul", 15));
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        1);

    // A target that is a folder cannot be replaced: failure, the folder intact, no temporary left.
    std::filesystem::create_directory(dir / "folder");
    test::writeFile(dir / "folder/keep", "k");
    EXPECT_FALSE(writeFileAtomically(dir / "folder", "x"));
    EXPECT_EQ(test::readFile(dir / "folder/keep"), "k");
    // Just state.xml and folder may be left.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
        2);

    EXPECT_FALSE(writeFileAtomically(dir / "missing/f", "x"));
}

}  // namespace
}  // namespace nimbora
