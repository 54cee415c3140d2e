// Keys of the folder tree: equality in key form with and without the normaliser, the hash, path
// splitting and the entry-name predicate.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/runtime/UnicodeNormalizer.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

struct KeyCase {
    const char* what;
    std::string probe;
    std::string stored;
    bool same;  // with the normaliser
    bool sameWithoutNormaliser;
};

const std::vector<KeyCase>& keyCases() {
    static const std::vector<KeyCase> cases = {
        {"capitals", "/PHOTOS/2012", "/Photos/2012", true, true},
        {"full-width A", "/\uff21", "/a", true, false},
        {"e and a combining acute", "/e\u0301", "/\u00e9", true, false},
        {"capital I with dot above", "/\u0130", "/i", true, true},
        {"capital sharp s", "/\u1e9e", "/\u00df", true, true},
        {"sharp s is not ss", "/\u00df", "/ss", false, false},
        {"Deseret: surrogates stay as they are", "/\U00010400", "/\U00010428", false, false},
        {"full-width solidus inside a name", "/1\uff0f2/x", "/1/2/x", false, false},
        {"account-of sign, a/c in form KC", "/\u2100/x", "/a/c/x", false, false},
        {"distinct undecodable names", "/a\xff", "/a\xfe", false, false},
    };
    return cases;
}

// Checks every case against vfsPathEquals and a tree; "" when all hold, else what failed.
std::string checkKeys(bool normaliser) {
    std::string failures;
    for (const KeyCase& c : keyCases()) {
        const bool expected = normaliser ? c.same : c.sameWithoutNormaliser;
        if (vfsPathEquals(c.probe, c.stored) != expected) failures += std::string(c.what) + " (equals); ";
        if (expected && vfsPathHash(c.probe) != vfsPathHash(c.stored))
            failures += std::string(c.what) + " (hash); ";
        VirtualFilesystem tree;
        const VFSEntryPtr stored = tree.createEntry(c.stored, 0644, nullptr);
        if ((tree.getEntry(c.probe) == stored) != expected) failures += std::string(c.what) + " (lookup); ";
    }
    return failures;
}

TEST(VfsKeyTest, KeysCompareInKeyForm) {
    EXPECT_EQ(checkKeys(true), "");
}

TEST(VfsKeyTest, WithoutANormaliserOnlyCaseIsIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            disableNfkcNormalizerForTesting();  // before any key of this process is made
            const std::string failures = checkKeys(false);
            std::fprintf(stderr, "%s\n", failures.c_str());
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VfsKeyTest, StoredKeysKeepTheirFirstSpelling) {
    VirtualFilesystem tree;
    const VFSEntryPtr a = tree.createEntry("/Photos/a.jpg", 0644, nullptr);
    EXPECT_EQ(tree.createEntry("/PHOTOS/A.JPG", 0644, nullptr), a);
    tree.createEntry("/photos/b.jpg", 0644, nullptr);
    std::lock_guard lock(tree.treeLock());
    ASSERT_EQ(tree.directories().size(), 1u);
    EXPECT_EQ(tree.directories().begin()->first.spelling(), "/Photos");
    const VFSNameMap& names = tree.directories().begin()->second;
    ASSERT_EQ(names.count(VfsKey("a.jpg")), 1u);
    EXPECT_EQ(names.find(VfsKey("A.JPG"))->first.spelling(), "a.jpg");
    EXPECT_EQ(a->name, "a.jpg");
}

TEST(VfsKeyTest, HashRunsOverTheFormWithSignedBytes) {
    // h := h ^ (c + 0x9e3779b9 + (h << 6) + (h >> 2)), from h = 0.
    // "/": 0x2f + 0x9e3779b9 = 0x9e3779e8.
    EXPECT_EQ(vfsPathHash("/"), 0x9e3779e8u);
    // "/ä" is 2f c3 a4. After "/" h = 0x9e3779e8, h << 6 = 0x8dde7a00, h >> 2 = 0x278dde7a.
    // Signed: c3 is 0xffffffc3; 0xffffffc3 + 0x9e3779b9 + 0x8dde7a00 + 0x278dde7a = 0x53a3d1f6,
    //   h = 0x9e3779e8 ^ 0x53a3d1f6 = 0xcd94a81e; then a4 (0xffffffa4) the same way: 0xfb5202fa.
    // Unsigned widening (0xc3, 0xa4) would give 0xfb53c7ba.
    EXPECT_EQ(vfsPathHash("/\u00e4"), 0xfb5202fau);
    EXPECT_EQ(vfsPathHash("/\u00c4"), 0xfb5202fau);
    EXPECT_NE(vfsPathHash("/\u00e4"), 0xfb53c7bau);
}

TEST(VfsKeyTest, SplitPathCutsAtTheLastSeparator) {
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"/", {"/", ""}},           {"/a/b/c.txt", {"/a/b", "c.txt"}}, {"a.jpg", {"/", "a.jpg"}},
        {"/a\\b", {"/a", "b"}},     {"/a.jpg", {"/", "a.jpg"}},        {"/Photos/2012", {"/Photos", "2012"}},
        {"/x\\y/z", {"/x/y", "z"}},
    };
    for (const auto& [path, expected] : cases) {
        std::string dir = "old", name = "old";
        VirtualFilesystem::splitPath(path, dir, name);
        EXPECT_EQ(std::make_pair(dir, name), expected) << path;
    }
}

TEST(EntryNameTest, ValidNamesAreUtf8WithoutSeparatorsOrNul) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"report.txt", true},
        {"Ärger", true},
        {"\u65e5\u672c", true},
        {"a:b", true},
        {"tab\there", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\xff", false},
        {"\xc0\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},  // an encoded surrogate
        {"\xe2\x82", false},      // cut short
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(isValidEntryName(name), valid) << testing::PrintToString(name);
    EXPECT_EQ(escapedForLog(std::string("a\nb\x7f\\c\0", 7)), "a\\x0ab\\x7f\\\\c\\x00");
}

}  // namespace
}  // namespace nimbora
