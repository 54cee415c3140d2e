/*
 * Opens shell library files as lists of member folders and maintains the program's own library. A
 * WinLibrary resolves its path and parses the file once, on construction; later queries answer
 * from that copy without rereading the file. WinLibraries holds the libraries found by its scan,
 * opened read-only. Changes to the program's own library instead go through a fresh WinLibrary for
 * each call, under one process-wide mutex, so the file itself carries the state from call to call.
 * Destroying a WinLibraries deletes that file.
 */
#include "core/runtime/WinLibrary.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/PathText.h"
#include "core/runtime/TextUtils.h"
#include "platform/shell/ShellNotifications.h"

namespace nimbora {
namespace {

constexpr std::string_view kLibraryExtension = ".library-ms";
constexpr std::string_view kOwnLibraryFileName = "nimbora.library-ms";

// Folds only A to Z, independent of the locale; texts of different length are unequal because both
// ends are passed to std::equal.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The folder of the running program; empty when it cannot be read.
std::filesystem::path programFolder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

// Serialises create-or-open, change and write of the program's library across the process.
std::mutex& ownLibraryMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::filesystem::path librariesFolder() {
    return joinPath(appDataFolder(), std::filesystem::path("Microsoft") / "Windows" / "Libraries");
}

std::filesystem::path ownLibraryPath() {
    return joinPath(librariesFolder(), toWidePath(kOwnLibraryFileName));
}

std::optional<std::filesystem::path> itemFromPath(const std::filesystem::path& path) {
    std::error_code error;
    // The check follows symbolic links, so a dangling link counts as missing, and so does a path
    // whose status cannot be read.
    if (path.empty() || !std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> itemFromPathOrKnownFolder(const std::filesystem::path& text) {
    // An existing path wins over the identifier: a file that happens to bear the GUID text as its
    // name is returned as that file.
    if (auto item = itemFromPath(text)) return item;
    if (equalsIgnoreAsciiCase(text.native(), kUsersLibrariesFolderId)) return itemFromPath(librariesFolder());
    return std::nullopt;
}

WinLibrary::WinLibrary(const std::filesystem::path& path, bool writable) : writable_(writable) {
    item_ = itemFromPathOrKnownFolder(path);
    if (item_ && item_->extension() == kLibraryExtension) {
        std::error_code error;
        // A directory with the library extension keeps its item but gets no description, so
        // isLibrary stays false for it.
        if (std::filesystem::is_regular_file(*item_, error)) library_ = readShellLibraryFile(*item_);
    }
}

WinLibrary WinLibrary::createOwn() {
    const std::filesystem::path path = ownLibraryPath();
    // Existence alone decides, not readability, so a damaged file is never overwritten with an
    // empty library.
    if (itemFromPath(path)) return WinLibrary(path, true);

    WinLibrary own;
    own.writable_ = true;
    ShellLibraryDescription library;
    library.name = "Nimbora";
    library.iconReference = toNarrowString(joinPath(programFolder(), "Faldrin.dll")) + ",-201";
    library.pinnedToNavigationPane = true;
    library.folderType = kGenericLibraryFolderType;
    std::error_code error;
    // A failure is not examined here: without the folder the write below fails too, and the
    // returned object has no item, which makes addFolder and removeFolder return false.
    std::filesystem::create_directories(path.parent_path(), error);
    if (writeShellLibraryFile(path, library)) {
        own.item_ = path;
        own.library_ = std::move(library);
    }
    return own;
}

const std::filesystem::path& WinLibrary::item() const {
    static const std::filesystem::path none;
    return item_ ? *item_ : none;
}

bool WinLibrary::commit() {
    // Precondition: isLibrary(). Both optionals are dereferenced unchecked, and the callers have
    // tested them before.
    return writable_ && writeShellLibraryFile(*item_, *library_);
}

bool WinLibrary::addFolder(const std::filesystem::path& folder) {
    if (!isLibrary() || !writable_) return false;
    const auto member = itemFromPath(folder);
    if (!member) return false;
    if (containsFolder(*member)) return true;
    library_->folders.push_back(*member);
    if (commit()) return true;
    // Takes back the unsaved entry, so the copy in memory keeps matching the file.
    library_->folders.pop_back();
    return false;
}

bool WinLibrary::removeFolder(const std::filesystem::path& folder) {
    if (!isLibrary() || !writable_) return false;
    const auto member = itemFromPath(folder);
    if (!member) return false;
    auto& folders = library_->folders;
    const auto found = std::find(folders.begin(), folders.end(), *member);
    if (found == folders.end()) return false;
    // The whole list is kept because erasing loses the folder's position; restoring the copy after
    // a failed write also restores the order.
    const std::vector<std::filesystem::path> before = folders;
    folders.erase(found);
    if (commit()) return true;
    folders = before;
    return false;
}

std::vector<std::filesystem::path> WinLibrary::folders() const {
    return isLibrary() ? library_->folders : std::vector<std::filesystem::path>();
}

bool WinLibrary::containsFolder(const std::filesystem::path& folder) const {
    // folders() returns a new vector on each call, so one copy is held to take begin and end from
    // the same container.
    const std::vector<std::filesystem::path> members = folders();
    return std::find(members.begin(), members.end(), folder) != members.end();
}

std::wstring WinLibrary::displayName() const {
    if (!item_) return std::wstring();
    // For a library "Music.library-ms" gives "Music"; any other item keeps its extension.
    const std::filesystem::path name = isLibrary() ? item_->stem() : item_->filename();
    return utf8ToWide(toNarrowString(name));
}

WinLibraries::WinLibraries() {
    const std::filesystem::path folder = librariesFolder();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    try {
        // Both opening and advancing report through `error`, which ends the loop; the catch is for
        // what the body throws, such as a failed allocation.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::filesystem::path& path = it->path();
            if (path.extension() == kLibraryExtension && path.filename() != kOwnLibraryFileName)
                addLibrary(path);
        }
    } catch (const std::exception&) {
        // The scan ends quietly; the list keeps what was added so far.
    }
}

WinLibraries::~WinLibraries() {
    deleteOwnLibrary();
}

bool WinLibraries::addLibrary(const std::filesystem::path& path) {
    // The entry is kept even when the path turns out not to be a library, so users of the list
    // must test isLibrary, as librariesContaining does.
    libraries_.push_back(std::make_shared<WinLibrary>(path, false));
    return libraries_.back()->isLibrary();
}

bool WinLibraries::addToOwnLibrary(const std::filesystem::path& folder) {
    // The lock spans reading, changing and writing. Otherwise two threads could start from the
    // same list, and the later write would drop the folder added by the earlier one.
    std::lock_guard lock(ownLibraryMutex());
    return WinLibrary::createOwn().addFolder(folder);
}

bool WinLibraries::removeFromOwnLibrary(const std::filesystem::path& folder) {
    if (isShuttingDown()) return false;
    std::lock_guard lock(ownLibraryMutex());
    return WinLibrary::createOwn().removeFolder(folder);
}

std::vector<std::shared_ptr<WinLibrary>> WinLibraries::librariesContaining(
    const std::filesystem::path& folder) const {
    std::vector<std::shared_ptr<WinLibrary>> found;
    for (const auto& library : libraries_) {
        if (library->isLibrary() && library->containsFolder(folder)) found.push_back(library);
    }
    return found;
}

WinLibraries& otherLibraries() {
    static WinLibraries libraries;
    return libraries;
}

void deleteOwnLibrary() noexcept {
    try {
        const std::filesystem::path path = ownLibraryPath();
        std::error_code error;
        // Looks at the entry itself rather than a link's target, so a dangling link is removed
        // too; unlink likewise removes the link and not what it points to.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) ::unlink(path.c_str());
    } catch (...) {
        // Composing the path can only fail on allocation; the deletion at exit never raises.
    }
}

bool refreshExplorerWindows(const std::filesystem::path& folder) {
    return platform::shellNotifications()->refreshWindows(folder);
}

void notifyShellAssociationsChanged() {
    platform::shellNotifications()->associationsChanged();
}

std::string cidaItemPath(std::span<const std::uint8_t>) {
    return std::string();
}

bool isPathWithin(std::string_view folder, std::string_view path) {
    if (WinLibrary(toWidePath(path), false).isLibrary()) return false;
    const std::filesystem::path a = toWidePath(folder);
    std::filesystem::path b = toWidePath(path);
    // Climbs from `path` towards the root, comparing whole paths: for folder "/a", "/a/b" matches
    // after one step, while "/ab" goes on to "/" and fails.
    while (!b.empty()) {
        if (b == a) return true;
        std::filesystem::path parent = b.parent_path();
        // The root is its own parent, so without this stop the loop would not end; a relative path
        // ends by becoming empty.
        if (parent == b) break;
        b = std::move(parent);
    }
    return false;
}

bool writeShellLibraryFile(const std::filesystem::path& path, const ShellLibraryDescription& library) {
    return writeFileAtomically(path, formatShellLibrary(library));
}

}  // namespace nimbora
