#include "core/vfs/SendLinks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/OpenFilesystem.h"
#include "core/vfs/CloudifyJobHook.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

ConfigStore& linkStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The comparable form of `path` ending with one "/", so that prefixes compare whole components.
std::string folderPrefix(std::string_view path) {
    std::string prefix = pathAsGenericText(path);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return prefix;
}

// An absolute path without "." or ".." components: such components are matched as text by the
// trees, where they name nothing, and are never handed to the cloudify job.
bool isPlainAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// The whole folder of `record`, opened from its manifest into a temporary tree.
std::string linkOfFolderRecord(const FilesystemInfo& record) {
    const auto tree = std::make_shared<VirtualFilesystem>();
    if (!tree->openFolderManifest(record)) return {};
    // A record without a mount point is named after its description.
    const std::string root = record.mountPoint.empty() ? "/" + record.description : record.mountPoint;
    tree->setMountPoint(root);
    return tree->getShareLink(root);
}

// `target` lies outside every open folder: it is made a share folder first.
std::string linkOfCloudifiedPath(const std::string& target) {
    const std::optional<CloudifyJobResult> result = runInstalledCloudifyJob(target, false, kShareFolderType);
    if (!result) {
        logWarning(LogCategory::Cloudify)
            << "No send link for a path outside the cloud folders: no cloudify job is set up";
        return {};
    }
    if (result->errorCode != 0 || !result->tree) return {};
    const std::shared_ptr<VirtualFilesystem>& tree = result->tree;
    tree->setLocalPath(target);
    // Made only to serve the link: not one of the account's folders.
    tree->forgetFolder();
    return tree->getShareLink(target);
}

}  // namespace

std::string pathAsGenericText(std::string_view text) {
    return toNarrowString(toWidePath(text));
}

std::string getSendThisLink(const std::string& target) {
    if (target.empty()) return {};
    FilesystemInfo record;
    if (linkStore().getFilesystem(target, record)) return linkOfFolderRecord(record);
    if (!isPlainAbsolutePath(target)) return {};

    // Only the collection runs under the store's lock; the links are built after it.
    const std::string targetPrefix = folderPrefix(target);
    const std::vector<std::shared_ptr<OpenFilesystem>> holders =
        linkStore().findVirtualFilesystems([&](const OpenFilesystem& tree) {
            const std::string mountPoint = tree.mountPoint();
            return !mountPoint.empty() && targetPrefix.starts_with(folderPrefix(mountPoint));
        });
    for (const std::shared_ptr<OpenFilesystem>& holder : holders) {
        const auto tree = std::dynamic_pointer_cast<VirtualFilesystem>(holder);
        if (!tree) continue;
        std::string link = tree->getShareLink(target);
        if (!link.empty()) return link;
    }
    if (!holders.empty()) return {};
    return linkOfCloudifiedPath(target);
}

void installSendLinks() {
    linkStore().setSendLinkBuilder(getSendThisLink);
}

}  // namespace nimbora
