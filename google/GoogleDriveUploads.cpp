#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "core/UUID.h"
#include "google/GoogleDriveError.h"
#include "google/GoogleDriveProvider.h"

namespace TolvenmarkGoogle {

using CloudCore::Bytes;
using CloudCore::ByteRange;
using CloudCore::CloudItem;
using CloudCore::StagingArea;
using namespace CloudCore::ItemPaths;

namespace {

// A chunk source's word that the copy changed under its upload session: the session is left
// unfinished (a resumable upload never completed changes nothing) and the content sent again.
struct CopyChanged {};

// Fresh sessions tried before the copy is snapshotted.
constexpr int sessionAttempts = 2;

// A private copy of a staged file taken between its changes, in the area's folder (a restart
// removes one left behind), removed when it goes.
class CopySnapshot {
public:
    CopySnapshot(const StagingArea& staging, const std::string& path)
        : url_(staging.directory() / (CloudCore::UUID::random().uuidString() + ".sending")) {
        try {
            entry_ = staging.settled(path, url_);
        } catch (...) {
            ::unlink(url_.c_str());
            throw;
        }
        if (!entry_) throw CloudCore::POSIXError(ENOENT, "The staged copy went away during its upload.");
        fd_ = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            int error = errno;
            ::unlink(url_.c_str());
            throw CloudCore::POSIXError(error, "Unable to read the snapshot of the staged copy");
        }
    }
    ~CopySnapshot() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(url_.c_str());
    }
    CopySnapshot(const CopySnapshot&) = delete;
    CopySnapshot& operator=(const CopySnapshot&) = delete;

    std::int64_t size() const { return entry_->size; }
    Bytes read(std::int64_t offset, std::size_t length) const {
        Bytes out(length);
        std::size_t got = 0;
        while (got < length) {
            ssize_t n = ::pread(fd_, out.data() + got, length - got, offset + static_cast<std::int64_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw CloudCore::POSIXError(errno, "Unable to read the snapshot of the staged copy");
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

private:
    std::filesystem::path url_;
    std::optional<StagingArea::Staged> entry_;
    int fd_ = -1;
};

}  // namespace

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
        const DriveAPI& api = provider_.api_;
        StagingArea& staging = *provider_.staging_;
        const std::string& id = *entry_.fileID;
        StagingArea::Staged expected = entry_;
        for (int attempt = 0; attempt < sessionAttempts; ++attempt) {
            try {
                return api.uploadResumable(id, expected.size, [&](std::int64_t offset, std::size_t length) {
                    auto bytes = staging.read(path_, {offset, offset + static_cast<std::int64_t>(length)});
                    if (!bytes) throw gone();
                    // The last chunk finishes the session: only when no change began before its
                    // bytes were read. A short read means the copy shrank under the session.
                    if (bytes->size() < length || offset + static_cast<std::int64_t>(length) >= expected.size) {
                        auto now = staging.settled(path_);
                        if (!now) throw gone();
                        if (now->version != expected.version) throw CopyChanged{};
                    }
                    return std::move(*bytes);
                });
            } catch (const CopyChanged&) {
            }
            auto now = staging.settled(path_);
            if (!now) throw gone();
            expected = *now;
        }
        CopySnapshot snapshot(staging, path_);
        return api.uploadResumable(id, snapshot.size(), [&](std::int64_t offset, std::size_t length) {
            return snapshot.read(offset, length);
        });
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
