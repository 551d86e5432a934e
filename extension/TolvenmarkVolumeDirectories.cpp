// The volume's directory work: freshness of cached listings, refresh and reconciliation, lookup,
// enumeration and setting attributes.
#include <climits>
#include <unordered_set>

#include "extension/TolvenmarkVolume.h"
#include "extension/VolumeTasks.h"

namespace TolvenmarkExtension {

using CloudCore::CloudItem;
using CloudCore::Date;
using TolvenmarkFS::FSError;
using TolvenmarkFS::FSItem;

namespace {

// Fractions are kept, so 2.5 s is more than a limit of 2. The result is negative when `then` lies
// ahead of the clock.
double ageInSeconds(Date now, Date then) { return std::chrono::duration<double>(now - then).count(); }

// A name that can be handed to the kernel as one directory entry.
bool isServableName(const std::string& name) {
    // The length is in bytes, not characters: 255 pass and 256 don't, so 128 two-byte characters
    // are too long. A slash or a zero byte inside the name would split or cut it as a path
    // component.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= 255;
}

}  // namespace

// ---- Freshness ----

void TolvenmarkVolume::watch(const std::string& directory) {
    // Watching a folder again just moves its time forward. The clock is read before the registry
    // lock is taken, which keeps the two locks apart.
    auto now = currentTime();
    std::lock_guard lock(registryLock_);
    watchedDirectories_[directory] = now;
}

// True means that this call made a new listing, which lookupChild relies on to take a miss as
// final. At an age of 20 s the stored listing is served as it is, at 45 s it is served while a
// background refresh starts, and at 700 s it is listed again first. A failure reaches the caller
// when there is no stored listing to fall back on.
bool TolvenmarkVolume::ensureFresh(const std::string& directory) {
    auto synced = metadata->syncedAt(directory);
    // A folder being listed in the background is waited for rather than listed twice.
    if (!synced && joinPrefetch(directory)) synced = metadata->syncedAt(directory);
    // Also reached when the joined prefetch failed and left no listing time; listing here then
    // gives the caller the actual error.
    if (!synced) {
        refresh(directory);
        return true;
    }
    if (ageInSeconds(currentTime(), *synced) > staleAge) {
        try {
            refresh(directory);
            return true;
        } catch (...) {
            logger.error("refresh failed, serving cached path=" + directory +
                         " error=" + fullDescription(std::current_exception()));
            // False although a refresh was tried: the listing is still the old one, so lookupChild
            // must not treat a miss in it as final.
            return false;
        }
    }
    refreshInBackground(directory, *synced);
    return false;
}

void TolvenmarkVolume::refreshInBackground(const std::string& directory, Date syncedAt) {
    // An age of exactly 30 s doesn't start a refresh yet, nor does a negative one.
    if (!(ageInSeconds(currentTime(), syncedAt) > backgroundAge)) return;
    {
        std::lock_guard lock(registryLock_);
        // The set admits one background refresh per folder: while the path is in it, further
        // requests return here. prefetchSubfolders also checks it, to avoid queueing a folder that
        // is already being listed.
        if (!refreshesInFlight_.insert(directory).second) return;
    }
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, directory] {
        auto volume = weak.lock();
        if (!volume) return;
        // The error is swallowed so that the erase below still runs. A path left in the set would
        // block later background refreshes of that folder.
        try {
            volume->refresh(directory);
        } catch (...) {
        }
        std::lock_guard lock(volume->registryLock_);
        volume->refreshesInFlight_.erase(directory);
    });
}

// Works in two stages on the prefetch pool: one job looks for the folders without a listing, then
// each of those gets a job and an entry in prefetches_. The entry is how joinPrefetch finds the
// job, to wait for it or to take it over.
void TolvenmarkVolume::prefetchSubfolders(const std::vector<CloudItem>& children) {
    if (!provider->listsCheaply()) return;
    std::vector<std::string> folders;
    for (const auto& child : children) {
        if (!child.isDirectory || !isServableName(child.name)) continue;
        folders.push_back(child.id);
        // The limit counts the folders picked from the listing, before it is known which of them
        // were listed already. If the first 128 all have a listing, nothing is queued.
        if (folders.size() >= prefetchLimit) break;
    }
    if (folders.empty()) return;
    // Which of them were never listed is asked off the caller's thread; each of those is then
    // queued on its own, so that a few are listed at once.
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::prefetches().submit([weak, folders = std::move(folders)] {
        for (const auto& folder : folders) {
            // Locked anew for each folder, so that a long run doesn't keep a volume alive that is
            // otherwise finished.
            auto volume = weak.lock();
            if (!volume) return;
            try {
                if (volume->metadata->syncedAt(folder)) continue;
            } catch (...) {
                continue;
            }
            // The promise is fulfilled by the folder's job. The shared future in the entry lets
            // several requests wait for the same listing.
            auto promise = std::make_shared<std::promise<void>>();
            auto entry = std::make_shared<Prefetch>();
            entry->done = promise->get_future().share();
            {
                std::lock_guard lock(volume->registryLock_);
                // The refresh check comes first, so a folder skipped for it leaves no entry
                // behind. An entry that is already there stays in place, and its own job does the
                // work.
                if (volume->refreshesInFlight_.count(folder) || !volume->prefetches_.emplace(folder, entry).second)
                    continue;
            }
            VolumeTasks::prefetches().submit([weak, folder, entry, promise] {
                if (auto volume = weak.lock()) {
                    bool mine;
                    {
                        std::lock_guard lock(volume->registryLock_);
                        auto it = volume->prefetches_.find(folder);
                        // Comparing the pointer matters: joinPrefetch may have taken the entry
                        // away while this job was queued, and a later prefetch may have put
                        // another under the same path. `started` is set under the lock that
                        // joinPrefetch checks it with, so a request either takes the folder over
                        // or waits, never both.
                        mine = it != volume->prefetches_.end() && it->second == entry;
                        if (mine) entry->started = true;
                    }
                    if (mine) {
                        try {
                            // Asked again, since the folder may have been listed between queueing
                            // and now.
                            if (!volume->metadata->syncedAt(folder)) volume->refresh(folder);
                        } catch (...) {
                            // The folder's own request lists it again and answers the error.
                        }
                        // The entry goes before the promise is fulfilled, so a request that
                        // arrives from here on looks at the store instead of finding a finished
                        // job.
                        std::lock_guard lock(volume->registryLock_);
                        volume->prefetches_.erase(folder);
                    }
                }
                // Reached on each way through the job: listed, failed, taken over or volume gone.
                // Waiters then look in the store for themselves, as the promise carries no result.
                promise->set_value();
            });
        }
    });
}

bool TolvenmarkVolume::joinPrefetch(const std::string& directory) {
    std::shared_future<void> done;
    {
        std::lock_guard lock(registryLock_);
        auto it = prefetches_.find(directory);
        if (it == prefetches_.end()) return false;
        if (!it->second->started) {
            // Still queued: the caller lists it now, and the queued job finds it taken.
            prefetches_.erase(it);
            return false;
        }
        // The future is copied out because the job erases the entry before it signals.
        done = it->second->done;
    }
    // The wait must be outside the registry lock: the job needs that lock to remove its entry
    // before it fulfils the promise, so waiting inside would block both.
    done.wait();
    return true;
}

// Fetches the folder's listing, merges it with changes made through the mount, stores it and then
// brings the registry and the caches in line. The ticket is taken before the provider is asked, so
// that a change made while the listing is on its way is noticed. Errors of the provider are
// reported and thrown on.
std::vector<CloudItem> TolvenmarkVolume::refresh(const std::string& directory) {
    std::vector<CloudItem> listing;
    auto ticket = localChanges_.begin(directory);
    try {
        listing = provider->list(directory);
    } catch (...) {
        localChanges_.cancel(ticket);
        reportFailure(std::current_exception());
        throw;
    }
    reportStatus(CloudCore::MountStatus::State::connected);
    {
        // Changes made through the mount since the listing was requested win over it; none is
        // recorded until it is stored. A folder removed or moved away meanwhile keeps nothing.
        auto application = localChanges_.finish(ticket, std::move(listing));
        // The empty result stands for "nothing stored", not for an empty folder: the listing time
        // and the children in the store are left as they were.
        if (!application.applies()) return {};
        listing = application.takeListing();
        // What the store held before, to tell a change on the server; a folder never listed has none.
        auto synced = metadata->syncedAt(directory);
        std::optional<std::vector<CloudItem>> previous;
        // Read before replaceChildren overwrites it; afterwards the old children can't be compared
        // any more.
        if (synced) previous = metadata->children(directory);
        metadata->replaceChildren(directory, listing, CloudCore::now());
        // Counted once the store has the new listing. Enumerations read this count before the
        // listing time, so one that overlaps the replacement keeps the lower number: it read 4,
        // the count is now 5, and its copy is no longer continued. Counting first would let an old
        // listing pass under the new number.
        listingsReplaced_.fetch_add(1);
        applyRemoteChanges(directory, listing, previous);
    }
    // Runs after a successful listing, when the provider has been in contact with the server. A
    // failure to pin doesn't take back the listing, which is stored by now.
    if (hostKeyPinner) {
        try {
            hostKeyPinner();
        } catch (...) {
        }
    }
    return listing;
}

// Compares the registered items with the new listing in two passes: the first updates those
// listed, the second collects those that vanished. What they find drives the cache invalidation.
// `previous` serves just the log line, which should also tell of changes to children that were
// never registered.
void TolvenmarkVolume::applyRemoteChanges(const std::string& directory, const std::vector<CloudItem>& listing,
                                          const std::optional<std::vector<CloudItem>>& previous) {
    std::unordered_set<std::string> listed;
    listed.reserve(listing.size());
    for (const auto& item : listing) listed.insert(item.id);

    std::vector<ItemPtr> changed;
    std::vector<ItemPtr> removed;
    {
        std::lock_guard lock(registryLock_);
        for (const auto& record : listing) {
            auto it = itemsByPath_.find(record.id);
            // Children without a registered item need no work here, as a lookup or enumeration
            // registers them from the store. The root item is never changed or removed through a
            // listing.
            if (it == itemsByPath_.end() || it->second == rootItem) continue;
            const auto& item = it->second;
            if (item->isDirectory() != record.isDirectory) {
                // A file replaced by a directory (or the reverse) is a new item: the kernel must not
                // see the old node change its type.
                removed.push_back(item);
                // The old item keeps its old record. The second pass can't collect it again,
                // because its id is in the listing.
                continue;
            }
            // A directory takes the new record too, but has no content blocks to drop and so isn't
            // collected.
            if (item->update(record) && !record.isDirectory) changed.push_back(item);
        }
        // Children's paths lie directly under the directory's: only the range of keys that begin
        // with it and "/" is visited, and a cheap test of the key comes first, so a refresh doesn't
        // lock and copy every item the volume knows.
        const std::string childPrefix = directory == "/" ? std::string("/") : directory + "/";
        // For "/a" the prefix is "/a/", so the range holds "/a/b" and "/a/b/c" but neither
        // "/a.txt" nor "/ab". It ends at the first key that doesn't begin with the prefix.
        for (auto entry = itemsByPath_.lower_bound(childPrefix);
             entry != itemsByPath_.end() && entry->first.compare(0, childPrefix.size(), childPrefix) == 0; ++entry) {
            const auto& [k, item] = *entry;
            // Skips deeper descendants, such as "/a/b/c" below "/a", which this listing says
            // nothing about, and a key equal to the prefix, as "/" is when the root is listed.
            if (k.size() <= childPrefix.size() || k.find('/', childPrefix.size()) != std::string::npos) continue;
            auto record = item->storedCloudItem();
            if (!record.parentID) continue;
            // An item whose record names another parent isn't this listing's to remove, whatever
            // its key looks like.
            if (*record.parentID != directory) continue;
            if (listed.count(k) == 0) removed.push_back(item);
        }
        // Erased after the walk, since erasing the current entry would invalidate the iterator.
        // The pointer check spares an entry that another item now holds under the same path.
        for (const auto& item : removed) {
            auto path = item->path();
            auto it = itemsByPath_.find(path);
            if (it != itemsByPath_.end() && it->second == item) itemsByPath_.erase(it);
            watchedDirectories_.erase(path);
        }
    }
    // The cache calls come after the registry lock is released, as the lock order demands.
    for (const auto& item : changed) cache->invalidate(item->path());
    for (const auto& item : removed) cache->invalidate(item->path());

    bool remoteChange = !changed.empty() || !removed.empty();
    // Nothing registered has changed, so the stored children are compared. A first listing has no
    // `previous` and counts as no change.
    if (!remoteChange && previous) {
        if (previous->size() != listing.size()) {
            remoteChange = true;
        } else {
            // The sizes are equal here, so a child that went must be matched by one that came: {a,
            // b} against {a, c} shows up as c missing from the map. The map points into
            // `previous`, which outlives it.
            std::unordered_map<std::string, const CloudItem*> before;
            for (const auto& item : *previous) before.emplace(item.id, &item);
            for (const auto& item : listing) {
                auto it = before.find(item.id);
                if (it == before.end() || it->second->size != item.size || it->second->mtime != item.mtime ||
                    it->second->isDirectory != item.isDirectory) {
                    remoteChange = true;
                    break;
                }
            }
        }
    }
    if (remoteChange)
        logger.info("remote change path=" + directory + " changed=" + std::to_string(changed.size()) +
                    " removed=" + std::to_string(removed.size()));
    // Comes last because it moves both vectors away; the log line above still needs their sizes.
    if (!changed.empty() || !removed.empty()) invalidateKernelCache(std::move(changed), std::move(removed));
}

// Asks in order of cost: the stored listing, then the provider for the one name, then a whole new
// listing. The answer is empty when the name doesn't exist; a failure to find out is thrown.
std::optional<CloudItem> TolvenmarkVolume::lookupChild(const std::string& name, const std::string& directory) {
    bool listed = ensureFresh(directory);
    auto found = metadata->item(std::optional<std::string>(directory), name);
    // A miss is final when ensureFresh has just listed the folder, as another listing would be no
    // newer.
    if (found || listed) return found;
    // A miss in a listing only seconds old asks the provider for that one name instead of listing
    // the whole directory again: creating many files in one directory would otherwise list it once
    // per new name.
    auto synced = metadata->syncedAt(directory);
    if (synced) {
        double age = ageInSeconds(currentTime(), *synced);
        // With a listing 1.5 s old the one name is asked for; at 5 s the folder is listed again. A
        // negative age, from a clock set back, tells nothing about freshness and also leads to a
        // new listing.
        if (age >= 0 && age <= missGraceAge) {
            // The root already ends in a slash; joining it like other folders would give "//name".
            std::string id = directory == "/" ? "/" + name : directory + "/" + name;
            CloudItem record;
            try {
                record = provider->stat(id);
            } catch (...) {
                auto error = std::current_exception();
                // A missing name is an ordinary answer here, for instance before a file is
                // created, so it doesn't count as a failure of the drive.
                if (posixError(error).code == ENOENT) return std::nullopt;
                reportFailure(error);
                throw;
            }
            // A server that matches names loosely, say without regard to case, may answer with
            // another entry. Names are compared as bytes, so such an answer is a miss.
            if (record.name != name || !record.parentID || *record.parentID != directory) return std::nullopt;
            try {
                // Storing the record lets the next lookup find it without the server. If that
                // fails, the record in hand is still a valid answer.
                metadata->upsert(record);
            } catch (...) {
            }
            return record;
        }
    }
    refresh(directory);
    return metadata->item(std::optional<std::string>(directory), name);
}

// Unlike continuedEnumeration, this checks neither age nor replaced listings: enumeratePage calls
// it once the verifier has proved to be the current one. The returned pointer keeps the list alive
// after the snapshot itself is dropped.
std::shared_ptr<const std::vector<CloudItem>> TolvenmarkVolume::enumerationSnapshot(const std::string& directory,
                                                                                  std::uint64_t verifier) {
    std::lock_guard lock(enumerationLock_);
    for (const auto& snapshot : enumerations_)
        if (snapshot.directory == directory && snapshot.verifier == verifier) return snapshot.children;
    return nullptr;
}

void TolvenmarkVolume::keepEnumerationSnapshot(const std::string& directory, std::uint64_t verifier,
                                               std::shared_ptr<const std::vector<CloudItem>> children,
                                               std::optional<Date> syncedAt, std::uint64_t listingsReplaced) {
    std::lock_guard lock(enumerationLock_);
    // A folder has one snapshot at a time. Its old one goes before the count is checked, so
    // restarting an enumeration doesn't push out another folder; a seventeenth folder pushes out
    // the oldest.
    std::erase_if(enumerations_, [&](const EnumerationSnapshot& s) { return s.directory == directory; });
    if (enumerations_.size() >= enumerationSnapshots) enumerations_.pop_front();
    enumerations_.push_back({directory, verifier, std::move(children), syncedAt, listingsReplaced});
}

std::shared_ptr<const std::vector<CloudItem>> TolvenmarkVolume::continuedEnumeration(const ItemPtr& directory,
                                                                                   const std::string& path,
                                                                                   std::uint64_t verifier,
                                                                                   Date& syncedAt) {
    std::shared_ptr<const std::vector<CloudItem>> children;
    {
        std::lock_guard lock(enumerationLock_);
        for (const auto& snapshot : enumerations_) {
            if (snapshot.directory != path || snapshot.verifier != verifier) continue;
            // The count covers all folders, so a refresh of any one ends this shortcut. The caller
            // then asks the store, and the page may still come from the snapshot if the verifier
            // is unchanged.
            if (!snapshot.syncedAt || snapshot.listingsReplaced != listingsReplaced_.load()) return nullptr;
            children = snapshot.children;
            syncedAt = *snapshot.syncedAt;
            break;
        }
    }
    // `children` is tested first because the caller's `syncedAt` is set only when a snapshot was
    // found. Both this and the registry check below run after the enumeration lock is released.
    if (!children || ageInSeconds(currentTime(), syncedAt) > staleAge) return nullptr;
    // The same object must be registered, not just some item at that path: a folder removed and
    // created again is another item.
    if (registeredItem(path) != directory) return nullptr;
    return children;
}

std::uint64_t TolvenmarkVolume::verifierAt(const std::optional<Date>& synced) {
    if (!synced) return TolvenmarkFS::FSDirectoryVerifierInitial;
    auto us = synced->time_since_epoch().count();
    // Microseconds to milliseconds, rounded down on both sides of zero: 1234567 gives 1234, and -1
    // gives -1 where plain division would give 0.
    auto ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
    // Keeps a listed folder apart from one never listed, whose verifier is 0. Times at or before
    // 1970 all become 1.
    if (ms < 1) ms = 1;
    return static_cast<std::uint64_t>(ms);
}

std::uint64_t TolvenmarkVolume::directoryVerifier(const std::string& directory) {
    return verifierAt(metadata->syncedAt(directory));
}

// ---- Lookup ----

void TolvenmarkVolume::lookupItemNamed(const FSFileName& name, FSItemPtr fsDirectory,
                                       TolvenmarkFS::FSItemNameReply reply) {
    auto directory = std::dynamic_pointer_cast<TolvenmarkItem>(fsDirectory);
    // Names are bytes: a name the server holds that is not valid text is still found.
    if (!directory || !directory->isDirectory() || name.data().empty())
        return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, directory, name = name.data(), reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
        auto path = directory->path();
        // Noted before the lookup, so the folder counts as watched even when the lookup fails or
        // finds nothing.
        volume->watch(path);
        std::optional<CloudItem> child;
        try {
            child = volume->lookupChild(name, path);
        } catch (...) {
            auto error = std::current_exception();
            volume->logger.error("lookup failed name=" + name + " error=" + fullDescription(error));
            return reply(nullptr, std::nullopt, posixError(error));
        }
        // The same name test as in enumeration, so a name that listings leave out can't be reached
        // by a lookup either.
        if (!child || !isServableName(child->name)) return reply(nullptr, std::nullopt, FSError::posix(ENOENT));
        auto item = volume->item(*child, *directory);
        // An item registered earlier may hold an older record. If the new one differs, the blocks
        // cached for the file may be of the old content.
        if (item->update(*child) && !child->isDirectory) volume->cache->invalidate(child->id);
        reply(item, FSFileName(child->name), std::nullopt);
    });
}

// ---- Enumeration ----

void TolvenmarkVolume::enumerateDirectory(FSItemPtr fsDirectory, TolvenmarkFS::FSDirectoryCookie cookie,
                                          TolvenmarkFS::FSDirectoryVerifier verifier,
                                          std::shared_ptr<const TolvenmarkFS::FSItemGetAttributesRequest> wanted,
                                          std::shared_ptr<TolvenmarkFS::FSDirectoryEntryPacker> packer,
                                          TolvenmarkFS::FSEnumerateReply reply) {
    auto directory = std::dynamic_pointer_cast<TolvenmarkItem>(fsDirectory);
    if (!directory || !directory->isDirectory())
        return reply(TolvenmarkFS::FSDirectoryVerifierInitial, FSError::posix(ENOENT));
    const bool withAttributes = wanted != nullptr;
    {
        auto path = directory->path();
        // A later page of a listing whose copy is kept, with no listing replaced since and the
        // folder still where it was, is the page the store would give: it is cut from the copy
        // here, with no query at all.
        if (cookie != TolvenmarkFS::FSDirectoryCookieInitial) {
            Date synced;
            if (auto kept = continuedEnumeration(directory, path, verifier, synced)) {
                watch(path);
                // The verifier is passed both as the current one and as the request's, since
                // continuedEnumeration has matched it already. The 0 for the replaced listings has
                // no effect, because no new snapshot is made when a list is handed in.
                enumeratePage(directory, path, verifier, synced, 0, cookie, verifier, withAttributes, *packer, reply,
                              std::move(kept));
                refreshInBackground(path, synced);
                return;
            }
        }
        // A stored listing young enough to be served needs no server (ensureFresh at most starts a
        // background refresh): the page is cut here, with the one listing-time query deciding both
        // its freshness and its verifier. Handing it to a worker would cost more than the page
        // itself. The background refresh, if one is due, starts once the page is cut, so the page is
        // the listing its verifier names.
        auto replaced = listingsReplaced_.load();
        // Read after the count above, never before it: a listing replaced in between then leaves
        // the count too low, and the snapshot is given up rather than continued with outdated
        // children.
        std::optional<Date> synced;
        try {
            synced = metadata->syncedAt(path);
        } catch (...) {
            // Asked again on a worker, whose answer is the error.
        }
        // A folder never listed, one whose time couldn't be read and one older than 600 s go on to
        // the worker, since those may need the server.
        if (synced && !(ageInSeconds(currentTime(), *synced) > staleAge)) {
            watch(path);
            enumeratePage(directory, path, verifierAt(synced), synced, replaced, cookie, verifier, withAttributes,
                          *packer, reply);
            refreshInBackground(path, *synced);
            return;
        }
    }
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, directory, cookie, verifier, withAttributes, packer,
                                    reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(TolvenmarkFS::FSDirectoryVerifierInitial, FSError::posix(ENOENT));
        auto path = directory->path();
        volume->watch(path);
        std::optional<Date> synced;
        std::uint64_t replaced;
        try {
            volume->ensureFresh(path);
            // Read after ensureFresh, so that a refresh made there is included; otherwise the new
            // snapshot would look outdated at once. It still comes before the listing time, for
            // the reason given for the calling thread's page.
            replaced = volume->listingsReplaced_.load();
            synced = volume->metadata->syncedAt(path);
        } catch (...) {
            auto error = std::current_exception();
            volume->logger.error("enumerate failed path=" + path + " error=" + fullDescription(error));
            return reply(TolvenmarkFS::FSDirectoryVerifierInitial, posixError(error));
        }
        volume->enumeratePage(directory, path, verifierAt(synced), synced, replaced, cookie, verifier,
                              withAttributes, *packer, reply);
    });
}

// A cookie is the position in the list of the next entry to hand out, so a page begins at `cookie`
// and goes on until the packer is full or the list ends. This holds between pages because a
// continued page must carry the current verifier.
void TolvenmarkVolume::enumeratePage(const ItemPtr& directory, const std::string& path, std::uint64_t current,
                                     std::optional<Date> synced, std::uint64_t listingsReplaced,
                                     TolvenmarkFS::FSDirectoryCookie cookie, TolvenmarkFS::FSDirectoryVerifier verifier,
                                     bool withAttributes, TolvenmarkFS::FSDirectoryEntryPacker& packer,
                                     const TolvenmarkFS::FSEnumerateReply& reply,
                                     std::shared_ptr<const std::vector<CloudItem>> listed) {
    if (CloudCore::Log::debugEnabled())
        logger.debug("enumerate path=" + path + " cookie=" + std::to_string(cookie) +
                     " verifier=" + std::to_string(verifier));
    const bool continuing = cookie != TolvenmarkFS::FSDirectoryCookieInitial;
    // Positions of another listing mean nothing in this one, so the page is refused and the reply
    // carries the current verifier. A first page starts at the beginning and isn't checked.
    if (continuing && verifier != current)
        return reply(current, FSError::fileSystem(FSError::invalidDirectoryCookie));
    try {
        if (!listed && continuing) listed = enumerationSnapshot(path, current);
        // A first page reads the store afresh even when a snapshot is kept, so it includes what
        // was recorded since. A later page gets here when its snapshot has been pushed out.
        if (!listed) {
            listed = std::make_shared<const std::vector<CloudItem>>(metadata->children(std::optional<std::string>(path)));
            keepEnumerationSnapshot(path, current, listed, synced, listingsReplaced);
        }
    } catch (...) {
        auto error = std::current_exception();
        logger.error("enumerate failed path=" + path + " error=" + fullDescription(error));
        return reply(TolvenmarkFS::FSDirectoryVerifierInitial, posixError(error));
    }
    const auto& children = *listed;
    // The entries' items are found a few at a time, each batch under one hold of the registry lock;
    // a page takes a few dozen entries.
    constexpr std::uint64_t batch = 32;
    const std::function<bool(const CloudItem&)> servable = [](const CloudItem& child) {
        return isServableName(child.name);
    };
    std::vector<ItemPtr> found;
    bool full = false;
    // If a page ended with position 39, its last cookie was 40, and this one takes 40 to 71, then
    // 72 to 103. A cookie at or past the end gives an empty page without error.
    for (std::uint64_t first = cookie; first < children.size() && !full; first += batch) {
        auto end = std::min<std::uint64_t>(children.size(), first + batch);
        items(children, first, end, *directory, servable, found);
        for (std::uint64_t position = first; position < end; ++position) {
            const auto& item = found[position - first];
            // The name can't be served. The entry is left out but keeps its position, so the
            // cookies of the entries after it don't shift.
            if (!item) continue;
            const auto& child = children[position];
            auto type = item->isDirectory() ? FSItem::ItemType::directory : FSItem::ItemType::file;
            bool packed;
            if (withAttributes) {
                // The item itself is handed to the packer together with its attributes; a listing
                // of names alone passes neither.
                auto attributes = this->attributes(*item);
                packed = packer.packEntry(FSFileName(child.name), type, item->identifier, position + 1, &attributes,
                                          item);
            } else {
                packed = packer.packEntry(FSFileName(child.name), type, item->identifier, position + 1, nullptr,
                                          nullptr);
            }
            // The refused entry isn't lost: the one before it carried this position as its cookie,
            // so the next page begins here.
            if (!packed) {
                full = true;
                break;
            }
        }
    }
    reply(current, std::nullopt);
    // Done after the reply, so the page doesn't wait for it, and for the first page alone, so the
    // same children aren't queued again with each later page.
    if (!continuing) prefetchSubfolders(children);
}

// ---- Set attributes ----

void TolvenmarkVolume::setAttributes(std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest> request,
                                     FSItemPtr fsItem, TolvenmarkFS::FSAttributesReply reply) {
    using A = FSItem::Attribute;
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item) return reply(std::nullopt, FSError::posix(ENOENT));
    if (isReadOnly) return reply(std::nullopt, FSError::posix(EROFS));
    std::optional<std::int64_t> size;
    std::optional<std::uint32_t> mode;
    std::optional<Date> modified;
    if (request->isValid(A::size)) {
        // The request's size is unsigned and the provider's signed; a larger value would turn
        // negative in the cast.
        if (request->size() > static_cast<std::uint64_t>(INT64_MAX)) return reply(std::nullopt, FSError::posix(EFBIG));
        size = static_cast<std::int64_t>(request->size());
    }
    if (request->isValid(A::mode)) mode = request->mode();
    if (request->isValid(A::modifyTime)) {
        auto t = request->modifyTime();
        // A date holds microseconds in 64 bits (about 292,000 years either side of 1970): a time
        // beyond that is refused, never wrapped into another one.
        constexpr std::int64_t limit = INT64_MAX / 1000000 - 1;
        // The limit is one whole second below the largest that fits, which leaves room for the
        // microseconds added from the nanoseconds.
        if (t.tv_sec > limit || t.tv_sec < -limit || t.tv_nsec < 0 || t.tv_nsec >= 1000000000)
            return reply(std::nullopt, FSError::posix(EINVAL));
        // Nanoseconds below a microsecond are cut off: 5 s and 1999 ns become 5000001
        // microseconds.
        modified = Date(std::chrono::microseconds(static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000));
    }
    TolvenmarkFS::FSItemAttributes::Mask consumed = 0;
    // These are acknowledged without being passed to the provider. Size, mode and modification
    // time are added later, once the provider has accepted them.
    for (auto bit : {A::accessTime, A::changeTime, A::birthTime, A::backupTime, A::addedTime, A::flags, A::uid, A::gid})
        if (request->isValid(bit)) consumed |= bit;
    if (size && item->isDirectory()) return reply(std::nullopt, FSError::posix(EISDIR));
    // Nothing needs the provider, so the answer is given on the calling thread with the attributes
    // as they are.
    if (!size && !mode && !modified) {
        request->setConsumedAttributes(consumed);
        return reply(attributes(*item), std::nullopt);
    }
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, item, size, mode, modified, consumed, request, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(std::nullopt, FSError::posix(ENOENT));
        CloudItem record;
        try {
            // The requested changes go out in one call. The record it returns is used as it is,
            // unlike in a write, where the new record is worked out here.
            record = volume->provider->setAttributes(item->path(), size, mode, modified);
        } catch (...) {
            auto error = std::current_exception();
            volume->logFailure("setattr", item->path(), error);
            return reply(std::nullopt, posixError(error));
        }
        // Noted before the store is written, so a folder listing requested earlier can't bring
        // back the old attributes.
        volume->localChanges_.noteItem(record);
        item->update(record);
        try {
            volume->metadata->upsert(record);
        } catch (...) {
        }
        // The blocks are dropped for a mode or time change as well, not just for a new size.
        if (!record.isDirectory) volume->cache->invalidate(record.id);
        // Copied because the captured value is constant inside the job. The result is set on the
        // request before the reply, so whoever receives the reply can read it there.
        auto done = consumed;
        if (size) done |= A::size;
        if (mode) done |= A::mode;
        if (modified) done |= A::modifyTime;
        request->setConsumedAttributes(done);
        reply(volume->attributes(*item), std::nullopt);
    });
}

}  // namespace TolvenmarkExtension
