// Shell libraries: ".library-ms" files that stand for a set of member folders.
//
// A path handed over by the user may be a library, which callers (the directory walker and
// others) expand into its folders. The program keeps a library of its own, "nimbora.library-ms"
// in the Libraries folder under the application data folder (see CoreFolders.h), whose members
// are the folders at which cloud folders are mounted. Library files are read and written
// directly; a change is written through a temporary file and a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/ShellLibraryFile.h"

namespace nimbora {

using platform::formatShellLibrary;
using platform::kGenericLibraryFolderType;
using platform::parseShellLibrary;
using platform::readShellLibraryFile;
using platform::ShellLibraryDescription;

// Replaces the library file `path` through a temporary file and a rename; false on failure.
bool writeShellLibraryFile(const std::filesystem::path& path, const ShellLibraryDescription& library);

// Braced GUID text of the Libraries known folder, accepted where a path to it is.
inline constexpr std::string_view kUsersLibrariesFolderId = "{1B3EA5DC-B587-4786-B4EF-BD1DC332AEAE}";

// The Libraries folder: application data / "Microsoft" / "Windows" / "Libraries".
std::filesystem::path librariesFolder();
// The program's own library file in it, "nimbora.library-ms".
std::filesystem::path ownLibraryPath();

// The existing file-system item at `path`, or nothing.
std::optional<std::filesystem::path> itemFromPath(const std::filesystem::path& path);
// itemFromPath, or the known folder whose braced GUID `text` is (only the Libraries folder).
std::optional<std::filesystem::path> itemFromPathOrKnownFolder(const std::filesystem::path& text);

// A path opened as a shell item and, when it is a library, as that library. Used by one thread
// at a time.
class WinLibrary {
  public:
    // Opens `path`. Only a writable library accepts addFolder and removeFolder.
    WinLibrary(const std::filesystem::path& path, bool writable);

    // Opens the program's own library for writing; when its file is missing, creates it (the
    // library "Nimbora" with the icon of the shell extension, pinned to the navigation pane,
    // without members). A file that exists but cannot be read is left alone, not a library.
    static WinLibrary createOwn();

    // The item exists; `item` is its path (empty when it could not be resolved).
    bool hasItem() const { return item_.has_value(); }
    const std::filesystem::path& item() const;
    // The path is a shell library: both the item and its library description are present.
    bool isLibrary() const { return item_.has_value() && library_.has_value(); }

    // Adds or removes an existing folder and writes the library file. True when the folder was
    // added (removed) and the file written; adding a member again changes nothing and is true.
    bool addFolder(const std::filesystem::path& folder);
    bool removeFolder(const std::filesystem::path& folder);

    // Member folders in the library's order; empty when not a library.
    std::vector<std::filesystem::path> folders() const;
    // True when `folders` holds a path equal to `folder` (element by element, case matters).
    bool containsFolder(const std::filesystem::path& folder) const;

    // The item's display name: a library's file name without its extension, else the file
    // name; empty without an item.
    std::wstring displayName() const;

  private:
    WinLibrary() = default;
    bool commit();

    std::optional<std::filesystem::path> item_;
    std::optional<ShellLibraryDescription> library_;
    bool writable_ = false;
};

// The user's other libraries, and the changes to the program's own library.
class WinLibraries {
  public:
    // Opens, read-only, every ".library-ms" file of the Libraries folder but the program's own,
    // in listing order. A folder that cannot be listed ends the scan quietly.
    WinLibraries();
    // Deletes the program's library file (failures ignored).
    ~WinLibraries();

    WinLibraries(const WinLibraries&) = delete;
    WinLibraries& operator=(const WinLibraries&) = delete;

    // Appends the library at `path`, opened read-only; true when it is a library.
    bool addLibrary(const std::filesystem::path& path);

    // Adds `folder` to (removes it from) the program's library, creating the library when
    // needed. Changes are serialised process-wide. removeFromOwnLibrary returns false without
    // touching the library once the core is shutting down.
    bool addToOwnLibrary(const std::filesystem::path& folder);
    bool removeFromOwnLibrary(const std::filesystem::path& folder);

    // The held libraries whose folders hold `folder`, in list order.
    std::vector<std::shared_ptr<WinLibrary>> librariesContaining(const std::filesystem::path& folder) const;

    const std::vector<std::shared_ptr<WinLibrary>>& libraries() const { return libraries_; }

  private:
    std::vector<std::shared_ptr<WinLibrary>> libraries_;  // only read after construction
};

// The process-wide WinLibraries, built on the first call; destroyed at exit.
WinLibraries& otherLibraries();

// Deletes the program's library file if anything exists there; never throws.
void deleteOwnLibrary() noexcept;

// Refreshes the open file-manager windows that show exactly `folder`; true when the list of
// windows could be had. See platform/shell/ShellNotifications.h.
bool refreshExplorerWindows(const std::filesystem::path& folder);

// Tells the file manager that file associations changed.
void notifyShellAssociationsChanged();

// The path of the first item of a dropped Shell IDList Array. Such arrays do not exist here:
// the result is always empty.
std::string cidaItemPath(std::span<const std::uint8_t> cida);

// True when `path` is `folder` or lies below it, and `path` is not a shell library.
bool isPathWithin(std::string_view folder, std::string_view path);

}  // namespace nimbora
