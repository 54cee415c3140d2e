/*
 * Keeps the tree of nodes in two maps that must agree: nodes_ by id, and children_ by parent and
 * folded name, which files the attached nodes below the root. remember adds nodes and counts
 * references, detach and move refile them, and forget and closed give references and opens back. A
 * node stays while it has lookups, opens or attached children; dropIfUnusedLocked removes it after
 * that. The public methods take mutex_, which is not recursive, so the Locked helpers they share
 * expect it to be held.
 */
#include "platform/fskit/InodeTable.h"

#include <algorithm>

#include "platform/fskit/KitText.h"

namespace nimbora::fskit {

namespace {

// Spellings kept per node beyond the first; more are rare and expire with the
// kernel's entry time-out.
constexpr std::size_t kMaxAliases = 8;

}  // namespace

InodeTable::InodeTable() {
    Node root;
    root.lookups = 1;  // the kernel's reference to the root is never dropped
    nodes_.emplace(kRootNode, std::move(root));
}

// Walks up to the root collecting names, then joins them in reverse: for /a/b it collects b, then
// a. One unknown or detached node on the way makes the whole path empty, so the children of a
// detached folder have no path either. The pointers to the names stay valid because mutex_ is held
// throughout.
std::string InodeTable::pathLocked(NodeId node) const {
    if (node == kRootNode) return "/";
    std::vector<const std::string*> names;
    for (NodeId id = node; id != kRootNode;) {
        const auto it = nodes_.find(id);
        if (it == nodes_.end()) return {};
        if (!it->second.attached) return {};
        names.push_back(&it->second.name);
        id = it->second.parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += '/';
        path += **it;
    }
    return path;
}

std::string InodeTable::pathOf(NodeId node) const {
    std::lock_guard lock(mutex_);
    return pathLocked(node);
}

std::string InodeTable::childPath(NodeId parent, std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::string path = pathLocked(parent);
    if (path.empty()) return path;
    // The root's path already ends in a slash: "/" and a give "/a", while "/a" and b need one
    // between them.
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

bool InodeTable::isDetached(NodeId node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it != nodes_.end() && !it->second.attached;
}

std::optional<FileInfo> InodeTable::detachedInfo(NodeId node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.attached) return std::nullopt;
    return it->second.kept;
}

// `change` runs with mutex_ held, so it must not call back into the table.
bool InodeTable::changeDetached(NodeId node, const std::function<void(FileInfo&)>& change) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.attached || !it->second.kept) return false;
    change(*it->second.kept);
    return true;
}

void InodeTable::setInode(NodeId node, std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    if (const auto it = nodes_.find(node); it != nodes_.end()) it->second.inode = inode;
}

std::uint64_t InodeTable::inodeOf(NodeId node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? 0 : it->second.inode;
}

NodeId InodeTable::remember(NodeId parent, std::string_view name) {
    std::lock_guard lock(mutex_);
    Key key{parent, foldCase(name)};
    if (const auto it = children_.find(key); it != children_.end()) {
        Node& node = nodes_.at(it->second);
        ++node.lookups;
        // The reference above counts whether or not the spelling is kept. Spellings are compared
        // exactly here, unlike the folded key, and each is stored once.
        if (node.name != name && node.aliases.size() < kMaxAliases &&
            std::find(node.aliases.begin(), node.aliases.end(), name) == node.aliases.end()) {
            node.aliases.emplace_back(name);
        }
        return it->second;
    }
    const NodeId id = nextId_++;
    Node node;
    node.parent = parent;
    node.name = std::string(name);
    node.lookups = 1;
    nodes_.emplace(id, std::move(node));
    children_.emplace(std::move(key), id);
    // This count keeps the parent in the table as long as the child is filed below it; the later
    // nodes_.at(parent) lookups rely on that.
    if (const auto it = nodes_.find(parent); it != nodes_.end()) ++it->second.children;
    return id;
}

std::optional<NodeId> InodeTable::find(NodeId parent, std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = children_.find(Key{parent, foldCase(name)});
    if (it == children_.end()) return std::nullopt;
    return it->second;
}

std::optional<NodeId> InodeTable::parentOf(NodeId node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || node == kRootNode || !it->second.attached) return std::nullopt;
    return it->second.parent;
}

Spellings InodeTable::spellingsOf(NodeId node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || node == kRootNode || !it->second.attached) return {};
    return spellingsOfNode(it->second);
}

Spellings InodeTable::spellingsOfNode(const Node& node) {
    Spellings spellings{node.parent, {node.name}};
    spellings.names.insert(spellings.names.end(), node.aliases.begin(), node.aliases.end());
    return spellings;
}

// A node is within itself, known or not, since the comparison comes before the lookup. A detached
// node on the way up ends the walk, so what lies below it is not within the root.
bool InodeTable::isWithin(NodeId node, NodeId ancestor) const {
    std::lock_guard lock(mutex_);
    for (NodeId id = node;;) {
        if (id == ancestor) return true;
        if (id == kRootNode) return false;
        const auto it = nodes_.find(id);
        if (it == nodes_.end() || !it->second.attached) return false;
        id = it->second.parent;
    }
}

void InodeTable::forget(NodeId node, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end() || node == kRootNode) return;
    // Clamped because lookups is unsigned: giving back 5 of 2 references leaves 0 instead of
    // wrapping round.
    it->second.lookups -= std::min(count, it->second.lookups);
    dropIfUnusedLocked(node);
}

void InodeTable::opened(NodeId node) {
    std::lock_guard lock(mutex_);
    if (const auto it = nodes_.find(node); it != nodes_.end()) ++it->second.opens;
}

void InodeTable::closed(NodeId node) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    if (it->second.opens > 0) --it->second.opens;
    dropIfUnusedLocked(node);
}

// Climbs from `id`, removing each node that nothing holds, and stops at the first one still in use
// or at the root. If b is all that holds a in /a/b, forgetting b removes both. References to the
// node or its ancestors may dangle afterwards.
void InodeTable::dropIfUnusedLocked(NodeId id) {
    while (id != kRootNode) {
        const auto it = nodes_.find(id);
        if (it == nodes_.end()) return;
        Node& node = it->second;
        if (node.lookups > 0 || node.opens > 0 || node.children > 0) return;
        const NodeId parent = node.parent;
        const bool wasAttached = node.attached;
        if (wasAttached) children_.erase(Key{parent, foldCase(node.name)});
        nodes_.erase(it);
        // A detached node left its parent's count when it was detached; counting down again would
        // take away another child's place.
        if (!wasAttached) return;
        // The parent may have been waiting only for this child.
        Node& parentNode = nodes_.at(parent);
        --parentNode.children;
        id = parent;
    }
}

// The spellings are copied first, because the aliases are cleared below and the node itself may
// go. It leaves children_ and its parent's count here, whether or not lookups or opens still keep
// it in nodes_.
Spellings InodeTable::detachLocked(NodeId id, Node& node, const FileInfo* last) {
    Spellings spellings = spellingsOfNode(node);
    if (last != nullptr) node.kept = *last;
    children_.erase(Key{node.parent, foldCase(node.name)});
    node.attached = false;
    node.aliases.clear();
    Node& parentNode = nodes_.at(node.parent);
    --parentNode.children;
    const NodeId parent = node.parent;
    dropIfUnusedLocked(id);      // `node` may be gone after this
    dropIfUnusedLocked(parent);  // and so may the parent
    return spellings;
}

Spellings InodeTable::detach(NodeId parent, std::string_view name, const FileInfo* last) {
    std::lock_guard lock(mutex_);
    const auto it = children_.find(Key{parent, foldCase(name)});
    // An unknown name comes back as it was given, so the caller still has a spelling to
    // invalidate.
    if (it == children_.end()) return Spellings{parent, {std::string(name)}};
    const NodeId id = it->second;
    return detachLocked(id, nodes_.at(id), last);
}

std::vector<Spellings> InodeTable::move(NodeId parent, std::string_view name, NodeId newParent,
                                        std::string_view newName, const FileInfo* replaced) {
    std::lock_guard lock(mutex_);
    std::vector<Spellings> stale;
    const auto source = children_.find(Key{parent, foldCase(name)});
    const auto destination = nodes_.find(newParent);
    if (source == children_.end() || destination == nodes_.end()) return stale;
    const NodeId id = source->second;
    // Counted first, so that detaching a replaced node cannot drop the new parent.
    ++destination->second.children;
    Key newKey{newParent, foldCase(newName)};
    // A rename that changes only the case folds to the same key and finds the node itself, which
    // must not be detached as its own replacement.
    if (const auto target = children_.find(newKey); target != children_.end() && target->second != id) {
        const NodeId other = target->second;
        stale.push_back(detachLocked(other, nodes_.at(other), replaced));
    }
    Node& node = nodes_.at(id);
    stale.push_back(spellingsOfNode(node));
    // The old key goes before the new one is written. In a case-only rename they are equal, and
    // the other order would leave the node unfiled; its parent's count goes up and down by one
    // there.
    children_.erase(Key{node.parent, foldCase(node.name)});
    --nodes_.at(node.parent).children;
    const NodeId oldParent = node.parent;
    node.parent = newParent;
    node.name = std::string(newName);
    node.aliases.clear();
    children_.insert_or_assign(std::move(newKey), id);
    // The moved node may have been all that held its old parent.
    dropIfUnusedLocked(oldParent);
    return stale;
}

std::size_t InodeTable::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

}  // namespace nimbora::fskit
