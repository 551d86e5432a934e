#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs/FSItem.h"

namespace TolvenmarkFS {

// The kernel's view of the volume's items: node id -> item, with the kernel's lookup count and
// the name under which the item was last given to the kernel. Kept apart from the volume's own
// registry, since the kernel keeps using a node after its path went away.
//
// Node 1 is the root item (identifier 2); every other node id is the item identifier.
class FUSENodeTable {
public:
    using NodeID = std::uint64_t;
    static constexpr NodeID rootNodeID = 1;

    static NodeID nodeID(FSItem::Identifier identifier) {
        return identifier == FSItem::rootDirectoryIdentifier ? rootNodeID : identifier;
    }
    static FSItem::Identifier identifier(NodeID node) {
        return node == rootNodeID ? FSItem::rootDirectoryIdentifier : node;
    }

    void setRoot(std::shared_ptr<FSItem> root);
    std::shared_ptr<FSItem> item(NodeID node) const;

    // Counts one lookup of the item (called before the entry reply is sent); a node id held by
    // another item object takes the newer one. Records the entry's parent and name.
    void addLookup(std::shared_ptr<FSItem> item, NodeID parent, const std::string& name);
    // An entry given to the kernel under a parent.
    struct Entry {
        std::shared_ptr<FSItem> item;
        std::string name;
    };
    // addLookup for each entry of one directory page, under one hold of the table's lock.
    void addLookups(const std::vector<Entry>& entries, NodeID parent);
    // Takes back a lookup counted for an entry reply that could not be delivered. Gives the item
    // when its count reached zero (to reclaim).
    std::shared_ptr<FSItem> removeLookup(NodeID node);
    // The kernel forgets count lookups. Gives the item when the node is gone (to reclaim).
    std::shared_ptr<FSItem> forget(NodeID node, std::uint64_t count);
    // A rename moved the node's entry.
    void moveEntry(NodeID node, NodeID newParent, const std::string& newName);
    // The entry (parent node, name) last given for the node, if the kernel holds the node.
    std::optional<std::pair<NodeID, std::string>> entry(NodeID node) const;
    // The item last given to the kernel under this parent and name, while that is still the
    // node's entry; null when no node was given under it (or it was given again elsewhere since).
    std::shared_ptr<FSItem> child(NodeID parent, const std::string& name) const;
    // The name went away under the parent (a removal through the kernel succeeded): it no longer
    // leads to its node, which the kernel may keep using (an open file) until it forgets it.
    void removeName(NodeID parent, const std::string& name);

    std::uint64_t lookupCount(NodeID node) const;
    std::size_t size() const;

private:
    struct Node {
        std::shared_ptr<FSItem> item;
        std::uint64_t lookups = 0;
        NodeID parent = 0;
        std::string name;
        bool named = false;  // (parent, name) leads to this node in names_
    };
    struct Name {
        NodeID parent = 0;
        std::string name;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct NameHash {
        std::size_t operator()(const Name& key) const noexcept {
            return std::hash<std::string>{}(key.name) ^ (std::hash<NodeID>{}(key.parent) * 0x9E3779B97F4A7C15ull);
        }
    };
    void addLookupUnlocked(std::shared_ptr<FSItem> item, NodeID parent, const std::string& name);
    // Gives the node this entry, the name it had before no longer leading to it.
    void nameUnlocked(NodeID node, Node& entry, NodeID parent, const std::string& name);
    void unnameUnlocked(Node& entry);

    mutable std::mutex mutex_;
    std::shared_ptr<FSItem> root_;
    std::unordered_map<NodeID, Node> nodes_;
    std::unordered_map<Name, NodeID, NameHash> names_;  // (parent, name) -> the node whose entry it is
};

}  // namespace TolvenmarkFS
