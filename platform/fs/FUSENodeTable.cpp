/*
 * Maps kernel node ids to items with a lookup count, and maps (parent, name) pairs back to node
 * ids, all under one mutex. Lookups raise the count and record the name; forgetting lowers it, and
 * at zero the node and its name go and the item is handed to the caller. A node's named flag must
 * agree with names_, so both change together. The Unlocked helpers expect the mutex to be held
 * already, as it is not recursive.
 */
#include "platform/fs/FUSENodeTable.h"

namespace TolvenmarkFS {

void FUSENodeTable::setRoot(std::shared_ptr<FSItem> root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
}

std::shared_ptr<FSItem> FUSENodeTable::item(NodeID node) const {
    std::lock_guard lock(mutex_);
    // The root lives in root_ and is never put in nodes_, so lookupCount gives 0 for it.
    if (node == rootNodeID) return root_;
    auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : it->second.item;
}

void FUSENodeTable::addLookup(std::shared_ptr<FSItem> item, NodeID parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    addLookupUnlocked(std::move(item), parent, name);
}

void FUSENodeTable::addLookups(const std::vector<Entry>& entries, NodeID parent) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries) addLookupUnlocked(entry.item, parent, entry.name);
}

void FUSENodeTable::addLookupUnlocked(std::shared_ptr<FSItem> item, NodeID parent, const std::string& name) {
    NodeID node = nodeID(item->itemIdentifier());
    if (node == rootNodeID) return;  // the root is never forgotten
    Node& entry = nodes_[node];
    entry.item = std::move(item);
    entry.lookups++;
    nameUnlocked(node, entry, parent, name);
}

void FUSENodeTable::nameUnlocked(NodeID node, Node& entry, NodeID parent, const std::string& name) {
    const bool same = entry.parent == parent && entry.name == name;
    // A node given again under the name that still leads to it (every entry of a directory page
    // listed again) changes nothing.
    if (same && entry.named) return;
    // The old name must be released before parent and name are overwritten, because unnameUnlocked
    // builds its key from them.
    if (!same) {
        unnameUnlocked(entry);
        entry.parent = parent;
        entry.name = name;
    }
    // Parent 0 marks a node without an entry; entry() gives nothing for it.
    if (parent == 0) return;
    // The node given last under a name is the one the kernel's entry leads to.
    auto [it, inserted] = names_.try_emplace(Name{parent, name}, node);
    if (!inserted && it->second != node) {
        // If node 5 held a name now given to node 7, node 5 loses its flag. Forgetting node 5
        // later then leaves node 7's name in place.
        if (auto previous = nodes_.find(it->second); previous != nodes_.end()) previous->second.named = false;
        it->second = node;
    }
    entry.named = true;
}

void FUSENodeTable::unnameUnlocked(Node& entry) {
    if (!entry.named) return;
    names_.erase(Name{entry.parent, entry.name});
    entry.named = false;
}

std::shared_ptr<FSItem> FUSENodeTable::removeLookup(NodeID node) { return forget(node, 1); }

std::shared_ptr<FSItem> FUSENodeTable::forget(NodeID node, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (node == rootNodeID) return nullptr;
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return nullptr;
    // With 3 lookups, forgetting 1 leaves 2. A count equal to or above what is left removes the
    // node, so the subtraction cannot wrap.
    if (it->second.lookups > count) {
        it->second.lookups -= count;
        return nullptr;
    }
    // Moving the item out lets the caller drop the last reference after the lock is released.
    auto item = std::move(it->second.item);
    unnameUnlocked(it->second);
    nodes_.erase(it);
    return item;
}

void FUSENodeTable::moveEntry(NodeID node, NodeID newParent, const std::string& newName) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    nameUnlocked(node, it->second, newParent, newName);
}

std::shared_ptr<FSItem> FUSENodeTable::child(NodeID parent, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto named = names_.find(Name{parent, name});
    if (named == names_.end()) return nullptr;
    auto it = nodes_.find(named->second);
    if (it == nodes_.end() || it->second.parent != parent || it->second.name != name) return nullptr;
    return it->second.item;
}

void FUSENodeTable::removeName(NodeID parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto named = names_.find(Name{parent, name});
    if (named == names_.end()) return;
    // The node keeps its old parent and name, so entry() still gives them while child() no longer
    // finds it.
    if (auto it = nodes_.find(named->second); it != nodes_.end()) it->second.named = false;
    names_.erase(named);
}

std::optional<std::pair<FUSENodeTable::NodeID, std::string>> FUSENodeTable::entry(NodeID node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.parent == 0) return std::nullopt;
    return std::make_pair(it->second.parent, it->second.name);
}

std::uint64_t FUSENodeTable::lookupCount(NodeID node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    return it == nodes_.end() ? 0 : it->second.lookups;
}

std::size_t FUSENodeTable::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

}  // namespace TolvenmarkFS
