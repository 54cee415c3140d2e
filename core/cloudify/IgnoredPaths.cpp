#include "core/cloudify/IgnoredPaths.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/vfs/MirrorPaths.h"

namespace nimbora {
namespace {

// The kernel's pseudo file systems and the system's temporary and variable data, then the
// folder names other systems use for the same purposes (harmless where they do not exist).
struct FixedIgnoredKey {
    const char* key;
    bool folderOnly;
};
constexpr FixedIgnoredKey kFixedIgnoredKeys[] = {
    {"/proc/", false},
    {"/dev/", false},
    {"temporary internet files", false},
    {"/tmp/", false},
    {"/var/", false},
    {"$recycle.bin", false},
    {"/temp", false},
    {".trashes", false},
    {"/lost+found", false},
    {"/cores/", false},
    {"/.spotlight", false},
    {"/trash", false},
    {"/Temporary Files", false},
    {"/volumes/", true},
    {"/Applications", false},
    {"/Library", false},
    {"/Users", true},
};

// Variables that name system folders elsewhere; unset on this system as a rule.
struct VariableIgnoredKey {
    const char* variable;
    bool folderOnly;
};
constexpr VariableIgnoredKey kVariableIgnoredKeys[] = {
    {"ProgramData", false}, {"ProgramFiles", false}, {"ProgramFiles(x86)", false},
    {"PUBLIC", true},       {"SystemRoot", false},   {"TEMP", false},
    {"TMP", false},         {"USERPROFILE", true},   {"windir", false},
};

std::mutex ignoredListMutex;
std::shared_ptr<const IgnoredPaths>& builtIgnoredList() {  // guarded by ignoredListMutex
    static std::shared_ptr<const IgnoredPaths> list;
    return list;
}

// True when `path` is `folder` or lies below it, element by element. "/" holds every absolute path.
bool holdsOrIs(const std::filesystem::path& folder, const std::filesystem::path& path) {
    if (folder.empty() || path.empty()) return false;
    auto element = path.begin();
    for (const auto& part : folder) {
        if (element == path.end() || *element != part) return false;
        ++element;
    }
    return true;
}

// The tree's filter: asks the process's list, built when first asked.
class ProcessIgnoredPaths final : public IgnoredPathFilter {
  public:
    bool matches(const std::filesystem::path& path) const override { return ignoredPaths()->matches(path); }
};

}  // namespace

int pathRelation(const std::filesystem::path& key, const std::filesystem::path& path) {
    try {
        if (key.empty() || path.empty()) return 0;
        const std::filesystem::path k = withoutTrailingSlash(key);
        const std::filesystem::path p = withoutTrailingSlash(path);
        if (!k.has_root_directory()) {
            const std::filesystem::path name = k.filename();
            for (const auto& element : p.relative_path())
                if (element == name) return 1;
            return 0;
        }
        std::error_code error;
        if (!std::filesystem::exists(k, error) || error) return 0;
        auto element = p.begin();
        for (const auto& part : k) {
            if (element == p.end() || *element != part) return 0;
            ++element;
        }
        return element == p.end() ? 3 : 2;
    } catch (const std::exception&) {
        return 0;
    }
}

IgnoredPaths::IgnoredPaths() {
    const auto add = [this](const std::filesystem::path& key, bool folderOnly) {
        if (!key.empty()) entries_[withoutTrailingSlash(key)] = folderOnly;
    };
    const std::filesystem::path home = withoutTrailingSlash(homeFolderPath(""));
    // A key read from a variable never widens an entry already there, and never leaves out the
    // whole system or the whole home folder (a folder that holds the home), whatever the variable
    // holds.
    const auto addFromVariable = [&](const std::filesystem::path& key, bool folderOnly) {
        if (key.empty()) return;
        const std::filesystem::path normal = withoutTrailingSlash(key);
        entries_.try_emplace(normal, folderOnly || holdsOrIs(normal, home));
    };
    for (const FixedIgnoredKey& fixed : kFixedIgnoredKeys) add(fixed.key, fixed.folderOnly);
    add(homeFolderPath("Library"), false);
    add(homeFolderPath("Desktop"), true);
    add(home, true);
    add("/", true);
    add(cacheDataPath(""), false);
    add(productFolderPath(""), false);
    // The whole per-user application-data tree: the parent of the folder standing in for APPDATA
    // (~/.local for ~/.local/share); the folder itself where its parent is the home or the root.
    const std::filesystem::path appData = withoutTrailingSlash(appDataFolder());
    const std::filesystem::path appDataTree = appData.parent_path();
    const bool ownParent = !appDataTree.empty() && !holdsOrIs(appDataTree, home);
    addFromVariable(ownParent ? appDataTree : appData, false);
    for (const VariableIgnoredKey& variable : kVariableIgnoredKeys)
        addFromVariable(getEnvPath(variable.variable), variable.folderOnly);
    addFromVariable(joinPath(getEnvPath("SystemDrive"), "/"), true);
    // The kernel's third pseudo file system, beside /proc and /dev.
    add("/sys", false);
}

bool IgnoredPaths::matches(const std::filesystem::path& path) const {
    if (path.empty()) return false;
    bool matched = false;
    for (const auto& [key, folderOnly] : entries_) {
        const int relation = pathRelation(key, path);
        if (relation == 1 || relation == 3 || (relation == 2 && !folderOnly)) matched = true;
    }
    return matched;
}

std::shared_ptr<const IgnoredPaths> ignoredPaths() {
    std::lock_guard lock(ignoredListMutex);
    if (!builtIgnoredList()) builtIgnoredList() = std::make_shared<const IgnoredPaths>();
    return builtIgnoredList();
}

void installIgnoredPathFilter() {
    setIgnoredPathFilter(std::make_shared<const ProcessIgnoredPaths>());
}

void resetIgnoredPathsForTest() {
    std::lock_guard lock(ignoredListMutex);
    builtIgnoredList().reset();
}

}  // namespace nimbora
