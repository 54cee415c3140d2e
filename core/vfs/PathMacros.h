// How the account configuration writes the mount point of an Zededuvi folder so that it fits every
// computer of the account: the home folder and the product folder are replaced by macros, which
// each computer reads back as its own folders.
//
//   "%%%HOME%%%"     the home folder (homeFolderPath(""))
//   "%%%VOLUMES%%%"  written for the product folder (productFolderPath("")) and for a path under
//                    "/Volumes"; always read back as the product folder
#pragma once

#include <string>
#include <string_view>

namespace nimbora {

inline constexpr std::string_view kHomeMacro = "%%%HOME%%%";
inline constexpr std::string_view kVolumesMacro = "%%%VOLUMES%%%";

// The path with its leading home folder, else product folder, else "/Volumes" (compared component
// by component) replaced by its macro and the rest appended after a "/". An empty path stands for
// the product folder, so "" gives "%%%HOME%%%/Nimbora". Bytes that are not UTF-8 are kept.
std::string encodePathMacros(std::string_view path);

// The configuration's text as a local path:
// 1. a Windows drive ("C:" followed by a separator or the end, the letter first or after a
//    separator) keeps only the text from its letter on ("\\?\C:\x" gives "C:\x"); any other ":"
//    is part of a name and stays;
// 2. every "\" becomes "/" (the configuration is shared with systems whose separator it is, so a
//    local path read from it cannot keep a "\");
// 3. each macro becomes its folder followed by "/";
// 4. then each "//" becomes "/", in one pass from left to right.
std::string decodePathMacros(std::string_view text);

}  // namespace nimbora
