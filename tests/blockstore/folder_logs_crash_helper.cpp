// Rewrites one folder log in the folder given as its argument until it is killed, printing
// "wrote <number>" after each write that succeeded.
#include <cstdio>

#include "tests/blockstore/CrashTestFolderLogs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: folder_logs_crash_helper FOLDER\n");
        return 2;
    }
    const nimbora::FolderLogs logs = nimbora::test::crashTestFolderLogs(argv[1]);
    for (std::size_t number = 0;; ++number) {
        if (!logs.writeVelkLog(nimbora::test::kCrashLogName, nimbora::test::crashTestLogRecord(number))) {
            std::fprintf(stderr, "write %zu failed\n", number);
            return 1;
        }
        std::printf("wrote %zu\n", number);
        std::fflush(stdout);
    }
}
