// The kit's inode table: the nodes the kernel (or the direct media) holds
// references to, each filed under its parent and its case-folded name. Paths
// are built on demand from the chain of parents, so a rename moves one node.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

    // "/" for the root, "/a/b" below it; a node that left the tree keeps its
    // last path. Empty for an unknown node.
    std::string pathOf(NodeId node) const;
    // The path of `name` inside `parent`; empty when the parent is unknown.
    std::string childPath(NodeId parent, std::string_view name) const;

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

    // The node filed as `name` in `parent` leaves the tree; returns its spellings.
    Spellings detach(NodeId parent, std::string_view name);

    // The node filed as `name` in `parent` moves to `newName` in `newParent`,
    // replacing any other node filed there. Returns the spellings that no
    // longer name anything: the node's others below its old parent and those
    // of the replaced node.
    std::vector<Spellings> move(NodeId parent, std::string_view name, NodeId newParent,
                                std::string_view newName);

    std::size_t size() const;

  private:
    struct Node {
        NodeId parent = 0;
        std::string name;                  // the spelling first seen, as the path uses it
        std::vector<std::string> aliases;  // other spellings handed to the kernel
        std::string lastPath;              // set when the node leaves the tree
        std::uint64_t lookups = 0;
        std::uint64_t opens = 0;
        std::uint64_t children = 0;  // attached child nodes in the table
        bool attached = true;
    };
    using Key = std::pair<NodeId, std::string>;  // parent, folded name

    std::string pathLocked(NodeId node) const;
    // The node's parent with its name and every alias.
    static Spellings spellingsOfNode(const Node& node);
    Spellings detachLocked(NodeId id, Node& node);
    void dropIfUnusedLocked(NodeId id);

    mutable std::mutex mutex_;
    std::unordered_map<NodeId, Node> nodes_;  // guarded by mutex_
    std::map<Key, NodeId> children_;          // guarded by mutex_
    NodeId nextId_ = kRootNode + 1;           // guarded by mutex_; never reused
};

}  // namespace nimbora::fskit
