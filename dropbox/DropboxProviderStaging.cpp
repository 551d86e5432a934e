// Staging and uploads: the hooks of the shared staging, writes, attributes and flushes.
#include <cerrno>

#include "core/Errors.h"
#include "dropbox/DropboxError.h"
#include "core/ItemPaths.h"
#include "dropbox/DropboxProvider.h"
#include "dropbox/DropboxStagingHooks.h"

namespace TolvenmarkDropbox {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::StagingArea;

// One "files/upload" of content read whole when the upload was captured.
class DropboxProvider::SingleUpload : public StagingArea::Upload {
public:
    SingleUpload(DropboxProvider& provider, std::string path, Bytes data, std::optional<CloudCore::Date> modified)
        : provider_(provider), path_(std::move(path)), data_(std::move(data)), modified_(modified) {}

    void transfer() override { result_ = provider_.api_.upload(provider_.apiPath(path_), data_, true, modified_); }

    void recorded(const std::string& path) noexcept override {
        // Dropbox's size, times and hash of the new content, known without another request.
        if (path != path_ || !result_) return;
        try {
            provider_.store(provider_.item(*result_, path_, CloudCore::ItemPaths::parent(path_)));
        } catch (...) {
        }
    }

protected:
    DropboxProvider& provider_;
    std::string path_;
    Bytes data_;
    std::optional<CloudCore::Date> modified_;
    std::optional<DropboxEntry> result_;
};

// An upload session reading its pieces from the staged copy as it goes. Writes to the copy go on
// meanwhile, so the session is only finished when every byte it read belongs to one version: one
// whose copy changed is left unfinished and the content sent again from the copy as it is then,
// and after a couple of such attempts from a snapshot of it.
class DropboxProvider::SessionUpload : public DropboxProvider::SingleUpload {
public:
    SessionUpload(DropboxProvider& provider, std::string path, StagingArea::Staged entry)
        : SingleUpload(provider, std::move(path), {}, entry.modified), entry_(std::move(entry)) {}

    void transfer() override {
        const std::string remote = provider_.apiPath(path_);
        provider_.staging_->sendAsOneVersion(path_, entry_, [&](std::int64_t size, const StagingArea::ChunkReader& read) {
            result_ = provider_.api_.uploadSession(remote, size, modified_, read);
        });
    }

private:
    StagingArea::Staged entry_;
};

StagingArea::Origin DropboxProvider::Hooks::origin(const std::string& path, bool fetch) {
    if (!fetch) return {};
    try {
        return {provider_.stat(path).size, std::nullopt};
    } catch (const DropboxError& error) {
        if (error.kind() == DropboxError::Kind::notFound) return {};
        throw;
    }
}

Bytes DropboxProvider::Hooks::fetch(const std::string& path, const StagingArea::Origin&, CloudCore::ByteRange range) {
    return provider_.api_.download(provider_.apiPath(path), range);
}

std::unique_ptr<StagingArea::Upload> DropboxProvider::Hooks::capture(const std::string& path,
                                                                     const StagingArea::Staged& entry) {
    if (entry.size > DropboxAPI::simpleUploadLimit)
        return std::make_unique<SessionUpload>(provider_, path, entry);
    Bytes data = provider_.staging_->read(path, {0, entry.size}).value_or(Bytes{});
    if (static_cast<std::int64_t>(data.size()) != entry.size)
        throw CloudCore::POSIXError(EIO, "The local copy of " + path + " is shorter than the file.");
    return std::make_unique<SingleUpload>(provider_, path, std::move(data), entry.modified);
}

std::exception_ptr DropboxProvider::Hooks::readOnlyError() const { return std::make_exception_ptr(DropboxError::readOnly()); }

void DropboxProvider::write(const std::string& id, const Bytes& data, std::int64_t offset) {
    if (readOnly_) throw DropboxError::readOnly();
    staging_->write(CloudCore::ItemPaths::normalized(id), data, offset);
}

CloudItem DropboxProvider::setAttributes(const std::string& rawID, std::optional<std::int64_t> size,
                                         std::optional<std::uint32_t>, std::optional<CloudCore::Date> modified) {
    if (readOnly_) throw DropboxError::readOnly();
    const std::string id = CloudCore::ItemPaths::normalized(rawID);
    if (size) staging_->truncate(id, *size);
    // Dropbox takes a time only with an upload: a path with nothing to upload keeps its own.
    if (modified) staging_->setModified(id, *modified);
    CloudItem answer = stat(id);
    if (auto staged = staging_->entry(id); staged && staged->dirty()) {
        answer.size = staged->size;
        answer.mtime = modified.value_or(CloudCore::now());
        answer.hash.reset();
    }
    return answer;
}

void DropboxProvider::flush(const std::string& id) { staging_->flush(CloudCore::ItemPaths::normalized(id)); }

void DropboxProvider::flushAll() { staging_->flushAll(); }

void DropboxProvider::rekeyCaches(const std::string& from, const std::string& to) {
    {
        std::lock_guard lock(lock_);
        std::vector<CloudItem> moved;
        for (auto it = items_.begin(); it != items_.end();) {
            if (CloudCore::ItemPaths::liesUnder(it->first, from)) {
                CloudItem item = std::move(it->second);
                item.id = to + it->first.substr(from.size());
                item.parentID = CloudCore::ItemPaths::parent(item.id);
                item.name = CloudCore::ItemPaths::name(item.id);
                item.uid.reset();
                item.gid.reset();
                moved.push_back(std::move(item));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& item : moved) items_.insert_or_assign(item.id, std::move(item));
    }
    staging_->rekey(from, to);
}

void DropboxProvider::dropCaches(const std::string& path) {
    {
        std::lock_guard lock(lock_);
        std::erase_if(items_, [&](const auto& entry) { return CloudCore::ItemPaths::liesUnder(entry.first, path); });
    }
    staging_->drop(path);
}

}  // namespace TolvenmarkDropbox
