/*
 * Holds folder listings under their parent's key and ties each one to an id index, a list of keys
 * by recent use and running totals. keep enters a listing in all of these and drop takes it out of
 * all of them, so most changes are handled by dropping whole copies, which a later keep can fill
 * again. Only upserted edits a copy in place. An id is indexed under one parent at a time.
 */
#include "core/ListingCache.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace CloudCore {

namespace {

// Works on unsigned values so that bytes from 0x80 up sort after ASCII even where char is signed;
// 'A' (65) becomes 97, and non-letters stay as they are.
unsigned char foldASCII(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

ListingCache::ListingCache(std::size_t entryLimit, std::size_t byteLimit)
    : entryLimit_(entryLimit), byteLimit_(byteLimit) {}

const std::string& ListingCache::keyOf(const std::optional<std::string>& parentID) {
    static const std::string none;
    return parentID ? *parentID : none;
}

std::size_t ListingCache::bytesOf(const std::vector<CloudItem>& children) {
    std::size_t bytes = sizeof(std::vector<CloudItem>);
    for (const auto& child : children) {
        bytes += sizeof(CloudItem) + child.id.size() + child.name.size();
        if (child.parentID) bytes += child.parentID->size();
        if (child.hash) bytes += child.hash->size();
        // Each entry also has its place in the id index.
        bytes += sizeof(Place) + child.id.size() + 48;
    }
    return bytes;
}

const std::vector<CloudItem>* ListingCache::find(const std::optional<std::string>& parentID) {
    auto it = copies_.find(keyOf(parentID));
    if (it == copies_.end()) return nullptr;
    // splice moves the list node without copying it, so the iterator stored in the copy stays
    // valid.
    useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
    return &it->second.children;
}

void ListingCache::keep(const std::optional<std::string>& parentID, std::vector<CloudItem> children) {
    const std::string& key = keyOf(parentID);
    // Dropped before the size check, so a listing too large to keep doesn't leave the parent's old
    // copy behind.
    drop(key);
    const std::size_t bytes = bytesOf(children);
    // With the default limits, up to 12,500 entries and 4 MiB are accepted. trim therefore stops
    // before it reaches the copy just added at the front.
    if (children.size() > entryLimit_ / 4 || bytes > byteLimit_ / 4) return;
    // An id kept under another parent (a damaged table can list one id twice) is not indexed twice.
    for (const auto& child : children) {
        auto place = places_.find(child.id);
        if (place != places_.end() && place->second.parent != key) drop(std::string(place->second.parent));
    }
    for (std::size_t i = 0; i < children.size(); ++i) places_[children[i].id] = Place{key, i};
    useOrder_.push_front(key);
    // Counted before the move below empties the vector.
    entries_ += children.size();
    bytes_ += bytes;
    copies_.emplace(key, Copy{std::move(children), bytes, useOrder_.begin()});
    trim();
}

void ListingCache::upserted(const CloudItem& item) {
    const std::string& parent = keyOf(item.parentID);
    if (auto place = places_.find(item.id); place != places_.end()) {
        if (place->second.parent == parent) {
            auto& copy = copies_.at(parent);
            CloudItem& kept = copy.children.at(place->second.position);
            if (kept.name == item.name) {
                // Subtracting the old record and adding the new one cancels the fixed vector size
                // in bytesOf; a hash going from absent to 40 characters raises both totals by 40.
                copy.bytes -= bytesOf({kept});
                bytes_ -= bytesOf({kept});
                kept = item;
                copy.bytes += bytesOf({kept});
                bytes_ += bytesOf({kept});
                // The record may have grown past the byte limit, and this very copy may be the one
                // dropped, so kept must not be used afterwards.
                trim();
                return;
            }
        } else {
            drop(std::string(place->second.parent));
        }
    }
    // A new, renamed or moved item changes which rows the parent lists or their order.
    drop(parent);
}

void ListingCache::removing(const std::string& id) {
    std::optional<bool> directory;
    if (auto place = places_.find(id); place != places_.end()) {
        // Read before drop destroys the record.
        directory = copies_.at(place->second.parent).children.at(place->second.position).isDirectory;
        drop(std::string(place->second.parent));
    }
    // An empty optional also differs from false, so an id not in the index is treated like a
    // directory.
    if (directory != false) {
        // Ids need not be paths: what lies below the item can't be told from its id.
        clear();
    }
}

void ListingCache::replacing(const std::optional<std::string>& parentID, const std::vector<CloudItem>& children) {
    auto sorted = inStoreOrder(parentID, children);
    // This drops the parent's own copy too, so when sorted is empty no outdated listing remains.
    dropOthersHolding(parentID, children);
    // The stored children are now exactly these: kept in the store's order.
    if (sorted) keep(parentID, std::move(*sorted));
}

void ListingCache::replacingInStoreOrder(const std::optional<std::string>& parentID, std::vector<CloudItem> sorted) {
    dropOthersHolding(parentID, sorted);
    keep(parentID, std::move(sorted));
}

void ListingCache::dropOthersHolding(const std::optional<std::string>& parentID,
                                     const std::vector<CloudItem>& children) {
    const std::string key = keyOf(parentID);
    for (const auto& child : children) {
        auto place = places_.find(child.id);
        if (place != places_.end() && place->second.parent != key) drop(std::string(place->second.parent));
    }
    drop(key);
}

std::optional<std::vector<CloudItem>> ListingCache::inStoreOrder(const std::optional<std::string>& parentID,
                                                                 const std::vector<CloudItem>& children) {
    // One row per id, each under this parent; names compared with ASCII letters folded (SQLite's
    // NOCASE). The records are copied once, in their final order.
    std::unordered_set<std::string_view> ids;
    ids.reserve(children.size());
    for (const auto& child : children)
        if (child.parentID != parentID || !ids.insert(child.id).second) return std::nullopt;
    std::vector<std::size_t> order(children.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not records: names "b", "A", "a" give the order 1, 2, 0, since "A" and "a"
    // compare equal and stay as given.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::string& x = children[a].name;
        const std::string& y = children[b].name;
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                            [](char p, char q) { return foldASCII(p) < foldASCII(q); });
    });
    std::vector<CloudItem> sorted;
    sorted.reserve(children.size());
    for (std::size_t i : order) sorted.push_back(children[i]);
    return sorted;
}

void ListingCache::clear() {
    copies_.clear();
    places_.clear();
    useOrder_.clear();
    entries_ = 0;
    bytes_ = 0;
}

// The key must not refer to a string inside the index or the use list, because those entries are
// erased here; callers pass a copy of such strings.
void ListingCache::drop(const std::string& key) {
    auto it = copies_.find(key);
    if (it == copies_.end()) return;
    for (const auto& child : it->second.children) {
        auto place = places_.find(child.id);
        if (place != places_.end() && place->second.parent == key) places_.erase(place);
    }
    entries_ -= it->second.children.size();
    bytes_ -= it->second.bytes;
    // The list node goes first, as its iterator is stored in the copy erased next.
    useOrder_.erase(it->second.use);
    copies_.erase(it);
}

void ListingCache::trim() {
    while (!useOrder_.empty() && (entries_ > entryLimit_ || bytes_ > byteLimit_)) drop(std::string(useOrder_.back()));
}

}  // namespace CloudCore
