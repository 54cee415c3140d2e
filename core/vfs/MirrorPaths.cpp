#include "core/vfs/MirrorPaths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/runtime/Log.h"
#include "core/vfs/EntryName.h"

namespace nimbora {

int openBeneath(int folder, const std::string& name, std::uint64_t flags, std::uint64_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
}

std::filesystem::path descriptorPath(int folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

bool lstatAt(int folder, const std::string& name, struct stat& status) {
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string systemMessage(int error) {
    return std::generic_category().message(error);
}

std::string withoutTrailingSlash(const std::filesystem::path& folder) {
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool componentsBelow(const std::filesystem::path& root, const std::filesystem::path& path,
                     std::vector<std::string>& components, bool logRefusal) {
    const std::string rootText = withoutTrailingSlash(root);
    const std::string& text = path.native();
    if (text.size() <= rootText.size() || text.compare(0, rootText.size(), rootText) != 0 ||
        (rootText != "/" && text[rootText.size()] != '/')) {
        if (logRefusal)
            logWarning(LogCategory::Mirror) << "Mirror of \"" << rootText << "\": \"" << escapedForLog(text)
                                            << "\" lies outside the folder; it is left alone";
        return false;
    }
    components.clear();
    for (std::size_t start = rootText.size();;) {
        const std::size_t slash = text.find('/', start + 1);
        std::string component =
            text.substr(start + 1, slash == std::string::npos ? slash : slash - start - 1);
        if (!component.empty()) components.push_back(std::move(component));
        if (slash == std::string::npos) break;
        start = slash;
    }
    for (const std::string& component : components) {
        if (!isValidEntryName(component)) {
            if (logRefusal)
                logWarning(LogCategory::Mirror)
                    << "Mirror of \"" << rootText << "\": \"" << escapedForLog(text)
                    << "\" holds a name that cannot be an entry's or a local name; it is left alone";
            return false;
        }
    }
    return !components.empty();
}

std::unique_ptr<LocalTarget> LocalTarget::resolve(const std::filesystem::path& root,
                                                  const std::filesystem::path& path, bool createParents) {
    std::vector<std::string> components;
    if (!componentsBelow(root, path, components)) return nullptr;
    const std::string rootText = withoutTrailingSlash(root);
    auto target = std::unique_ptr<LocalTarget>(new LocalTarget());
    target->folder_ = ::open(rootText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target->folder_ < 0) return nullptr;
    for (std::size_t index = 0; index + 1 < components.size(); ++index) {
        int next = openBeneath(target->folder_, components[index], O_PATH | O_DIRECTORY);
        if (next < 0 && errno == ENOENT && createParents) {
            ::mkdirat(target->folder_, components[index].c_str(), 0777);
            next = openBeneath(target->folder_, components[index], O_PATH | O_DIRECTORY);
        }
        if (next < 0) {
            if (errno != ENOENT) {
                logWarning(LogCategory::Mirror)
                    << "Mirror of \"" << rootText << "\": \"" << escapedForLog(path.native())
                    << "\" cannot be reached: " << systemMessage(errno);
            }
            return nullptr;
        }
        ::close(target->folder_);
        target->folder_ = next;
        target->treePath_ += "/" + components[index];
    }
    target->name_ = components.back();
    target->treePath_ += "/" + target->name_;
    return target;
}

LocalTarget::~LocalTarget() {
    if (folder_ >= 0) ::close(folder_);
}

}  // namespace nimbora
