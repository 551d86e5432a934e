// Namespace operations and space: create, make a folder, rename, move, delete.
#include <cerrno>

#include "core/Errors.h"
#include "core/Log.h"
#include "dropbox/DropboxError.h"
#include "core/ItemPaths.h"
#include "dropbox/DropboxProvider.h"

namespace TolvenmarkDropbox {

using CloudCore::CloudItem;

namespace {

const CloudCore::Log logger("TolvenmarkDropbox", "provider");

std::string folded(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isNotFound(const DropboxError& error) { return error.kind() == DropboxError::Kind::notFound; }

}  // namespace

std::optional<CloudCore::CloudSpace> DropboxProvider::space() {
    auto usage = api_.spaceUsage();
    if (!usage.allocated || *usage.allocated < 1) return std::nullopt;
    auto total = static_cast<std::uint64_t>(*usage.allocated);
    auto free = *usage.allocated > usage.used ? static_cast<std::uint64_t>(*usage.allocated - usage.used) : 0;
    return CloudCore::CloudSpace{total, free, free};
}

CloudItem DropboxProvider::createFile(const std::string& parent, const std::string& name, std::optional<std::uint32_t>) {
    if (readOnly_) throw DropboxError::readOnly();
    const std::string folder = CloudCore::ItemPaths::normalized(parent);
    const std::string path = CloudCore::ItemPaths::child(folder, name);
    // Dropbox answers an "add" onto a file with the same content (an empty one, say) with that
    // file and no conflict, and it compares names without regard to case: an existing name is
    // found by asking first, never by the upload's answer alone.
    bool taken = true;
    try {
        api_.metadata(apiPath(path));
    } catch (const DropboxError& error) {
        if (!isNotFound(error)) throw;
        taken = false;
    }
    if (taken) throw DropboxError::conflict();
    DropboxEntry entry = api_.upload(apiPath(path), {}, false, std::nullopt);
    // One made meanwhile under another spelling is not ours either.
    if (entry.name != name) throw DropboxError::conflict();
    CloudItem made = item(entry, path, folder);
    store(made);
    return made;
}

CloudItem DropboxProvider::makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t>) {
    return mkdir(parent, name);
}

CloudItem DropboxProvider::mkdir(const std::string& parent, const std::string& name) {
    if (readOnly_) throw DropboxError::readOnly();
    const std::string folder = CloudCore::ItemPaths::normalized(parent);
    const std::string path = CloudCore::ItemPaths::child(folder, name);
    CloudItem made = item(api_.createFolder(apiPath(path)), path, folder);
    store(made);
    return made;
}

CloudItem DropboxProvider::rename(const std::string& rawID, const std::string& to) {
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    return move(id, CloudCore::ItemPaths::parent(id), to, false);
}

CloudItem DropboxProvider::move(const std::string& rawID, const std::string& toParent, const std::string& newName,
                                bool replacing) {
    if (readOnly_) throw DropboxError::readOnly();
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    const std::string target = CloudCore::ItemPaths::child(CloudCore::ItemPaths::normalized(toParent), newName);
    if (id == "/") throw DropboxError::forbidden("Can't move the drive itself");
    if (target == id) return stat(id);
    if (auto staged = staging_->entry(id); staged && staged->dirty()) flush(id);
    const bool caseOnly = folded(id) == folded(target);
    {
        // Uploads and first stages at or under either path finish first and wait until the move
        // is made and the staged entries have followed it.
        auto hold = staging_->hold({id, target});
        moveReplacing(id, target, replacing, caseOnly);
        rekeyCaches(id, target);
    }
    return stat(target);
}

void DropboxProvider::moveReplacing(const std::string& id, const std::string& target, bool replacing, bool caseOnly) {
    const std::string from = apiPath(id);
    const std::string to = apiPath(target);
    try {
        api_.move(from, to);
        return;
    } catch (const DropboxError& error) {
        if (error.kind() != DropboxError::Kind::conflict || !replacing || caseOnly) throw;
    }

    // Replacing, as rename(2) does: only an item of the same kind, and a folder only when empty.
    DropboxEntry existing;
    try {
        existing = api_.metadata(to);
    } catch (const DropboxError& error) {
        if (!isNotFound(error)) throw;
        // Gone meanwhile: nothing left to replace.
        api_.move(from, to);
        return;
    }
    bool sourceIsFolder;
    {
        std::unique_lock lock(lock_);
        auto known = items_.find(id);
        if (known != items_.end()) {
            sourceIsFolder = known->second.isDirectory;
        } else {
            lock.unlock();
            sourceIsFolder = api_.metadata(from).isFolder();
        }
    }
    if (existing.isFolder() && !sourceIsFolder) throw CloudCore::POSIXError(EISDIR);
    if (!existing.isFolder() && sourceIsFolder) throw CloudCore::POSIXError(ENOTDIR);
    if (existing.isFolder() && !api_.listFolder(to).empty()) throw CloudCore::POSIXError(ENOTEMPTY);

    // The old target steps aside until the move has succeeded, so a failed move loses nothing.
    const std::string aside = apiPath(CloudCore::ItemPaths::child(CloudCore::ItemPaths::parent(target), asidePrefix + CloudCore::UUID::random().uuidString()));
    api_.move(to, aside);
    try {
        api_.move(from, to);
    } catch (...) {
        try {
            api_.move(aside, to);
        } catch (const std::exception& restore) {
            logger.error("replacing move failed and the replaced item could not be put back; it stays at " + aside +
                         ": " + restore.what());
        }
        throw;
    }
    try {
        api_.remove(aside);
    } catch (const std::exception& failure) {
        logger.error("the replaced item could not be deleted from " + aside + ": " + failure.what());
    }
    dropCaches(target);
}

void DropboxProvider::remove(const std::string& rawID) {
    if (readOnly_) throw DropboxError::readOnly();
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    if (id == "/") throw DropboxError::forbidden("Can't delete the drive itself");
    // An upload that ended after the deletion would bring the file back.
    auto hold = staging_->hold({id});
    api_.remove(apiPath(id));
    dropCaches(id);
}

}  // namespace TolvenmarkDropbox
