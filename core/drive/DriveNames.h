// The names the drive's handlers accept, and the tree path of a name the kit passes.
#pragma once

#include <string>
#include <string_view>

#include "core/drive/DriveErrors.h"

namespace nimbora {

// True when some element of `fileName` (elements are separated by "/" or "\") holds one of the
// characters ? < > * | " or a control character from U+0001 to U+001F. ":" is allowed.
bool hasForbiddenNameCharacter(std::wstring_view fileName);

// Throws fskit::ECBFSError(kErrorInvalidName) when hasForbiddenNameCharacter(fileName).
void checkDriveName(std::wstring_view fileName);

// The tree path (UTF-8, "/" separated) of a path the kit passes.
std::string drivePath(std::wstring_view fileName);

}  // namespace nimbora
