#include "platform/fs/FUSENodeTable.h"

namespace TolvenmarkFS {

void FUSENodeTable::setRoot(std::shared_ptr<FSItem> root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
}

std::shared_ptr<FSItem> FUSENodeTable::item(NodeID node) const {
    std::lock_guard lock(mutex_);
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
    entry.parent = parent;
    entry.name = name;
}

std::shared_ptr<FSItem> FUSENodeTable::removeLookup(NodeID node) { return forget(node, 1); }

std::shared_ptr<FSItem> FUSENodeTable::forget(NodeID node, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (node == rootNodeID) return nullptr;
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return nullptr;
    if (it->second.lookups > count) {
        it->second.lookups -= count;
        return nullptr;
    }
    auto item = std::move(it->second.item);
    nodes_.erase(it);
    return item;
}

void FUSENodeTable::moveEntry(NodeID node, NodeID newParent, const std::string& newName) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    it->second.parent = newParent;
    it->second.name = newName;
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
