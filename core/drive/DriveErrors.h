// Windows error codes the drive's file handlers raise (as fskit::ECBFSError) beyond those the kit
// names itself; the kit's error table maps each to an errno value.
#pragma once

namespace nimbora {

inline constexpr int kErrorBadLength = 24;      // EINVAL: a negative file position
inline constexpr int kErrorWriteFault = 29;     // EIO: a block or block list that cannot be had or stored
inline constexpr int kErrorReadFault = 30;      // EIO: content that cannot be had or does not check
inline constexpr int kErrorFileExists = 80;     // EEXIST
inline constexpr int kErrorFileTooLarge = 223;  // EFBIG: a size beyond the largest file the drive holds
inline constexpr int kErrorInvalidName = 123;   // EINVAL: a name with a forbidden character
inline constexpr int kErrorDirNotEmpty = 145;   // ENOTEMPTY

}  // namespace nimbora
