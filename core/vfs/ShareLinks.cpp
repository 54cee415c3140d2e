// Share links: what is shared is described by a manifest of its own, built in a temporary tree that
// borrows the folder's entries, uploaded as one block and named on the portal host.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/Analytics.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/NetworkSettings.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr std::uint32_t kShareDirectoryLinks = 3;
constexpr std::uint16_t kShareDirectoryPermissions = 0777;

VFSEntryPtr newShareDirectory(std::string name) {
    auto directory = std::make_shared<VFSEntry>();
    directory->type = kDirectoryEntry;
    directory->nlink = kShareDirectoryLinks;
    directory->permissions = kShareDirectoryPermissions;
    directory->name = std::move(name);
    return directory;
}

// The folder-relative form ("/" for the root itself) of `path` when it is `root` or lies below it,
// compared byte for byte and by whole components; nothing otherwise.
std::optional<std::string> relativeTo(std::string_view root, std::string_view path) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (root.empty() || path.substr(0, root.size()) != root) return std::nullopt;
    if (path.size() == root.size()) return std::string("/");
    const std::string_view rest = path.substr(root.size());
    if (root == "/") return std::string(path);
    if (rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::string VirtualFilesystem::getShareLink(const std::string& path) {
    std::optional<std::string> relative;
    const std::string presentedAt = mountPoint();
    if (!presentedAt.empty()) relative = relativeTo(presentedAt, path);
    if (!relative) {
        const std::string madeFrom = localPath();
        if (!madeFrom.empty()) relative = relativeTo(madeFrom, path);
    }
    if (!relative) return {};
    // The share of the whole folder is named after the mount point.
    if (presentedAt.empty()) setMountPoint(path);

    const std::string token = createShareManifest(*relative);
    if (token.empty()) return {};
    return "https://" + NetworkSettings::fromEnvironment().portalHost + "/send/" + token;
}

std::string VirtualFilesystem::createShareManifest(const std::string& relativePath) {
    std::lock_guard lock(treeLock_);
    const VFSEntryPtr entry = getEntry(relativePath);

    // Private to this call: no other thread ever sees it, and it has no record in the store.
    const auto share = std::make_unique<VirtualFilesystem>();
    std::lock_guard shareLock(share->treeLock_);
    share->header_.ownerUUID = SafeSingleton<ConfigStore>::instance()->getUserUuid();
    share->directories_[VfsKey("/")].emplace(VfsKey(""), newShareDirectory(""));

    const bool wholeFolder = relativePath.empty() || relativePath == "/";
    const auto sharedDirectory =
        wholeFolder ? directories_.end() : directories_.find(VfsKeyProbe(relativePath));
    if (wholeFolder) {
        countUsage("SendThisFolderCount");
        share->directories_ = directories_;
        const std::string name = lastPathComponent(mountPoint());
        share->header_.description = name.empty() ? share->header_.uuid : name;
    } else if (entry && entry->type == kFileEntry) {
        countUsage("SendThisFileCount");
        share->createEntry("/" + entry->name, entry->permissions, entry->copy());
        share->header_.description = entry->name;
    } else if (sharedDirectory != directories_.end()) {
        countUsage("SendThisFolderCount");
        const std::string name = lastPathComponent(relativePath);
        share->header_.description = name;
        // The directory's subtree moves to the share's top level, keys re-rooted at "/<name>".
        for (const auto& [key, names] : directories_) {
            if (const std::optional<std::size_t> offset = key.offsetBelow(sharedDirectory->first)) {
                share->directories_.insert_or_assign(VfsKey("/" + name + key.spelling().substr(*offset)),
                                                     names);
            }
        }
        share->directories_[VfsKey("/")].insert_or_assign(VfsKey(name), newShareDirectory(name));
    } else {
        // A path that names nothing, a link, or a directory without a key: nothing to share.
        return {};
    }

    HEHKeypair keypair;
    if (share->publishManifest(keypair).empty()) return {};
    return hexEncode(keypair.blockId) + "/" + hexEncode(keypair.key);
}

std::string VirtualFilesystem::publishManifest(HEHKeypair& keypair) {
    std::lock_guard lock(treeLock_);
    const BuiltManifest built = buildManifest();
    BlockTransfer transfer;
    if (!transfer.encryptAndUploadNow(reinterpret_cast<const std::uint8_t*>(built.bytes.data()),
                                      built.bytes.size(), keypair)) {
        return {};
    }
    header_.manifestBlockId = hexEncode(keypair.blockId);
    header_.manifestKey = hexEncode(keypair.key);
    return header_.manifestBlockId + ":" + header_.manifestKey;
}

}  // namespace nimbora
