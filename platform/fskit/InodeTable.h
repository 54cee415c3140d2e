// The kit's inode table: the nodes the kernel (or the direct media) holds
// references to, each filed under its parent and its case-folded name. Paths
// are built on demand from the chain of parents, so a rename moves one node.
//
// A node that leaves the tree (an unlink, another file renamed over it, a
// removal noticed from elsewhere) while still referenced or open is detached:
// it has no path any more, since its last one names another file or nothing,
// and it keeps what the kit knew of its file until the node goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fskit/FileInfo.h"

namespace nimbora::fskit {

using NodeId = std::uint64_t;
inline constexpr NodeId kRootNode = 1;  // FUSE's root node id

// Names a node was handed to the kernel under, below one parent: the kernel
// caches each spelling as its own entry, so each must be invalidated when the
// node leaves that parent.
struct Spellings {
    NodeId parent = 0;
    std::vector<std::string> names;
};

class InodeTable {
  public:
    InodeTable();

    InodeTable(const InodeTable&) = delete;
    InodeTable& operator=(const InodeTable&) = delete;

    // "/" for the root, "/a/b" below it. Empty for an unknown or detached node.
    std::string pathOf(NodeId node) const;
    // The path of `name` inside `parent`; empty when the parent is unknown or detached.
    std::string childPath(NodeId parent, std::string_view name) const;
    bool isDetached(NodeId node) const;
    // What the kit kept of a detached node's file; nullopt for any other node
    // and for a node detached without a record (a removal noticed from elsewhere).
    std::optional<FileInfo> detachedInfo(NodeId node) const;
    // Applies `change` to the record of a detached node; false when there is none.
    bool changeDetached(NodeId node, const std::function<void(FileInfo&)>& change);

    // The inode number last reported for the node (0 before the first report).
    void setInode(NodeId node, std::uint64_t inode);
    std::uint64_t inodeOf(NodeId node) const;

    // Records one reference to the node filed as `name` in `parent`, adding it
    // when there is none; a known node found under another spelling keeps
    // that spelling too. `parent` must be known.
    NodeId remember(NodeId parent, std::string_view name);
    std::optional<NodeId> find(NodeId parent, std::string_view name) const;
    std::optional<NodeId> parentOf(NodeId node) const;
    // Every spelling under which the node is filed in its parent (none for an unknown node).
    Spellings spellingsOf(NodeId node) const;
    // True when `node` is `ancestor` or lies below it.
    bool isWithin(NodeId node, NodeId ancestor) const;

    // Drops references; a node without references, opens or children goes.
    void forget(NodeId node, std::uint64_t count);
    void opened(NodeId node);
    void closed(NodeId node);

    // The node filed as `name` in `parent` leaves the tree, keeping `last`
    // (when given) as the record of its file. Returns its spellings.
    Spellings detach(NodeId parent, std::string_view name, const FileInfo* last = nullptr);

    // The node filed as `name` in `parent` moves to `newName` in `newParent`,
    // replacing any other node filed there, which is detached with `replaced`
    // (when given) as its record. Returns the spellings that no longer name
    // anything: the node's others below its old parent and those of the replaced node.
    std::vector<Spellings> move(NodeId parent, std::string_view name, NodeId newParent,
                                std::string_view newName, const FileInfo* replaced = nullptr);

    std::size_t size() const;

  private:
    struct Node {
        NodeId parent = 0;
        std::string name;                  // the spelling first seen, as the path uses it
        std::vector<std::string> aliases;  // other spellings handed to the kernel
        std::optional<FileInfo> kept;      // a detached node's file, as the kit knows it
        std::uint64_t inode = 0;           // the inode number last reported
        std::uint64_t lookups = 0;
        std::uint64_t opens = 0;
        std::uint64_t children = 0;  // attached child nodes in the table
        bool attached = true;
    };
    using Key = std::pair<NodeId, std::string>;  // parent, folded name

    std::string pathLocked(NodeId node) const;
    // The node's parent with its name and every alias.
    static Spellings spellingsOfNode(const Node& node);
    Spellings detachLocked(NodeId id, Node& node, const FileInfo* last);
    void dropIfUnusedLocked(NodeId id);

    mutable std::mutex mutex_;
    std::unordered_map<NodeId, Node> nodes_;  // guarded by mutex_
    std::map<Key, NodeId> children_;          // guarded by mutex_
    NodeId nextId_ = kRootNode + 1;           // guarded by mutex_; never reused
};

}  // namespace nimbora::fskit
