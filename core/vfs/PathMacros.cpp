/*
 * Translates mount points between this computer's folders and the macros of the shared
 * configuration. Encoding replaces one leading prefix, while decoding works on plain text and
 * expands a macro wherever it stands. The two are not exact inverses: "/Volumes/x" is encoded with
 * kVolumesMacro and comes back as x in the product folder.
 */
#include "core/vfs/PathMacros.h"

#include <filesystem>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/PathText.h"
#include "core/vfs/WindowsPath.h"

namespace nimbora {
namespace {

// Where the drive letter of a Windows path begins: the letter before the last ":", when it stands
// first or after a separator and the ":" ends the text or a separator follows it.
std::string_view::size_type driveLetterAt(std::string_view text) {
    // In "\\?\C:\x" the last ":" is at 5, so the result is 4; "a:b" fails because "b" follows the
    // colon.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::string_view::npos;
    const std::size_t letter = colon - 1;
    if (!isDriveLetter(text[letter])) return std::string_view::npos;
    if (letter > 0 && !isWindowsSeparator(text[letter - 1])) return std::string_view::npos;
    if (colon + 1 < text.size() && !isWindowsSeparator(text[colon + 1])) return std::string_view::npos;
    return letter;
}

// Inserted text is not searched again, so "///" becomes "//" when "//" is replaced by "/". `from`
// must not be empty, or the loop would never advance.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        result.append(text, start, found - start).append(to);
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    text = std::move(result);
}

}  // namespace

std::string encodePathMacros(std::string_view path) {
    std::filesystem::path wide = toWidePath(path);
    if (wide.empty()) wide = homeFolderPath("Nimbora");
    wide = replacePathPrefix(wide, homeFolderPath(""), toWidePath(kHomeMacro));
    wide = replacePathPrefix(wide, productFolderPath(""), toWidePath(kVolumesMacro));
    wide = replacePathPrefix(wide, "/Volumes", toWidePath(kVolumesMacro));
    return toNarrowString(wide);
}

std::string decodePathMacros(std::string_view text) {
    std::string path(text);
    if (const auto letter = driveLetterAt(path); letter != std::string::npos) path.erase(0, letter);
    // Runs before the macros are expanded, so a "\" in this computer's own folder names survives.
    replaceAll(path, "\\", "/");
    replaceAll(path, kHomeMacro, toNarrowString(homeFolderPath("")) + "/");
    replaceAll(path, kVolumesMacro, toNarrowString(productFolderPath("")) + "/");
    // With home at "/home/u", "%%%HOME%%%/x" has become "/home/u//x" by now; this makes it
    // "/home/u/x".
    replaceAll(path, "//", "/");
    return path;
}

}  // namespace nimbora
