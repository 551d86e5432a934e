/*
 * Creates, renames, moves and trashes Drive items by path and keeps the path-keyed caches in step.
 * Each change first resolves its paths to Drive ids, then calls the API, and rewrites the caches
 * once Drive has accepted it. A rename is a move within the same folder, and files and folders are
 * created by one shared routine. Moves and removals hold the staging paths concerned while Drive
 * works. The lock is taken just for the map updates, after the requests.
 */
#include <cerrno>

#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "google/GoogleDriveError.h"
#include "google/GoogleDriveProvider.h"

namespace TolvenmarkGoogle {

using CloudCore::CloudItem;
using CloudCore::StagingArea;
using namespace CloudCore::ItemPaths;

namespace {

// A local name back into a Drive name: ":" stands for "/".
std::string driveName(std::string name) {
    // Reverses the swap made for listings: a local "a:b" is stored as "a/b" and lists as "a:b"
    // again.
    std::replace(name.begin(), name.end(), ':', '/');
    return name;
}

// The key moved from one subtree to another: `to` followed by what follows `from` in it.
std::string rebased(const std::string& key, const std::string& from, const std::string& to) {
    // The key must begin with `from`: "/a/x" moved from "/a" to "/b/c" becomes "/b/c/x", and "/a"
    // itself becomes "/b/c".
    return to + key.substr(from.size());
}

}  // namespace

CloudItem GoogleDriveProvider::createFile(const std::string& parent, const std::string& name,
                                          std::optional<std::uint32_t>) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    return createRemote(parent, name, mimeType(name));
}

CloudItem GoogleDriveProvider::makeDirectory(const std::string& parent, const std::string& name,
                                             std::optional<std::uint32_t>) {
    return mkdir(parent, name);
}

CloudItem GoogleDriveProvider::mkdir(const std::string& parent, const std::string& name) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    return createRemote(parent, name, DriveFile::folderMimeType);
}

CloudItem GoogleDriveProvider::createRemote(const std::string& rawParent, const std::string& name,
                                            const std::string& type) {
    const std::string folder = normalized(rawParent);
    const std::string path = child(folder, name);
    // Any failure of the collision test counts as a free name; the creation's own requests tell.
    bool taken = false;
    try {
        // A cached id answers without a request; otherwise the parent is listed, and a free name
        // shows as the exception caught below.
        fileID(path);
        taken = true;
    } catch (...) {
    }
    if (taken) throw CloudCore::POSIXError(EEXIST);
    DriveFile file = api_.create(driveName(name), fileID(folder), type);
    CloudItem created = item(file, path, folder, false);
    std::lock_guard guard(lock_);
    fileIDs_[path] = file.id;
    items_[path] = created;
    // Lets list() keep the item for a while even if Drive's listing does not show it yet.
    recentlyCreated_[path] = CloudCore::now();
    return created;
}

CloudItem GoogleDriveProvider::rename(const std::string& id, const std::string& to) {
    const std::string path = normalized(id);
    return move(path, parent(path), to, false);
}

CloudItem GoogleDriveProvider::move(const std::string& id, const std::string& toParent, const std::string& newName,
                                    bool replacing) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    const std::string source = normalized(id);
    const std::string folder = normalized(toParent);
    const std::string destination = child(folder, newName);
    if (source == "/") throw GoogleDriveError::forbidden("Can't move My Drive");
    // Must come before the target lookup, which would find the source itself and, when replacing,
    // trash the very item to be moved.
    if (destination == source) return stat(source);

    const std::string sourceID = fileID(source);
    std::optional<std::string> targetID;
    try {
        targetID = fileID(destination);
    } catch (...) {
    }
    if (targetID && !replacing) throw CloudCore::POSIXError(EEXIST);
    // Folders are never trashed to make room: only an empty one may be replaced.
    if (targetID && api_.file(*targetID).isFolder() && !api_.children(*targetID).empty())
        throw CloudCore::POSIXError(ENOTEMPTY);

    const std::string sourceFolder = parent(source);
    // Only what differs is passed on: a plain rename sets the name and no parents, a move under
    // the same name only the parents.
    std::optional<std::string> newDriveName;
    if (name(source) != newName) newDriveName = driveName(newName);
    std::optional<std::string> addParent, removeParent;
    if (sourceFolder != folder) {
        // Both ids are resolved before anything is trashed, so a failed lookup leaves the target
        // in place.
        addParent = fileID(folder);
        removeParent = fileID(sourceFolder);
    }

    auto hold = staging_->hold({source, destination});
    // Drive lets two items in a folder share a name, so the update alone would not replace the
    // target.
    if (targetID) api_.trash(*targetID);
    DriveFile moved;
    try {
        moved = api_.update(sourceID, newDriveName, std::nullopt, addParent, removeParent);
    } catch (...) {
        // A failed move loses nothing: the replaced item comes back from the trash.
        if (targetID) {
            // A failure to restore is swallowed so that the caller gets the error of the move
            // itself.
            try {
                api_.untrash(*targetID);
            } catch (...) {
            }
        }
        throw;
    }
    // The drop has to precede the rekeying; the other way round it would erase the entries just
    // moved to the destination.
    if (targetID) dropCaches(destination);
    rekeyCaches(source, destination);
    hold.release();
    // Asks for the staged override, which finds a local copy under the new path only because the
    // rekeying is done.
    CloudItem result = item(moved, destination, folder, true);
    remember(destination, result);
    return result;
}

void GoogleDriveProvider::remove(const std::string& id) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    const std::string path = normalized(id);
    if (path == "/") throw GoogleDriveError::forbidden("Can't delete My Drive");
    const std::string driveID = fileID(path);
    auto hold = staging_->hold({path});
    // The caches are dropped only after this succeeds, so a refused removal leaves the path
    // resolvable.
    api_.trash(driveID);
    dropCaches(path);
}

void GoogleDriveProvider::rekeyCaches(const std::string& from, const std::string& to) {
    {
        std::lock_guard guard(lock_);
        // Entries are collected and erased first and inserted after the loop, so the loop never
        // meets keys it has added itself.
        std::vector<std::pair<std::string, std::string>> ids;
        for (auto it = fileIDs_.begin(); it != fileIDs_.end();) {
            if (liesUnder(it->first, from)) {
                ids.emplace_back(rebased(it->first, from, to), it->second);
                it = fileIDs_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, value] : ids) fileIDs_[key] = std::move(value);

        std::vector<CloudItem> moved;
        for (auto it = items_.begin(); it != items_.end();) {
            if (liesUnder(it->first, from)) {
                CloudItem entry = it->second;
                entry.id = rebased(it->first, from, to);
                // Has to follow the new key, because list() finds the cached items of a folder by
                // their parentID.
                entry.parentID = parent(entry.id);
                entry.name = name(entry.id);
                entry.uid.reset();
                entry.gid.reset();
                moved.push_back(std::move(entry));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& entry : moved) items_[entry.id] = std::move(entry);
    }
    staging_->rekey(from, to);
}

void GoogleDriveProvider::dropCaches(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(fileIDs_, [&](const auto& entry) { return liesUnder(entry.first, path); });
        std::erase_if(items_, [&](const auto& entry) { return liesUnder(entry.first, path); });
    }
    staging_->drop(path);
}

}  // namespace TolvenmarkGoogle
