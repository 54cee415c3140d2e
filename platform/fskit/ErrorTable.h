// The one table between Windows error codes (what handlers raise) and errno
// values (what the kernel and the kit's callers see).
#pragma once

namespace nimbora::fskit {

// The errno a request ends with when its handler raised `windowsCode`;
// EIO for a code the table does not know.
int errnoFromWindowsCode(int windowsCode);

// The Windows code a kit operation reports for a failed system call;
// 1359 (internal error) for an errno the table does not know.
int windowsCodeFromErrno(int error);

}  // namespace nimbora::fskit
