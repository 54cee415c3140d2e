// File names that are never watched or mirrored.
#pragma once

#include <string_view>

namespace nimbora {

// True for ".DS_Store", "._.DS_Store", "._." and ".VolumeIcon.icns", and for a name whose
// extension is ".nimboratemp" (the mirror's downloads in progress); case-sensitive. The extension
// is the file-system library's: from the last "." that does not begin the name. Safe to call from
// several threads at once.
bool isIgnoredFileName(std::string_view name);

}  // namespace nimbora
