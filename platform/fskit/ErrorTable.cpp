#include "platform/fskit/ErrorTable.h"

#include <cerrno>

namespace nimbora::fskit {

namespace {

enum Direction : unsigned { kToErrno = 1, kToWindows = 2, kBoth = 3 };

struct Row {
    int windowsCode;
    int error;
    unsigned direction;
};

// Rows marked kToWindows (or kBoth) give the code for that errno; each errno has one.
constexpr Row kRows[] = {
    {2, ENOENT, kBoth},             // ERROR_FILE_NOT_FOUND
    {3, ENOENT, kToErrno},          // ERROR_PATH_NOT_FOUND
    {5, EACCES, kBoth},             // ERROR_ACCESS_DENIED
    {5, EPERM, kToWindows},         //
    {19, EROFS, kBoth},             // ERROR_WRITE_PROTECT
    {21, ENODEV, kToWindows},       // ERROR_NOT_READY
    {21, ENOTCONN, kToWindows},     //
    {24, EINVAL, kToErrno},         // ERROR_BAD_LENGTH
    {29, EIO, kToErrno},            // ERROR_WRITE_FAULT
    {30, EIO, kToErrno},            // ERROR_READ_FAULT
    {32, EBUSY, kBoth},             // ERROR_SHARING_VIOLATION
    {50, EOPNOTSUPP, kToWindows},   // ERROR_NOT_SUPPORTED
    {50, ENOSYS, kToWindows},       //
    {80, EEXIST, kToErrno},         // ERROR_FILE_EXISTS
    {87, EINVAL, kBoth},            // ERROR_INVALID_PARAMETER
    {112, ENOSPC, kBoth},           // ERROR_DISK_FULL
    {123, EINVAL, kToErrno},        // ERROR_INVALID_NAME
    {145, ENOTEMPTY, kBoth},        // ERROR_DIR_NOT_EMPTY
    {183, EEXIST, kBoth},           // ERROR_ALREADY_EXISTS
    {206, ENAMETOOLONG, kBoth},     // ERROR_FILENAME_EXCED_RANGE
    {223, EFBIG, kBoth},            // ERROR_FILE_TOO_LARGE
    {267, ENOTDIR, kBoth},          // ERROR_DIRECTORY
    {1359, EIO, kBoth},             // ERROR_INTERNAL_ERROR
    {1460, ETIMEDOUT, kToWindows},  // ERROR_TIMEOUT
};

}  // namespace

int errnoFromWindowsCode(int windowsCode) {
    for (const Row& row : kRows) {
        if (row.windowsCode == windowsCode && (row.direction & kToErrno) != 0) return row.error;
    }
    return EIO;
}

int windowsCodeFromErrno(int error) {
    for (const Row& row : kRows) {
        if (row.error == error && (row.direction & kToWindows) != 0) return row.windowsCode;
    }
    return 1359;
}

}  // namespace nimbora::fskit
