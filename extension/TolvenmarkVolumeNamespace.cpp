// The volume's namespace changes (create, rename, remove; links are refused) and extended
// attributes. The provider changes first; the registry, the metadata store and the block cache
// follow only after its success.
#include "core/ItemPaths.h"
#include "extension/TolvenmarkVolume.h"
#include "extension/VolumeTasks.h"

namespace TolvenmarkExtension {

using CloudCore::CloudItem;
using TolvenmarkFS::FSError;
using TolvenmarkFS::FSItem;

// ---- Registry bookkeeping ----

template <class Map, class Take>
void TolvenmarkVolume::eraseUnder(Map& map, const std::string& under, Take take) {
    // Erasing returns the iterator after the removed entry, so both loops below can go on safely
    // while they delete. When take answers false the entry stays and the walk steps past it.
    auto visit = [&](typename Map::iterator it) { return take(*it) ? map.erase(it) : std::next(it); };
    // The root needs its own branch: adding "/" to it would give the prefix "//", which ordinary
    // paths such as "/a" do not begin with.
    if (under == "/") {
        for (auto it = map.begin(); it != map.end();) it = visit(it);
        return;
    }
    // The path itself is looked up apart from its descendants because the two need not be
    // neighbours in the map. With under "/a", the key "/a-b" sorts between "/a" and "/a/x", since
    // "-" comes before "/".
    if (auto it = map.find(under); it != map.end()) visit(it);
    // The paths below `under` are the keys that begin with it and "/": one range of the ordered map.
    const std::string prefix = under + "/";
    // For the prefix "/a/" the walk starts at the first key not below it, takes "/a/b" and
    // "/a/b/c", and stops at the first key that lacks the prefix. "/ab" is therefore left alone.
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = visit(it);
}

// Removes the entries at and below the path under a single hold of the registry lock. It returns
// the paths of the dropped items so that forgetItems can invalidate the cache after the lock is
// released.
std::vector<std::string> TolvenmarkVolume::dropRegistryEntries(const std::string& under) {
    std::vector<std::string> dropped;
    std::lock_guard lock(registryLock_);
    eraseUnder(itemsByPath_, under, [&](const auto& entry) {
        // The root item stays registered, even when the path is "/" and the whole map is walked.
        if (entry.second == rootItem) return false;
        dropped.push_back(entry.second->path());
        // This runs before eraseUnder erases the entry, so the key is still valid here.
        watchedDirectories_.erase(entry.first);
        return true;
    });
    eraseUnder(reclaimedIdentifiers_, under, [](const auto&) { return true; });
    return dropped;
}

// Called once the provider no longer has the item, or has replaced it. A failure in the store is
// swallowed because the provider's change cannot be taken back here, and the cache must still be
// invalidated.
void TolvenmarkVolume::forgetItems(const std::string& under) {
    localChanges_.noteGone(under);
    auto dropped = dropRegistryEntries(under);
    try {
        metadata->remove(under);
    } catch (...) {
    }
    for (const auto& id : dropped) cache->invalidate(id);
}

// Moves the registry entries at and below the old path to their new keys. It works in two passes,
// first taking the entries out and then putting them back, so that a newly inserted key cannot
// turn up in the range being walked. The returned pairs keep the old paths, which recordMove needs
// for the cache.
std::vector<std::pair<std::string, TolvenmarkVolume::ItemPtr>> TolvenmarkVolume::rekeyRegistryEntries(
    const std::string& from, const std::string& to, const CloudItem& record) {
    std::vector<std::pair<std::string, ItemPtr>> moved;
    std::lock_guard lock(registryLock_);
    eraseUnder(itemsByPath_, from, [&](const auto& entry) {
        if (entry.second == rootItem) return false;
        moved.emplace_back(entry.first, entry.second);
        watchedDirectories_.erase(entry.first);
        return true;
    });
    eraseUnder(reclaimedIdentifiers_, from, [](const auto&) { return true; });
    for (auto& [oldPath, item] : moved) {
        CloudItem newRecord;
        std::string newPath;
        // Only the moved item has a fresh record from the provider. Its descendants reuse their
        // stored records with the id and parent rewritten.
        if (oldPath == from) {
            newPath = to;
            newRecord = record;
        } else {
            // Cutting off the old prefix leaves a tail that begins with "/". Moving "/a" to "/b/c"
            // turns "/a/x/y" into "/b/c" plus "/x/y", which is "/b/c/x/y". If the target is "/",
            // the tail alone is the path, which avoids a double slash.
            newPath = to == "/" ? oldPath.substr(from.size()) : to + oldPath.substr(from.size());
            newRecord = item->storedCloudItem();
            newRecord.id = newPath;
            newRecord.parentID = CloudCore::ItemPaths::parent(newPath);
        }
        item->update(newRecord);
        // The same item object goes back in under its new key, so pointers held elsewhere still
        // refer to the registered item. Assignment replaces an entry that is already at that key.
        itemsByPath_[newPath] = item;
    }
    return moved;
}

// Brings local state in line with a move the provider has made. The old path is handled before the
// new one, because both can be the same path: upserting first would let the removal delete the new
// record.
void TolvenmarkVolume::recordMove(const ItemPtr& item, const std::string& from, const CloudItem& record,
                                  const TolvenmarkItem& into) {
    localChanges_.noteGone(from);
    localChanges_.noteItem(record);
    auto moved = rekeyRegistryEntries(from, record.id, record);
    // Only the moved item gets a new parent identifier here. Its descendants keep the parent
    // objects they had.
    item->setStoredParentIdentifier(into.identifier);
    // Each store step has its own try block, so a failure in one does not skip the next. The
    // attributes move first, while the old path has not yet been removed.
    try {
        metadata->moveXattrs(from, record.id);
    } catch (...) {
    }
    try {
        metadata->remove(from);
    } catch (...) {
    }
    try {
        metadata->upsert(record);
    } catch (...) {
    }
    // The cache is invalidated under the old paths, after rekeyRegistryEntries has released the
    // registry lock.
    for (const auto& [oldPath, _] : moved) cache->invalidate(oldPath);
}

// ---- Create ----

void TolvenmarkVolume::createItemNamed(const FSFileName& name, FSItem::ItemType type, FSItemPtr fsDirectory,
                                       std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest> request,
                                       TolvenmarkFS::FSItemNameReply reply) {
    if (isReadOnly) return reply(nullptr, std::nullopt, FSError::posix(EROFS));
    auto directory = std::dynamic_pointer_cast<TolvenmarkItem>(fsDirectory);
    auto text = name.string();
    // A failed cast, a parent that is not a directory and an empty name all end in ENOENT, before
    // any task is queued.
    if (!directory || !directory->isDirectory() || name.data().empty())
        return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
    // Existing names are bytes, but a new one must be text: every drive kind can hold it.
    if (!text) return reply(nullptr, std::nullopt, FSError::posix(EILSEQ));
    if (type != FSItem::ItemType::file && type != FSItem::ItemType::directory)
        return reply(nullptr, std::nullopt, FSError::posix(ENOTSUP));
    // Stays empty unless the request marks the mode as valid, so the provider can tell "not given"
    // from a mode of zero.
    std::optional<std::uint32_t> mode;
    if (request && request->isValid(FSItem::Attribute::mode)) mode = request->mode();
    // The queued task holds only a weak reference, so waiting work does not keep the volume alive.
    // If the volume is gone when the task runs, the caller still gets a reply, ENOENT.
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, directory, name = *text, type, mode, request, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
        // The parent's path is read when the task runs, not when it is queued.
        auto parent = directory->path();
        CloudItem record;
        try {
            record = type == FSItem::ItemType::directory ? volume->provider->makeDirectory(parent, name, mode)
                                                         : volume->provider->createFile(parent, name, mode);
        } catch (...) {
            // Nothing local has changed at this point, so a provider failure needs no undoing.
            auto error = std::current_exception();
            volume->logFailure("create", name, error);
            return reply(nullptr, std::nullopt, posixError(error));
        }
        volume->localChanges_.noteItem(record);
        try {
            volume->metadata->upsert(record);
        } catch (...) {
        }
        // A new directory gets an empty child list stamped with the current time, so the store
        // holds a listing for it from the start.
        if (record.isDirectory) {
            try {
                volume->metadata->replaceChildren(record.id, {}, CloudCore::now());
            } catch (...) {
            }
        }
        auto item = volume->item(record, *directory);
        // When update returns true for a file, blocks cached under its id are dropped.
        if (item->update(record) && !record.isDirectory) volume->cache->invalidate(record.id);
        // The mode is reported as consumed only after the provider call that received it has
        // succeeded.
        if (mode && request) request->setConsumedAttributes(FSItem::Attribute::mode);
        // The reply carries the name from the provider's record, which may differ from the one
        // asked for.
        reply(item, FSFileName(record.name), std::nullopt);
    });
}

// ---- Links ----

void TolvenmarkVolume::createSymbolicLinkNamed(const FSFileName&, FSItemPtr,
                                               std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest>,
                                               const FSFileName&, TolvenmarkFS::FSItemNameReply reply) {
    // A read-only volume answers EROFS first; otherwise links are refused as unsupported.
    reply(nullptr, std::nullopt, FSError::posix(isReadOnly ? EROFS : ENOTSUP));
}

void TolvenmarkVolume::createLinkToItem(FSItemPtr, const FSFileName&, FSItemPtr, TolvenmarkFS::FSNameReply reply) {
    reply(std::nullopt, FSError::posix(isReadOnly ? EROFS : ENOTSUP));
}

void TolvenmarkVolume::readSymbolicLink(FSItemPtr, TolvenmarkFS::FSNameReply reply) {
    reply(std::nullopt, FSError::posix(ENOTSUP));
}

// ---- Rename ----

void TolvenmarkVolume::renameItem(FSItemPtr fsItem, FSItemPtr, const FSFileName&, const FSFileName& destinationName,
                                  FSItemPtr fsDestination, FSItemPtr fsOver, TolvenmarkFS::FSNameReply reply) {
    if (isReadOnly) return reply(std::nullopt, FSError::posix(EROFS));
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    auto destination = std::dynamic_pointer_cast<TolvenmarkItem>(fsDestination);
    auto text = destinationName.string();
    if (!item || !destination || destinationName.data().empty()) return reply(std::nullopt, FSError::posix(ENOENT));
    if (!text) return reply(std::nullopt, FSError::posix(EILSEQ));
    // May be null, which means that no existing item is to be replaced.
    auto over = std::dynamic_pointer_cast<TolvenmarkItem>(fsOver);
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, item, destination, name = *text, over, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(std::nullopt, FSError::posix(ENOENT));
        auto from = item->path();
        auto toParent = destination->path();
        CloudItem record;
        try {
            // The last argument is true only when the caller passed an item to replace.
            record = volume->provider->move(from, toParent, name, over != nullptr);
        } catch (...) {
            auto error = std::current_exception();
            volume->logFailure("rename", from, error);
            return reply(std::nullopt, posixError(error));
        }
        // The replaced item must be forgotten before recordMove registers the moved one, often at
        // the same path; in the other order forgetItems would drop the entry just added.
        if (over) {
            auto replaced = over->path();
            // The moved item itself may sit under the replaced path only if it is that path.
            if (replaced != from) volume->forgetItems(replaced);
        }
        volume->recordMove(item, from, record, *destination);
        reply(FSFileName(record.name), std::nullopt);
    });
}

// ---- Remove ----

void TolvenmarkVolume::removeItem(FSItemPtr fsItem, const FSFileName&, FSItemPtr, TolvenmarkFS::FSErrorReply reply) {
    if (isReadOnly) return reply(FSError::posix(EROFS));
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item) return reply(FSError::posix(ENOENT));
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::request([weak, item, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(FSError::posix(ENOENT));
        auto path = item->path();
        try {
            // Some providers delete a folder with everything in it: a folder goes only when it is
            // empty. Children the store still shows may be gone on the server; the server's
            // listing decides before the removal is refused.
            if (item->isDirectory()) {
                // If ensureFresh returns true, the stored children are taken as they are. If it
                // returns false and the store shows children, refresh is asked, and an empty
                // result lets the removal go on. An exception from any of these calls ends in the
                // catch block, and the folder is not removed.
                bool listed = volume->ensureFresh(path);
                if (!volume->metadata->children(std::optional<std::string>(path)).empty() &&
                    (listed || !volume->refresh(path).empty()))
                    return reply(FSError::posix(ENOTEMPTY));
            }
            volume->provider->remove(path);
        } catch (...) {
            auto error = std::current_exception();
            volume->logFailure("remove", path, error);
            return reply(posixError(error));
        }
        // Reached only after the provider's removal has succeeded, so a refused or failed one
        // leaves local state in place.
        volume->forgetItems(path);
        reply(std::nullopt);
    });
}

// ---- Extended attributes ----

void TolvenmarkVolume::getXattrNamed(const FSFileName& name, FSItemPtr fsItem, TolvenmarkFS::FSDataReply reply) {
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    auto text = name.string();
    if (!item || !text) return reply(std::nullopt, FSError::posix(ENODATA));
    // Attributes live only in the metadata store, so the task captures the store and the path and
    // does not need the volume or the provider.
    VolumeTasks::requests().submit([store = metadata, path = item->path(), name = *text, reply = std::move(reply)] {
        std::optional<CloudCore::Bytes> value;
        try {
            value = store->xattr(path, name);
        } catch (...) {
            return reply(std::nullopt, FSError::posix(EIO));
        }
        // An absent attribute is ENODATA, while a store that throws is EIO.
        if (!value) return reply(std::nullopt, FSError::posix(ENODATA));
        reply(std::move(value), std::nullopt);
    });
}

void TolvenmarkVolume::setXattrNamed(const FSFileName& name, std::optional<CloudCore::Bytes> value, FSItemPtr fsItem,
                                     TolvenmarkFS::FSSetXattrPolicy policy, TolvenmarkFS::FSErrorReply reply) {
    if (isReadOnly) return reply(FSError::posix(EROFS));
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    auto text = name.string();
    if (!item || !text) return reply(FSError::posix(ENODATA));
    // A value of exactly 1048576 bytes is accepted, and one byte more is refused.
    if (value && value->size() > 1048576) return reply(FSError::posix(E2BIG));
    VolumeTasks::requests().submit([store = metadata, path = item->path(), name = *text, value = std::move(value),
                                    policy, reply = std::move(reply)] {
        try {
            // Deletion comes first and ignores the value. Removing an attribute that does not
            // exist gives ENODATA.
            if (policy == TolvenmarkFS::FSSetXattrPolicyDelete) {
                if (!store->removeXattr(path, name)) return reply(FSError::posix(ENODATA));
                return reply(std::nullopt);
            }
            // Only these two policies depend on whether the attribute exists; any other goes
            // straight to the write.
            if (policy == TolvenmarkFS::FSSetXattrPolicyMustCreate || policy == TolvenmarkFS::FSSetXattrPolicyMustReplace) {
                bool exists = store->xattr(path, name).has_value();
                if (policy == TolvenmarkFS::FSSetXattrPolicyMustCreate && exists) return reply(FSError::posix(EEXIST));
                if (policy == TolvenmarkFS::FSSetXattrPolicyMustReplace && !exists)
                    return reply(FSError::posix(ENODATA));
            }
            // A missing value is stored as zero bytes, so the attribute then exists but is empty.
            store->setXattr(path, name, value.value_or(CloudCore::Bytes{}));
        } catch (...) {
            return reply(FSError::posix(EIO));
        }
        reply(std::nullopt);
    });
}

void TolvenmarkVolume::listXattrsOfItem(FSItemPtr fsItem, TolvenmarkFS::FSXattrNamesReply reply) {
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    // An unknown item yields an empty list without an error, unlike getXattrNamed, which answers
    // ENODATA.
    if (!item) return reply(std::vector<FSFileName>{}, std::nullopt);
    VolumeTasks::requests().submit([store = metadata, path = item->path(), reply = std::move(reply)] {
        std::vector<std::string> names;
        try {
            names = store->xattrNames(path);
        } catch (...) {
            return reply(std::nullopt, FSError::posix(EIO));
        }
        std::vector<FSFileName> out;
        out.reserve(names.size());
        for (auto& n : names) out.emplace_back(std::move(n));
        reply(std::move(out), std::nullopt);
    });
}

}  // namespace TolvenmarkExtension
