/*
 * Splits a local path into checked names below a mirrored folder, then opens the levels one after
 * another down to the parent of the last name. The split is pure text work and touches no disk, so
 * `resolve` has refused bad paths before it opens or creates anything. Its result pairs the
 * parent's descriptor with the last name, which is itself neither opened nor looked up.
 */
#include "core/vfs/MirrorPaths.h"

#include <cerrno>
#include <utility>

#include "core/runtime/Log.h"
#include "core/vfs/EntryName.h"
#include "platform/files/SystemError.h"

namespace nimbora {

std::string withoutTrailingSlash(const std::filesystem::path& folder) {
    std::string text = folder.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool componentsBelow(const std::filesystem::path& root, const std::filesystem::path& path,
                     std::vector<std::string>& components, bool logRefusal) {
    const std::string rootText = withoutTrailingSlash(root);
    const std::string& text = path.native();
    // The length test comes first so that the index after the root is valid. A bare prefix is not
    // enough: with root "/m/ab", "/m/abc/d" starts alike, but "c" follows instead of "/".
    if (text.size() <= rootText.size() || text.compare(0, rootText.size(), rootText) != 0 ||
        (rootText != "/" && text[rootText.size()] != '/')) {
        if (logRefusal)
            logWarning(LogCategory::Mirror) << "Mirror of \"" << rootText << "\": \"" << escapedForLog(text)
                                            << "\" lies outside the folder; it is left alone";
        return false;
    }
    components.clear();
    // With root "/m", "/m/a//b/" gives "a" and "b": the empty pieces between and after slashes are
    // dropped.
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
    // "/m//" below "/m" has no name left and is refused without a log line.
    return !components.empty();
}

std::unique_ptr<LocalTarget> LocalTarget::resolve(const std::filesystem::path& root,
                                                  const std::filesystem::path& path, bool createParents) {
    std::vector<std::string> components;
    if (!componentsBelow(root, path, components)) return nullptr;
    const std::string rootText = withoutTrailingSlash(root);
    auto target = std::unique_ptr<LocalTarget>(new LocalTarget());
    target->folder_.reset(openPath(rootText, OpenFor::kReachingBelow));
    if (target->folder_.get() < 0) return nullptr;
    for (std::size_t index = 0; index + 1 < components.size(); ++index) {
        int next = openBeneath(target->folder(), components[index], OpenFor::kReachingBelow);
        // The result of makeFolderAt is not used: the second open decides, so a folder another
        // process made in between serves as well.
        if (next < 0 && errno == ENOENT && createParents) {
            makeFolderAt(target->folder(), components[index]);
            next = openBeneath(target->folder(), components[index], OpenFor::kReachingBelow);
        }
        if (next < 0) {
            if (errno != ENOENT) {
                logWarning(LogCategory::Mirror)
                    << "Mirror of \"" << rootText << "\": \"" << escapedForLog(path.native())
                    << "\" cannot be reached: " << systemErrorText(errno);
            }
            return nullptr;
        }
        target->folder_.reset(next);
        target->treePath_ += "/" + components[index];
    }
    // For names a, b, c the descriptor is now that of b, and the tree path becomes "/a/b/c".
    target->name_ = components.back();
    target->treePath_ += "/" + target->name_;
    return target;
}

}  // namespace nimbora
