#include "core/drive/DriveNames.h"

#include <algorithm>

#include "core/runtime/TextUtils.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

bool hasForbiddenNameCharacter(std::wstring_view fileName) {
    // None of the forbidden characters is a separator, so the whole path can be searched at once;
    // in UTF-8 they are single bytes that no other character's encoding contains.
    return std::any_of(fileName.begin(), fileName.end(), [](wchar_t c) {
        return (c >= 0x01 && c <= 0x1F) || c == L'?' || c == L'<' || c == L'>' || c == L'*' || c == L'|' ||
               c == L'"';
    });
}

void checkDriveName(std::wstring_view fileName) {
    if (hasForbiddenNameCharacter(fileName)) throw fskit::ECBFSError(kErrorInvalidName);
}

std::string drivePath(std::wstring_view fileName) {
    return wideToUtf8(fileName);
}

}  // namespace nimbora
