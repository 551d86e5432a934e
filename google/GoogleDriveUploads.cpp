#include <cerrno>

#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "google/GoogleDriveError.h"
#include "google/GoogleDriveProvider.h"

namespace TolvenmarkGoogle {

using CloudCore::Bytes;
using CloudCore::ByteRange;
using CloudCore::CloudItem;
using CloudCore::StagingArea;
using namespace CloudCore::ItemPaths;

// One upload of a staged copy to its Drive file: up to 5 MiB the content captured in memory, sent
// in one request; above, a resumable upload that reads its chunks from the copy as it goes. Writes
// to the copy go on meanwhile, so the session is only finished when every byte it read belongs to
// one version: one whose copy changed is left unfinished and the content sent again from the copy
// as it is then, and after a couple of such attempts from a snapshot of it. A modification time set
// on the copy follows the content.
class GoogleDriveProvider::Upload : public StagingArea::Upload {
public:
    Upload(GoogleDriveProvider& provider, std::string path, StagingArea::Staged entry, std::optional<Bytes> content)
        : provider_(provider), path_(std::move(path)), entry_(std::move(entry)), content_(std::move(content)) {}

    void transfer() override {
        const DriveAPI& api = provider_.api_;
        const std::string& id = *entry_.fileID;
        result_ = content_ ? api.uploadMedia(id, *content_) : sendFromCopy();
        if (entry_.modified) result_ = api.update(id, std::nullopt, entry_.modified, std::nullopt, std::nullopt);
    }

    void recorded(const std::string& path) noexcept override {
        try {
            provider_.recordUploaded(path, result_);
        } catch (...) {
        }
    }

private:
    // No rename or deletion of the path can happen while this runs.
    DriveFile sendFromCopy() const {
        DriveFile file;
        provider_.staging_->sendAsOneVersion(path_, entry_, [&](std::int64_t size, const StagingArea::ChunkReader& read) {
            file = provider_.api_.uploadResumable(*entry_.fileID, size, [&](std::int64_t offset, std::size_t length) {
                return read(offset, static_cast<std::int64_t>(length));
            });
        });
        return file;
    }

    static CloudCore::POSIXError gone() {
        return CloudCore::POSIXError(ENOENT, "The staged copy went away during its upload.");
    }

    GoogleDriveProvider& provider_;
    std::string path_;
    StagingArea::Staged entry_;
    std::optional<Bytes> content_;
    DriveFile result_;
};

class GoogleDriveProvider::Hooks : public StagingArea::Hooks {
public:
    explicit Hooks(GoogleDriveProvider& provider) : provider_(provider) {}

    StagingArea::Origin origin(const std::string& path, bool fetch) override {
        std::string id = provider_.fileID(path);
        std::int64_t size = 0;
        if (fetch) {
            // The file's size as Drive has it now, never a cached one: a copy cut to an old size
            // would upload a truncated file.
            DriveFile file = provider_.api_.file(id);
            if (file.isFolder()) throw CloudCore::POSIXError(EISDIR);
            size = std::max<std::int64_t>(file.byteSize(), 0);
        }
        return {size, id};
    }

    Bytes fetch(const std::string&, const StagingArea::Origin& origin, ByteRange range) override {
        return provider_.api_.download(*origin.fileID, range);
    }

    std::unique_ptr<StagingArea::Upload> capture(const std::string& path, const StagingArea::Staged& entry) override {
        if (!entry.fileID) throw GoogleDriveError::notFound();
        std::optional<Bytes> content;
        if (entry.size <= DriveAPI::simpleUploadLimit) {
            content = provider_.staging_->read(path, {0, entry.size});
            if (!content || static_cast<std::int64_t>(content->size()) != entry.size)
                throw CloudCore::POSIXError(EIO, "The staged copy is shorter than the file.");
        }
        return std::make_unique<Upload>(provider_, path, entry, std::move(content));
    }

    std::exception_ptr readOnlyError() const override { return std::make_exception_ptr(GoogleDriveError::readOnly()); }

private:
    GoogleDriveProvider& provider_;
};

std::unique_ptr<StagingArea::Hooks> GoogleDriveProvider::makeHooks(GoogleDriveProvider& provider) {
    return std::make_unique<Hooks>(provider);
}

GoogleDriveProvider::~GoogleDriveProvider() { staging_.reset(); }

void GoogleDriveProvider::recordUploaded(const std::string& path, const DriveFile& file) {
    remember(path, item(file, path, parent(path), false));
}

void GoogleDriveProvider::write(const std::string& id, const Bytes& data, std::int64_t offset) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    if (offset < 0) throw CloudCore::POSIXError(EINVAL);
    staging_->write(normalized(id), data, offset);
}

CloudItem GoogleDriveProvider::setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                             std::optional<std::uint32_t>, std::optional<CloudCore::Date> modified) {
    if (readOnly_) throw GoogleDriveError::readOnly();
    const std::string path = normalized(id);
    if (size) {
        if (*size < 0) throw CloudCore::POSIXError(EINVAL);
        staging_->truncate(path, *size);
    }
    if (modified && !staging_->setModified(path, *modified)) {
        DriveFile file = api_.update(fileID(path), std::nullopt, modified, std::nullopt, std::nullopt);
        remember(path, item(file, path, parent(path), false));
    }
    CloudItem result = stat(path);
    if (auto entry = staging_->entry(path); entry && entry->dirty()) {
        result.size = entry->size;
        result.mtime = modified ? *modified : CloudCore::now();
        result.hash.reset();
    }
    return result;
}

void GoogleDriveProvider::flush(const std::string& id) { staging_->flush(normalized(id)); }

void GoogleDriveProvider::flushAll() { staging_->flushAll(); }

}  // namespace TolvenmarkGoogle
