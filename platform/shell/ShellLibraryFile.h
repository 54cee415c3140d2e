// The ".library-ms" file of a shell library: an XML description naming the library's member
// folders, parsed and formatted here; there is no shell to do it. Writing one is the caller's
// (writeShellLibraryFile, core/runtime/WinLibrary.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::platform {

// Generic library folder type.
inline constexpr std::string_view kGenericLibraryFolderType = "{5F4EAB9A-6833-4F61-899D-31CF46979D49}";

struct ShellLibraryDescription {
    std::string name;
    std::string iconReference;  // "<file>,-<icon group>"
    bool pinnedToNavigationPane = false;
    std::string folderType;                      // braced GUID, empty when none
    std::vector<std::filesystem::path> folders;  // members, in the library's order
};

// The description in `xml`, or nothing when it is not a library description. Members whose
// location is not an absolute file-system path are skipped.
std::optional<ShellLibraryDescription> parseShellLibrary(std::string_view xml);
std::string formatShellLibrary(const ShellLibraryDescription& library);

// Reads and parses `path`; nothing when it cannot be read or parsed.
std::optional<ShellLibraryDescription> readShellLibraryFile(const std::filesystem::path& path);

}  // namespace nimbora::platform
