// File names that are never watched or mirrored.
#pragma once

#include <filesystem>

namespace nimbora {

// True for ".DS_Store", "._.DS_Store", "._." and ".VolumeIcon.icns", and for a name whose
// extension is ".nimboratemp" (the mirror's downloads in progress); case-sensitive. Safe to call
// from several threads at once.
bool isIgnoredFileName(const std::filesystem::path& name);

}  // namespace nimbora
