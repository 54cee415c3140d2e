/*
 * Checks the record made from a file's status: its type tests, its time and size values, and the
 * fingerprint text built from them. One test feeds in constructed values, so the whole text can be
 * compared; the other queries real files, where the change time and the mode have to be read back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/runtime/FileStat.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

TEST(FileStat, FingerprintOfAConstructedRecord) {
    FileStatus status;
    // 0x8000 marks a regular file and 0x1B6 is octal 666, together 33206.
    status.mode = 33206;  // 0x81B6: a writable regular file
    status.size = 1234;
    status.mtime = 1350000000;
    status.atime = 1350000100;
    status.ctime = 1349000000;
    const FileStat file("/home/ann/notes.txt", status);
    // The fields are mode, modification, access and change time, size, a kind letter and the file
    // name. Modification comes before access, which the differing times would reveal if swapped.
    EXPECT_EQ(file.fingerprint(), "33206:1350000000:1350000100:1349000000:1234:f:notes.txt");
    EXPECT_TRUE(file.isRegularFile());
    EXPECT_FALSE(file.isDirectory());

    // 0x4000 for a folder is 16384, and octal 755 is 493, which gives 16877.
    status.mode = S_IFDIR | 0755;
    status.size = 4096;
    EXPECT_EQ(FileStat("/home/ann/Docs", status).fingerprint(),
              "16877:1350000000:1350000100:1349000000:4096:d:Docs");

    // The name is UTF-8 (or the name's own bytes) and runs to the end, colons included.
    status.mode = S_IFREG | 0644;
    EXPECT_EQ(FileStat("/x/caf\xc3\xa9 a:b.txt", status).fingerprint(),
              "33188:1350000000:1350000100:1349000000:4096:f:caf\xc3\xa9 a:b.txt");

    // Types that share bits with a folder's type are not folders.
    status.mode = S_IFSOCK | 0644;
    // A socket's type is 0xC000 and a block device's 0x6000; both contain the folder bit 0x4000,
    // so the type field has to be compared as a whole.
    EXPECT_FALSE(FileStat("/run/s", status).isDirectory());
    EXPECT_FALSE(FileStat("/run/s", status).isRegularFile());
    status.mode = S_IFBLK | 0600;
    EXPECT_FALSE(FileStat("/dev/b", status).isDirectory());
}

TEST(FileStat, QueriesARealFile) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "data.bin";
    test::writeFile(path, std::string(1500, 'x'));
    // Fixed times make the text predictable. utimes() cannot set the change time, so that part is
    // taken from the record.
    const timeval times[2] = {{1350000100, 0}, {1350000000, 0}};  // access, modification
    ASSERT_EQ(::utimes(path.c_str(), times), 0);

    const FileStat file(path);
    EXPECT_TRUE(file.isRegularFile());
    EXPECT_EQ(file.size(), 1500);
    EXPECT_EQ(file.mtime(), 1350000000);
    EXPECT_EQ(file.atime(), 1350000100);
    EXPECT_GT(file.ctime(), 0);
    EXPECT_EQ(file.path(), path);
    EXPECT_EQ(file.fingerprint(), std::to_string(file.mode()) + ":1350000000:1350000100:" +
                                      std::to_string(file.ctime()) + ":1500:f:data.bin");

    const FileStat folder(dir.path());
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_NE(folder.fingerprint().find(":d:"), std::string::npos);

    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    EXPECT_TRUE(FileStat(dir / "link").isDirectory());  // links are followed

    // A failed query does not throw: the fields stay zero, and the kind letter is f even though
    // the mode names no type.
    const FileStat missing(dir / "missing");
    EXPECT_EQ(missing.mode(), 0u);
    EXPECT_EQ(missing.size(), 0);
    EXPECT_EQ(missing.fingerprint(), "0:0:0:0:0:f:missing");
}

}  // namespace
}  // namespace nimbora
