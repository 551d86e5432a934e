// The volume's content work: reads through the block cache, writes through the provider, the
// open and close calls (a close after which no write access remains uploads the file) and the
// cache-mode requests.
#include <algorithm>

#include "core/DriveStorage.h"
#include "extension/TolvenmarkVolume.h"
#include "extension/VolumeTasks.h"

namespace TolvenmarkExtension {

using CloudCore::CloudItem;
using TolvenmarkFS::FSError;

// ---- Read ----

void TolvenmarkVolume::readFromFile(FSItemPtr fsItem, std::int64_t offset, std::size_t length,
                                    std::shared_ptr<TolvenmarkFS::FSMutableFileDataBuffer> buffer,
                                    TolvenmarkFS::FSByteCountReply reply) {
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item) return reply(0, FSError::posix(ENOENT));
    if (item->isDirectory()) return reply(0, FSError::posix(EISDIR));
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    // The job owns the item and the buffer through its copies of the pointers, so both outlive
    // this call. The volume is held weakly; if it is gone when the job runs, the answer is ENOENT.
    VolumeTasks::requests().submit([weak, item, offset, length, buffer, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(0, FSError::posix(ENOENT));
        // The path is taken when the job runs, not when the request came in, so an item moved
        // while the job was queued is read at its new path.
        auto id = item->path();
        // The cache copies into the kernel's buffer and answers as soon as the bytes asked for are
        // there, while the rest of their block may still be arriving.
        bool answered = false;
        try {
            // The smallest of the request, the room in the buffer and INT64_MAX: 65536 bytes asked
            // for with a buffer of 16384 reads 16384. The last bound keeps the cast from turning
            // negative.
            auto wanted = static_cast<std::int64_t>(std::min<std::size_t>({length, buffer->length(), std::size_t(INT64_MAX)}));
            volume->cache->read(id, offset, wanted, buffer->data(), [&](std::int64_t count) {
                answered = true;
                // A count of zero or less is answered as an empty read without error and leaves
                // the drive's status alone.
                if (count <= 0) return reply(0, std::nullopt);
                volume->reportStatus(CloudCore::MountStatus::State::connected);
                reply(static_cast<std::size_t>(count), std::nullopt);
            });
        } catch (...) {
            // The cache can still fail on the rest of a block after the bytes were handed over.
            // The request has had its one reply by then, so a second must not follow.
            if (answered) return;
            auto error = std::current_exception();
            volume->reportFailure(error);
            volume->logger.error("read failed path=" + item->path() + " offset=" + std::to_string(offset) +
                                 " error=" + fullDescription(error));
            return reply(0, posixError(error));
        }
    });
}

// ---- Write ----

void TolvenmarkVolume::writeContents(CloudCore::Bytes contents, FSItemPtr fsItem, std::int64_t offset,
                                     TolvenmarkFS::FSByteCountReply reply) {
    writeThrough(std::move(contents), std::move(fsItem), offset, false, std::move(reply));
}

void TolvenmarkVolume::appendContents(CloudCore::Bytes contents, FSItemPtr fsItem, std::int64_t offset,
                                      TolvenmarkFS::FSByteCountReply reply) {
    writeThrough(std::move(contents), std::move(fsItem), offset, true, std::move(reply));
}

// Shared by both write calls; `append` picks the provider call and the source of the new size. The
// provider comes first, then the item, the store and the caches, so a refused write changes none
// of them.
void TolvenmarkVolume::writeThrough(CloudCore::Bytes contents, FSItemPtr fsItem, std::int64_t offset, bool append,
                                    TolvenmarkFS::FSByteCountReply reply) {
    if (isReadOnly) return reply(0, FSError::posix(EROFS));
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item) return reply(0, FSError::posix(ENOENT));
    if (item->isDirectory()) return reply(0, FSError::posix(EISDIR));
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, item, contents = std::move(contents), offset, append, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(0, FSError::posix(ENOENT));
        // The record from before the write supplies the id for the provider and the old size for
        // the calculation below.
        auto old = item->storedCloudItem();
        // The remote side's size after an append, when it told it.
        std::optional<std::int64_t> appendedSize;
        try {
            if (append) {
                appendedSize = volume->provider->append(old.id, contents, offset);
            } else {
                volume->provider->write(old.id, contents, offset);
            }
        } catch (...) {
            auto error = std::current_exception();
            volume->reportFailure(error);
            volume->logFailure("write", old.id, error);
            return reply(0, posixError(error));
        }
        CloudItem record = old;
        auto end = offset + static_cast<std::int64_t>(contents.size());
        // A write never shrinks the file: 20 bytes at offset 90 of a 100-byte file end at 110, so
        // the size becomes 110, while 20 bytes at offset 10 end at 30 and the size stays 100. A
        // size reported by the append wins over this, since other writers may have moved the end.
        record.size = appendedSize ? *appendedSize : std::max(old.size, end);
        record.mtime = CloudCore::now();
        record.isDirectory = false;
        // The old hash describes the content before the write, so it is dropped rather than
        // carried over.
        record.hash.reset();
        volume->localChanges_.noteItem(record);
        item->update(record);
        // The provider has the bytes by now, so a store failure doesn't turn the write into an
        // error; the registered item carries the new record already.
        try {
            volume->metadata->upsert(record);
        } catch (...) {
        }
        // The cached blocks hold the bytes from before the write, so the next read has to fetch
        // them anew.
        volume->cache->invalidate(record.id);
        if (appendedSize) volume->invalidateKernelCache({item}, {});
        volume->reportStatus(CloudCore::MountStatus::State::connected);
        // The provider calls either return or throw, so a success is answered with the full
        // length, never a partial count.
        reply(contents.size(), std::nullopt);
    });
}

// ---- Open and close ----

void TolvenmarkVolume::openItem(FSItemPtr, TolvenmarkFS::FSVolumeOpenModes, TolvenmarkFS::FSErrorReply reply) {
    reply(std::nullopt);
}

void TolvenmarkVolume::closeItem(FSItemPtr fsItem, TolvenmarkFS::FSVolumeOpenModes keepingModes,
                                 TolvenmarkFS::FSErrorReply reply) {
    // While write access remains, more writes may follow, so the upload is left to the close that
    // gives it up.
    if (keepingModes & TolvenmarkFS::FSVolumeOpenModeWrite) return reply(std::nullopt);
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item || item->isDirectory()) return reply(std::nullopt);
    auto id = item->path();
    // This job holds the volume strongly, unlike the reads and writes, so a queued upload still
    // runs after the other owners let go. The close is answered after the flush, which lets the
    // caller learn of a failed upload.
    VolumeTasks::uploads().submit([self = shared_from_this(), id, reply = std::move(reply)] {
        try {
            self->provider->flush(id);
        } catch (...) {
            auto error = std::current_exception();
            self->reportFailure(error);
            self->logFailure("upload", id, error);
            // The problem is also stored under the account, where it outlasts this reply. A
            // failure to store it is ignored, so that the caller still gets the upload's own
            // error.
            if (self->statusStore && self->accountID) {
                CloudCore::UploadProblem problem;
                problem.message = fullDescription(error);
                problem.at = CloudCore::now();
                try {
                    CloudCore::DriveStorage(self->statusStore->directory()).setUploadProblem(problem, *self->accountID);
                } catch (...) {
                }
            }
            return reply(posixError(error));
        }
        self->reportStatus(CloudCore::MountStatus::State::connected);
        reply(std::nullopt);
    });
}

// ---- Cache modes ----

void TolvenmarkVolume::openItem(FSItemPtr fsItem, TolvenmarkFS::FSVolumeOpenModes modes, std::int64_t cacheMode,
                                const TolvenmarkFS::FSContext& context, TolvenmarkFS::FSOpenItemReply reply) {
    // Refused before the provider is told of the open, so a refused open needs no matching close.
    if ((modes & TolvenmarkFS::FSVolumeOpenModeWrite) && isReadOnly) return reply(std::nullopt, FSError::posix(EROFS));
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    // A file gets caching for a nonzero mode and a directory never does: mode 0 gives false, mode
    // 1 on a file gives true.
    bool granted = cacheMode != 0 && !(item && item->isDirectory());
    if (CloudCore::Log::debugEnabled())
        logger.debug("open path=" + (item ? item->path() : std::string("?")) + " cacheMode=" +
                     std::to_string(cacheMode) + " granted=" + (granted ? "1" : "0"));
    // Every open of a file, and below its release: the provider's remote handles serve the opens
    // in flight and never a later one.
    if (item && !item->isDirectory()) provider->fileOpened(item->path(), context.completesCreation);
    reply(TolvenmarkFS::FSOpenItemResult{granted}, std::nullopt);
}

void TolvenmarkVolume::closeItem(FSItemPtr fsItem, const TolvenmarkFS::FSContext&, TolvenmarkFS::FSVoidReply reply) {
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (CloudCore::Log::debugEnabled()) logger.debug("close path=" + (item ? item->path() : std::string("?")));
    // The counterpart of fileOpened in the open above; directories are left out of both.
    if (item && !item->isDirectory()) provider->fileClosed(item->path());
    reply();
}

void TolvenmarkVolume::upgradeItem(FSItemPtr fsItem, std::int64_t cacheMode, const TolvenmarkFS::FSContext&,
                                   TolvenmarkFS::FSUpgradeItemReply reply) {
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    // The same rule as in the open. The provider isn't told, because the file is already open and
    // an upgrade adds no new open to balance.
    bool granted = cacheMode != 0 && !(item && item->isDirectory());
    reply(TolvenmarkFS::FSUpgradeItemResult{granted}, std::nullopt);
}

}  // namespace TolvenmarkExtension
