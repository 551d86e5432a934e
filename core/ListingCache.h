#pragma once
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CloudItem.h"

namespace CloudCore {

// Copies of recently read directory listings, so that a folder listed again is served from memory.
// Each copy is exactly what the metadata store's children query gave for its parent; the store drops
// or updates a copy with every change that touches that parent, so a copy is never older than the
// rows it stands for.
//
// Bounded by entries and by bytes (counted as the records' sizes plus their texts); the folder used
// least recently goes first. A listing larger than a quarter of either bound is not kept.
//
// Not thread-safe: its owner serialises every call (the metadata store calls it under its mutex).
class ListingCache {
public:
    static constexpr std::size_t defaultEntryLimit = 50'000;
    static constexpr std::size_t defaultByteLimit = 16u << 20;

    explicit ListingCache(std::size_t entryLimit = defaultEntryLimit, std::size_t byteLimit = defaultByteLimit);

    // The kept listing of the parent (absent parent: the items without one), marked as used.
    const std::vector<CloudItem>* find(const std::optional<std::string>& parentID);
    void keep(const std::optional<std::string>& parentID, std::vector<CloudItem> children);

    // After a row of `item` was written: a kept entry of the same id, parent and name is updated in
    // place (its position in the name order holds); otherwise the copies of its parent, and of the
    // parent a kept entry of that id had, are dropped.
    void upserted(const CloudItem& item);
    // Before the rows of an item and of everything below it go: drops the copy holding it and
    // every copy whose parent may lie below it (all of them when it is not known to be a file).
    void removing(const std::string& id);
    // A parent's listing was replaced by these children: keeps them as its copy, in the store's
    // order, and drops the copies that held any of them under another parent.
    void replacing(const std::optional<std::string>& parentID, const std::vector<CloudItem>& children);
    // Drops the copy of the parent and every copy holding one of the children under another parent.
    void dropOthersHolding(const std::optional<std::string>& parentID, const std::vector<CloudItem>& children);
    // The same as replacing, for children already in the store's order (see inStoreOrder).
    void replacingInStoreOrder(const std::optional<std::string>& parentID, std::vector<CloudItem> sorted);
    // The children as the store's children query orders them (by name, ASCII letters folded; equal
    // names in the order given), or nothing when they are not exactly one row per id under this parent.
    static std::optional<std::vector<CloudItem>> inStoreOrder(const std::optional<std::string>& parentID,
                                                               const std::vector<CloudItem>& children);
    void clear();

    std::size_t entryCount() const { return entries_; }
    std::size_t byteCount() const { return bytes_; }
    std::size_t folderCount() const { return copies_.size(); }

    // The key of a parent: its id, or the empty text for an absent parent (no item has the id "").
    static const std::string& keyOf(const std::optional<std::string>& parentID);

private:
    static std::size_t bytesOf(const std::vector<CloudItem>& children);

    struct Copy {
        std::vector<CloudItem> children;
        std::size_t bytes = 0;
        std::list<std::string>::iterator use;  // its place in useOrder_
    };
    // Where a kept entry lives: its parent's key and its position there.
    struct Place {
        std::string parent;
        std::size_t position = 0;
    };

    void drop(const std::string& key);
    void trim();

    const std::size_t entryLimit_;
    const std::size_t byteLimit_;
    std::unordered_map<std::string, Copy> copies_;
    std::unordered_map<std::string, Place> places_;  // by item id, for every kept entry
    std::list<std::string> useOrder_;                 // most recently used first
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace CloudCore
