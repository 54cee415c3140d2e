// The kit's building blocks on their own: text, the error table, the inode table, time conversion
// and the log.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fskit/ErrorTable.h"
#include "platform/fskit/InodeTable.h"
#include "platform/fskit/KitLog.h"
#include "platform/fskit/KitOperations.h"
#include "platform/fskit/KitText.h"

namespace nimbora::fskit {
namespace {

TEST(KitText, Utf8RoundTripsAndRejectsInvalidSequences) {
    // One character of each UTF-8 length, from one byte to four, so each branch of the decoder and
    // the encoder is used.
    EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").value(), L"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(encodeUtf8(L"a\u00E9\u20AC\U0001F600").value(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // In order: a byte that can't start a sequence, "/" in overlong two-byte and three-byte forms,
    // a surrogate, a sequence cut short, and a value just above U+10FFFF.
    for (const char* invalid :
         {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xC3", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(decodeUtf8(invalid)) << "accepted " << invalid;
    }
    // The strict encoder returns no value for a lone surrogate, while the lossy one below puts
    // U+FFFD in place of what it can't encode.
    EXPECT_FALSE(encodeUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))));
    EXPECT_EQ(encodeUtf8Lossy(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(KitText, FoldsCaseOneCodePointAtATime) {
    EXPECT_EQ(foldCase("Readme.TXT"), foldCase("README.txt"));
    EXPECT_EQ(foldCase("\xC3\x89t\xC3\xA9"), foldCase("\xC3\xA9T\xC3\x89"));  // "Été" / "éTÉ"
    // Simple folding: "ß" stays one letter, unlike "ss".
    EXPECT_NE(foldCase("stra\xC3\x9F"
                       "e"),
              foldCase("strasse"));
}

TEST(KitText, ChecksNamesFromTheKernel) {
    EXPECT_EQ(checkName("plain.txt"), 0);
    EXPECT_EQ(checkName("a\\b"), EINVAL);
    EXPECT_EQ(checkName("bad\xFF"), EINVAL);
    // 255 is the longest name accepted; one more character changes the result to ENAMETOOLONG.
    EXPECT_EQ(checkName(std::string(255, 'x')), 0);
    EXPECT_EQ(checkName(std::string(256, 'x')), ENAMETOOLONG);
}

TEST(KitLog, LinesGoToTheInstalledHandlerUntilItIsRemoved) {
    std::vector<std::string> lines;
    // The handler refers to the local vector, so it must be removed before the vector goes out of
    // scope.
    setKitLogHandler([&lines](std::string_view line) { lines.emplace_back(line); });
    kitLog("unmount refused: busy");
    setKitLogHandler(nullptr);
    kitLog("to standard error");
    // The "fskit: " prefix is added by the log, and the line written after the removal must not
    // show up here.
    EXPECT_EQ(lines, std::vector<std::string>{"fskit: unmount refused: busy"});
}

TEST(ErrorTable, MapsHandlerCodesToErrno) {
    // Several codes share one errno, for example 2 and 3, or 80 and 183. The unlisted 9999 stands
    // for the fallback to EIO.
    const std::pair<int, int> table[] = {
        {2, ENOENT},   {3, ENOENT},      {5, EACCES},         {19, EROFS},    {24, EINVAL}, {123, EINVAL},
        {29, EIO},     {30, EIO},        {1359, EIO},         {32, EBUSY},    {80, EEXIST}, {183, EEXIST},
        {112, ENOSPC}, {145, ENOTEMPTY}, {206, ENAMETOOLONG}, {267, ENOTDIR}, {9999, EIO},
    };
    for (const auto& [code, error] : table) EXPECT_EQ(errnoFromWindowsCode(code), error) << "code " << code;
}

TEST(ErrorTable, MapsKitFailuresBackToWindowsCodes) {
    // This is not the exact inverse of the other table: 3 becomes ENOENT and comes back as 2, 80
    // becomes EEXIST and comes back as 183. ELOOP shows the fallback to 1359.
    const std::pair<int, int> table[] = {
        {EBUSY, 32},   {ENOENT, 2},      {EACCES, 5},  {EPERM, 5},     {EROFS, 19}, {EEXIST, 183},
        {ENOSPC, 112}, {ENOTEMPTY, 145}, {EINVAL, 87}, {ENOTDIR, 267}, {EIO, 1359}, {ELOOP, 1359},
    };
    for (const auto& [error, code] : table) EXPECT_EQ(windowsCodeFromErrno(error), code) << "errno " << error;
}

TEST(FileTimes, ConvertBothWays) {
    // File times count 100 ns ticks from 1601, so the POSIX epoch is already a large number.
    EXPECT_EQ(fileTimeFromPosix(timespec{0, 0}).ticks, 116444736000000000ULL);
    // 15,000,000 ticks past the epoch are 1.5 seconds, split into 1 second and 500,000,000
    // nanoseconds.
    const timespec back = posixTimeFromFileTime(FileTime{116444736015000000ULL});
    EXPECT_EQ(back.tv_sec, 1);
    EXPECT_EQ(back.tv_nsec, 500000000);
}

TEST(InodeTable, BuildsPathsAndFilesNamesCaseInsensitively) {
    InodeTable table;
    const NodeId photos = table.remember(kRootNode, "Photos");
    const NodeId picture = table.remember(photos, "a.jpg");
    EXPECT_EQ(table.pathOf(kRootNode), "/");
    EXPECT_EQ(table.pathOf(picture), "/Photos/a.jpg");
    EXPECT_EQ(table.childPath(photos, "b.jpg"), "/Photos/b.jpg");
    // Another spelling reaches the same node and keeps the first spelling in paths.
    EXPECT_EQ(table.remember(kRootNode, "PHOTOS"), photos);
    EXPECT_EQ(table.find(kRootNode, "photos"), photos);
    EXPECT_EQ(table.pathOf(picture), "/Photos/a.jpg");
}

TEST(InodeTable, RenameMovesOneNodeAndReportsStaleSpellings) {
    InodeTable table;
    const NodeId folder = table.remember(kRootNode, "dir");
    const NodeId other = table.remember(kRootNode, "other");
    const NodeId file = table.remember(folder, "f.txt");
    table.remember(folder, "F.TXT");  // a second spelling the kernel now caches
    const NodeId target = table.remember(other, "g.txt");

    // The caller hands over the attributes of the file being replaced, since after the move its
    // name leads to another file.
    FileInfo replaced;
    replaced.endOfFile = 17;
    const auto stale = table.move(folder, "f.txt", other, "g.txt", &replaced);
    EXPECT_EQ(table.pathOf(file), "/other/g.txt");
    EXPECT_EQ(table.find(other, "G.txt"), file);
    EXPECT_FALSE(table.find(folder, "f.txt"));
    // The replaced node has no path (its last one names the moved file) and keeps its record.
    EXPECT_EQ(table.pathOf(target), "");
    EXPECT_TRUE(table.isDetached(target));
    ASSERT_TRUE(table.detachedInfo(target));
    EXPECT_EQ(table.detachedInfo(target)->endOfFile, 17u);
    // Only the replaced node has a kept record; the moved file is still reachable by its path.
    EXPECT_FALSE(table.detachedInfo(file));
    // One entry per folder, the target's first. The source entry lists both spellings in the order
    // they were remembered, so that each cached name can be dropped.
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0].parent, other);
    EXPECT_EQ(stale[1].parent, folder);
    EXPECT_EQ(stale[1].names, (std::vector<std::string>{"f.txt", "F.TXT"}));

    // Renaming a folder re-parents its whole subtree at once.
    table.move(kRootNode, "other", kRootNode, "moved");
    EXPECT_EQ(table.pathOf(file), "/moved/g.txt");
    EXPECT_TRUE(table.isWithin(file, other));
    EXPECT_FALSE(table.isWithin(other, file));
}

TEST(InodeTable, ForgetsNodesOnlyWhenNothingHoldsThem) {
    InodeTable table;
    const NodeId folder = table.remember(kRootNode, "dir");
    const NodeId file = table.remember(folder, "f");
    table.opened(file);
    // Each node was remembered once, so a count of 1 takes back all its lookups. What keeps them
    // now is the open file, and for the folder its child.
    table.forget(folder, 1);
    table.forget(file, 1);
    EXPECT_EQ(table.pathOf(file), "/dir/f");  // still open; its folder stays for the path
    table.closed(file);
    // Closing the file releases it and then the folder that was kept only for its path.
    EXPECT_EQ(table.size(), 1u);  // only the root is left
    EXPECT_EQ(table.pathOf(file), "");
    // A new lookup makes a new node: ids are never reused.
    EXPECT_NE(table.remember(kRootNode, "dir"), folder);
}

}  // namespace
}  // namespace nimbora::fskit
