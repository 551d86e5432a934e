/*
 * Keeps a mounted drive's registry of items by remote path, turns their records into file
 * attributes, and runs the volume's background work. Requests look items up or register them under
 * the registry lock, while cache invalidation, status writes and provider calls happen after that
 * lock is released. Kernel-cache notices go through a serial queue, and free-space queries,
 * flushes and unmounting go to shared task queues. Activation fetches the free space and then
 * starts a polling thread, which refreshes watched directories and flushes uploads until it is
 * stopped or the volume is gone. Errors from the provider are translated twice: into a POSIX code
 * for the caller and into a mount state for the status record.
 */
#include "extension/TolvenmarkVolume.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "core/DriveStorage.h"
#include "core/ItemPaths.h"
#include "core/accounts/SFTPProviderError.h"
#include "extension/VolumeTasks.h"

namespace TolvenmarkExtension {

using CloudCore::CloudItem;
using CloudCore::Date;
using CloudCore::MountStatus;
using TolvenmarkFS::FSError;
using TolvenmarkFS::FSItemAttributes;

namespace {

// The root has no listing entry to take its values from, so its record is made up here, with the
// load time as modification time.
CloudItem rootRecord(const VolumeConfiguration& c) {
    CloudItem root;
    root.id = "/";
    root.name = "/";
    root.size = 0;
    root.mtime = c.loadTime;
    root.isDirectory = true;
    // 040000 is the directory type bit; the rest are the permissions, so 040755 is a directory
    // writable by its owner and 040555 one nobody may write to.
    root.mode = c.isReadOnly ? 040555u : 040755u;
    // The mounting user owns what the remote side gives no owner for.
    root.uid = static_cast<std::uint32_t>(::getuid());
    root.gid = static_cast<std::uint32_t>(::getgid());
    return root;
}

// Splits a microsecond count into whole seconds and a nanosecond part that must lie in 0 to
// 999999999, as timespec requires.
timespec toTimespec(Date date) {
    auto us = date.time_since_epoch().count();
    auto secs = us / 1000000;
    auto rem = us % 1000000;
    // Integer division rounds towards zero, so a time before 1970 leaves a negative remainder. For
    // -1 microsecond, secs is 0 and rem is -1; the correction gives -1 second and 999999
    // microseconds, hence tv_nsec 999999000.
    if (rem < 0) {
        rem += 1000000;
        --secs;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>(rem * 1000);
    return ts;
}

}  // namespace

// Hands out the volume under a shared_ptr from the start: the background jobs call weak_from_this
// and shared_from_this, which work only on an object owned that way.
std::shared_ptr<TolvenmarkVolume> TolvenmarkVolume::make(VolumeConfiguration configuration) {
    return std::shared_ptr<TolvenmarkVolume>(new TolvenmarkVolume(std::move(configuration)));
}

// The root gets identifier 2 under parent 1. reclaimItem recognises the root by that 2, so the two
// places must change together.
TolvenmarkVolume::TolvenmarkVolume(VolumeConfiguration c)
    : FSVolume(TolvenmarkFS::FSVolumeIdentifier{c.volumeID}, TolvenmarkFS::FSFileName(c.volumeName)),
      provider(c.provider),
      metadata(c.metadata),
      cache(c.cache),
      hostKeyPinner(c.hostKeyPinner),
      isReadOnly(c.isReadOnly),
      buffersWrites(c.buffersWrites),
      accountID(c.accountID),
      statusStore(c.statusStore),
      rootItem(std::make_shared<TolvenmarkItem>(2, 1, rootRecord(c))),
      kernelCacheQueue_(std::make_shared<CloudCore::SerialQueue>("tm-kernelcache")) {
    // With the root registered up front, a lookup of "/" finds this same item and no second root
    // is made.
    itemsByPath_.emplace("/", rootItem);
}

TolvenmarkVolume::~TolvenmarkVolume() {
    stopPolling();
    // The kernel-cache worker may be the thread releasing the volume: let another thread join it.
    if (kernelCacheQueue_) std::thread([queue = std::move(kernelCacheQueue_)]() mutable { queue.reset(); }).detach();
}

// The clock is copied out and called after clockLock_ is released. Some callers hold registryLock_
// meanwhile, so a test clock must not call volume methods that take that lock.
CloudCore::Date TolvenmarkVolume::currentTime() const {
    std::function<CloudCore::Date()> clock;
    {
        std::lock_guard lock(clockLock_);
        clock = clock_;
    }
    return clock ? clock() : CloudCore::now();
}

void TolvenmarkVolume::setClockForTesting(std::function<CloudCore::Date()> clock) {
    std::lock_guard lock(clockLock_);
    clock_ = std::move(clock);
}
// startPolling copies the tick when it starts its thread, so a new value has no effect on a thread
// already running.
void TolvenmarkVolume::setPollTickForTesting(std::chrono::milliseconds tick) { pollTick_ = tick; }

// ---- Registry ----

TolvenmarkVolume::ItemPtr TolvenmarkVolume::registerUnlocked(const CloudItem& record, std::uint64_t parentIdentifier) {
    // The caller must hold registryLock_. A path reclaimed earlier gets its old identifier back,
    // so its file number stays the same across a reclaim; the remembered entry is used up by this.
    // Any other path takes the next new number.
    std::uint64_t identifier;
    auto reclaimed = reclaimedIdentifiers_.find(record.id);
    if (reclaimed != reclaimedIdentifiers_.end()) {
        identifier = reclaimed->second;
        reclaimedIdentifiers_.erase(reclaimed);
    } else {
        identifier = nextItemID_++;
    }
    auto item = std::make_shared<TolvenmarkItem>(identifier, parentIdentifier, record);
    itemsByPath_[record.id] = item;
    return item;
}

// Returns the item registered for the record's path, or registers one. An existing item is
// returned with its stored record unchanged; bringing it up to date is left to the caller.
TolvenmarkVolume::ItemPtr TolvenmarkVolume::item(const CloudItem& record, const TolvenmarkItem& parent) {
    ItemPtr replaced;
    ItemPtr result;
    {
        std::lock_guard lock(registryLock_);
        auto it = itemsByPath_.find(record.id);
        if (it != itemsByPath_.end()) {
            // The root is returned whatever kind the record claims, so it can't be replaced.
            if (it->second == rootItem || it->second->isDirectory() == record.isDirectory) return it->second;
            // The path now holds an item of the other type: the old item is gone, not changed.
            replaced = it->second;
            itemsByPath_.erase(it);
            // The watch belonged to the old directory; left in place, polling would go on
            // refreshing a path that may now be a file.
            watchedDirectories_.erase(record.id);
            result = registerUnlocked(record, parent.identifier);
        } else if (record.id == "/") {
            return rootItem;
        } else {
            return registerUnlocked(record, parent.identifier);
        }
    }
    // Reached only when an item was replaced, since the other branches return inside the block.
    // The cached contents and the kernel's view of the old item are dropped after the registry
    // lock is released.
    cache->invalidate(replaced->path());
    invalidateKernelCache({}, {replaced});
    return result;
}

void TolvenmarkVolume::items(const std::vector<CloudItem>& records, std::size_t begin, std::size_t end,
                             const TolvenmarkItem& parent, const std::function<bool(const CloudItem&)>& wanted,
                             std::vector<ItemPtr>& found) {
    // Slot i - begin belongs to records[i], so the result lines up with the input range; records
    // that `wanted` turns down keep a null slot.
    found.assign(end - begin, nullptr);
    std::vector<std::size_t> retyped;
    {
        std::lock_guard lock(registryLock_);
        // The end iterator means nothing was found yet. `last` is kept while registerUnlocked
        // inserts entries, which needs a container whose iterators survive insertion, as
        // std::map's do. Nothing may be erased in this loop for the same reason, so records of a
        // changed type are put aside.
        auto last = itemsByPath_.end();
        for (std::size_t i = begin; i < end; ++i) {
            const auto& record = records[i];
            if (!wanted(record)) continue;
            // A folder's records in name order are most often in the registry's order too: the
            // entry after the one found last is tried before a search.
            auto it = last == itemsByPath_.end() ? last : std::next(last);
            // The guess counts only if its path matches exactly. A new entry or a gap between the
            // folder's names merely costs a normal search.
            if (it == itemsByPath_.end() || it->first != record.id) it = itemsByPath_.find(record.id);
            if (it == itemsByPath_.end()) {
                found[i - begin] = record.id == "/" ? rootItem : registerUnlocked(record, parent.identifier);
                continue;
            }
            if (it->second == rootItem || it->second->isDirectory() == record.isDirectory) {
                found[i - begin] = it->second;
                last = it;
            } else {
                retyped.push_back(i);
            }
        }
    }
    // The path now holds an item of the other type: item() replaces it, outside the lock.
    for (auto i : retyped) found[i - begin] = item(records[i], parent);
}

TolvenmarkVolume::ItemPtr TolvenmarkVolume::registeredItem(const std::string& id) {
    std::lock_guard lock(registryLock_);
    auto it = itemsByPath_.find(id);
    return it == itemsByPath_.end() ? nullptr : it->second;
}

// Builds the complete attribute set from the stored record alone, without asking the provider.
FSItemAttributes TolvenmarkVolume::attributes(const TolvenmarkItem& item) const {
    // Only the fields the attributes need are read under the item's lock: copying the whole record
    // (its texts) would cost more than the rest of the work, for every entry of a listing page.
    struct Fields {
        bool isDirectory;
        std::int64_t size;
        std::optional<std::uint32_t> mode, uid, gid;
        CloudCore::Date mtime;
        std::uint64_t parentIdentifier;
    };
    auto record = item.withRecord([](const CloudItem& stored, std::uint64_t parentIdentifier) {
        return Fields{stored.isDirectory, stored.size, stored.mode, stored.uid, stored.gid, stored.mtime,
                      parentIdentifier};
    });
    FSItemAttributes a;
    a.setType(record.isDirectory ? TolvenmarkFS::FSItem::ItemType::directory : TolvenmarkFS::FSItem::ItemType::file);
    a.setFileID(item.identifier);
    a.setParentID(record.parentIdentifier);
    // A negative size would turn into a huge number when made unsigned, so it is served as 0.
    std::uint64_t size = record.size < 0 ? 0 : static_cast<std::uint64_t>(record.size);
    a.setSize(size);
    if (record.isDirectory) {
        a.setAllocSize(0);
    } else {
        // Rounds up to whole 4096-byte blocks: 5000 + 4095 = 9095, divided by 4096 gives 2, so
        // 8192 bytes. A size of 0 stays 0.
        std::uint64_t rounded = size > UINT64_MAX - 4095 ? UINT64_MAX - 4095 : ((size + 4095) / 4096) * 4096;
        a.setAllocSize(rounded);
    }
    // The mask 07777 keeps the permission bits along with set-user, set-group and sticky. A link's
    // mode 0120777 on a file record thus becomes 0100777.
    if (record.mode) {
        // The type comes from the record's kind alone: a server's symbolic link keeps the link's own
        // mode word, and is served as what it points to (a dangling one as a file).
        a.setMode((record.isDirectory ? 040000u : 0100000u) | (*record.mode & 07777u));
    } else if (record.isDirectory) {
        a.setMode(isReadOnly ? 040555u : 040755u);
    } else {
        a.setMode(isReadOnly ? 0100444u : 0100644u);
    }
    // (Asked of the system only when the record has none: value_or would make the call for every item.)
    a.setUid(record.uid ? *record.uid : static_cast<std::uint32_t>(::getuid()));
    a.setGid(record.gid ? *record.gid : static_cast<std::uint32_t>(::getgid()));
    // A directory counts 2 by Unix custom, for its name and its own "." entry, however many
    // subfolders it has.
    a.setLinkCount(record.isDirectory ? 2 : 1);
    // The modification time is the one time taken from the record, so it stands in for the access,
    // change and birth times too.
    auto ts = toTimespec(record.mtime);
    a.setModifyTime(ts);
    a.setAccessTime(ts);
    a.setChangeTime(ts);
    a.setBirthTime(ts);
    return a;
}

void TolvenmarkVolume::getAttributes(const TolvenmarkFS::FSItemGetAttributesRequest&, FSItemPtr fsItem,
                                     TolvenmarkFS::FSAttributesReply reply) {
    // The cast gives null both for a null item and for an item of another class; either is
    // answered with ENOENT.
    auto item = std::dynamic_pointer_cast<TolvenmarkItem>(fsItem);
    if (!item) return reply(std::nullopt, FSError::posix(ENOENT));
    reply(attributes(*item), std::nullopt);
}

// Takes an item out of the registry and remembers its identifier by path for registerUnlocked. The
// root is left alone, because the volume holds it for as long as it lives.
void TolvenmarkVolume::reclaimItem(const ItemPtr& item) {
    if (!item || item->identifier == 2) return;
    auto path = item->path();
    std::lock_guard lock(registryLock_);
    watchedDirectories_.erase(path);
    auto it = itemsByPath_.find(path);
    // If the path is registered to another item by now, that newer entry must stay, and the old
    // identifier must not be remembered for it.
    if (it == itemsByPath_.end() || it->second != item) return;
    itemsByPath_.erase(it);
    // The memory of identifiers is bounded by dropping it whole at the limit. Paths forgotten this
    // way get a new number when they are next registered.
    if (reclaimedIdentifiers_.size() >= reclaimedLimit) reclaimedIdentifiers_.clear();
    reclaimedIdentifiers_[path] = item->identifier;
}

void TolvenmarkVolume::reclaimItem(FSItemPtr fsItem, TolvenmarkFS::FSErrorReply reply) {
    reclaimItem(std::dynamic_pointer_cast<TolvenmarkItem>(fsItem));
    reply(std::nullopt);
}

// The root counts as well, so a freshly made volume reports 1.
std::size_t TolvenmarkVolume::registeredCount() const {
    std::lock_guard lock(registryLock_);
    return itemsByPath_.size();
}

std::size_t TolvenmarkVolume::reclaimedCount() const {
    std::lock_guard lock(registryLock_);
    return reclaimedIdentifiers_.size();
}

// Looks without consuming: the identifier stays available for the next registration of the path.
std::optional<std::uint64_t> TolvenmarkVolume::reclaimedIdentifier(const std::string& path) const {
    std::lock_guard lock(registryLock_);
    auto it = reclaimedIdentifiers_.find(path);
    if (it == reclaimedIdentifiers_.end()) return std::nullopt;
    return it->second;
}

std::optional<CloudCore::Date> TolvenmarkVolume::watchedAt(const std::string& directory) const {
    std::lock_guard lock(registryLock_);
    auto it = watchedDirectories_.find(directory);
    if (it == watchedDirectories_.end()) return std::nullopt;
    return it->second;
}

bool TolvenmarkVolume::isRefreshInFlight(const std::string& directory) const {
    std::lock_guard lock(registryLock_);
    return refreshesInFlight_.count(directory) > 0;
}

// This is the state last decided on, which is recorded before the write to disk and stays so even
// if that write fails.
std::optional<MountStatus::State> TolvenmarkVolume::lastReportedStatus() const {
    std::lock_guard lock(registryLock_);
    return lastReportedStatus_;
}

// ---- Errors ----

std::string TolvenmarkVolume::fullDescription(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const CloudCore::Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Provider failures bring their own POSIX code and are tested before POSIXError, so an error that
// is both uses the provider's code. Whatever is neither, including a null pointer, becomes EIO.
FSError TolvenmarkVolume::posixError(std::exception_ptr error) {
    if (!error) return FSError::posix(EIO);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (auto failure = dynamic_cast<const CloudCore::ProviderFailure*>(&e)) {
            auto described = dynamic_cast<const CloudCore::Error*>(&e);
            return FSError::posix(failure->posixCode(), described ? described->description() : std::string(e.what()));
        }
        if (auto posix = dynamic_cast<const CloudCore::POSIXError*>(&e)) {
            return FSError::posix(posix->code(), posix->description());
        }
        return FSError::posix(EIO);
    } catch (...) {
        return FSError::posix(EIO);
    }
}

void TolvenmarkVolume::logFailure(const std::string& operation, const std::string& path,
                                  std::exception_ptr error) const {
    logger.error(operation + " failed path=" + path + " error=" + fullDescription(error));
}

// ---- Status reporting ----

void TolvenmarkVolume::reportStatus(MountStatus::State state, std::optional<std::string> message,
                                    std::optional<std::string> serverHostKey) {
    if (!statusStore || !accountID) return;
    std::uint64_t sequence;
    {
        std::lock_guard lock(registryLock_);
        // Repeats are judged by the state alone: a second offline report with a different message
        // is dropped, and the first message stays on disk.
        if (lastReportedStatus_ && *lastReportedStatus_ == state) return;
        lastReportedStatus_ = state;
        // Numbered under the registry lock, in the order the states are decided; the slower write
        // happens later under its own lock.
        sequence = ++statusSequence_;
    }
    MountStatus status;
    status.state = state;
    status.message = std::move(message);
    status.updatedAt = CloudCore::now();
    status.serverHostKey = std::move(serverHostKey);
    // Writes are serialised and a report overtaken by a newer one is not written, so the record on
    // disk is always the last state decided.
    std::lock_guard writeLock(statusWriteLock_);
    // Suppose report 4 (offline) and report 5 (connected) race and 5 is written first.
    // statusWritten_ is then 5, and report 4 stops here instead of overwriting the newer state.
    if (sequence <= statusWritten_) return;
    statusWritten_ = sequence;
    try {
        statusStore->write(status, *accountID);
    } catch (...) {
        logger.error("status write failed error=" + fullDescription(std::current_exception()));
    }
}

void TolvenmarkVolume::reportFailure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const TolvenmarkSFTP::SFTPProviderError& e) {
        // A changed host key is reported with the key the server actually presented, so the status
        // record holds it beside the message.
        if (e.kind() == TolvenmarkSFTP::SFTPProviderError::Kind::hostKeyMismatch) {
            reportStatus(MountStatus::State::hostKeyMismatch, e.description(), e.actualKey());
            return;
        }
        // A mount state of connected means the error says nothing about the connection, a failed
        // operation on one file for instance, so the reported status is left as it is.
        if (e.mountState() != MountStatus::State::connected) reportStatus(e.mountState(), e.description());
    } catch (const std::exception& e) {
        if (auto failure = dynamic_cast<const CloudCore::ProviderFailure*>(&e)) {
            if (failure->mountState() != MountStatus::State::connected) {
                auto described = dynamic_cast<const CloudCore::Error*>(&e);
                reportStatus(failure->mountState(), described ? described->description() : std::string(e.what()));
            }
            return;
        }
        if (auto posix = dynamic_cast<const CloudCore::POSIXError*>(&e)) {
            // Of the plain POSIX errors only ENOTCONN tells of a lost connection; others, such as
            // ENOENT, leave the status untouched.
            if (posix->code() == ENOTCONN)
                reportStatus(MountStatus::State::offline, std::string("Lost the connection to the server."));
        }
    } catch (...) {
    }
}

// ---- Kernel cache ----

void TolvenmarkVolume::invalidateKernelCache(std::vector<ItemPtr> changed, std::vector<ItemPtr> removed) {
    if (changed.empty() && removed.empty()) return;
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    if (weak.expired()) return;
    // The job holds the volume weakly, so waiting notices don't keep it alive, but it holds the
    // items themselves, which may have left the registry already.
    kernelCacheQueue_->submit([weak, changed = std::move(changed), removed = std::move(removed)] {
        auto volume = weak.lock();
        if (!volume) return;
        for (const auto& item : changed) volume->setKernelCacheState(*item, TolvenmarkFS::FSKernelCacheAction::changed);
        for (const auto& item : removed) volume->setKernelCacheState(*item, TolvenmarkFS::FSKernelCacheAction::removed);
    });
}

void TolvenmarkVolume::setKernelCacheState(const TolvenmarkItem& item, std::int64_t action) {
    // Argument pairs for setCacheStateForItem, tried in this order until one is accepted. An error
    // is logged only when all three are refused, and it is the last one.
    static constexpr std::int64_t attempts[3][2] = {{1, 1}, {0, 0}, {2, 1}};
    std::optional<FSError> error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = setCacheStateForItem(item, attempts[attempt][0], attempts[attempt][1], action);
        if (!error) {
            if (CloudCore::Log::debugEnabled())
                logger.debug("kernel cache invalidated path=" + item.path() + " action=" + std::to_string(action) +
                             " attempt=" + std::to_string(attempt));
            return;
        }
    }
    logger.error("setCacheState failed path=" + item.path() + " action=" + std::to_string(action) +
                 " error=" + error->description());
}

// Submits a marker job and waits for it; as the queue is serial, the notices submitted before it
// are done by then. Calling this from a job on that queue would wait for ever.
void TolvenmarkVolume::drainKernelCacheQueue() {
    std::promise<void> done;
    auto future = done.get_future();
    kernelCacheQueue_->submit([&done] { done.set_value(); });
    future.wait();
}

// ---- Lifecycle, capabilities, statistics ----

TolvenmarkFS::FSVolumeSupportedCapabilities TolvenmarkVolume::supportedVolumeCapabilities() {
    TolvenmarkFS::FSVolumeSupportedCapabilities capabilities;
    capabilities.setDoesNotSupportVolumeSizes(false);
    capabilities.setDoesNotSupportSettingFilePermissions(isReadOnly);
    capabilities.setCaseFormat(TolvenmarkFS::FSVolumeCaseFormat::sensitive);
    return capabilities;
}

// Answers at once from the last known figures. The refresh started here is queued, so its result
// normally serves a later call.
TolvenmarkFS::FSStatFSResult TolvenmarkVolume::volumeStatistics() {
    TolvenmarkFS::FSStatFSResult result("tolvenmarkfs");
    result.setBlockSize(4096);
    refreshSpaceIfStale();
    auto space = cachedSpace();
    if (space) {
        result.setTotalBytes(space->totalBytes);
        result.setFreeBytes(space->freeBytes);
        result.setAvailableBytes(isReadOnly ? 0 : space->availableBytes);
        result.setUsedBytes(space->usedBytes());
    } else {
        // Until a first answer arrives, a writable drive shows 1 TiB with 512 GiB used and 512 GiB
        // free, so that programs checking for room before a write are not turned away.
        constexpr std::uint64_t tebibyte = 1099511627776ull;
        constexpr std::uint64_t half = 549755813888ull;
        result.setTotalBytes(tebibyte);
        result.setFreeBytes(isReadOnly ? 0 : half);
        result.setAvailableBytes(isReadOnly ? 0 : half);
        result.setUsedBytes(half);
    }
    return result;
}

// Gives the provider a limited time to answer; a time-out and a failed query both come back as
// nullopt.
std::optional<CloudCore::CloudSpace> TolvenmarkVolume::fetchSpace(std::chrono::milliseconds timeout) {
    struct Race {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<CloudCore::CloudSpace> result;
    };
    // Shared by both threads, because the query may still write its result after this call has
    // returned.
    auto race = std::make_shared<Race>();
    // Provider calls cannot be cancelled: the query runs on its own thread, and a query that
    // outlives the time-out finishes there with its answer dropped.
    std::thread([provider = provider, race] {
        std::optional<CloudCore::CloudSpace> result;
        try {
            result = provider->space();
        } catch (...) {
        }
        std::lock_guard lock(race->mutex);
        race->result = result;
        race->done = true;
        race->cv.notify_all();
    }).detach();
    std::unique_lock lock(race->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    race->cv.wait_for(lock, timeout, [&] { return race->done; });
    if (!race->done) return std::nullopt;
    return race->result;
}

void TolvenmarkVolume::activateWithOptions(const TolvenmarkFS::FSTaskOptions&, TolvenmarkFS::FSItemReply reply) {
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak, reply = std::move(reply)] {
        auto volume = weak.lock();
        if (!volume) return reply(nullptr, FSError::posix(ENXIO));
        // Activation is held up by at most about four seconds and succeeds without the figures.
        // Storing them before startPolling matters: they count as a fresh check, so startPolling
        // sends no second query.
        auto space = volume->fetchSpace(std::chrono::seconds(4));
        if (space) volume->storeSpace(*space);
        volume->startPolling();
        reply(volume->rootItem, std::nullopt);
    });
}

void TolvenmarkVolume::deactivateWithOptions(const TolvenmarkFS::FSTaskOptions&, TolvenmarkFS::FSErrorReply reply) {
    // Polling is told to stop before the commit, so that no new round begins while the volume
    // shuts down.
    stopPolling();
    commitMetadata();
    reply(std::nullopt);
}

// A failed commit is logged and not passed on, so deactivation still replies with success.
void TolvenmarkVolume::commitMetadata() noexcept {
    try {
        metadata->commitPending();
    } catch (...) {
        logger.error("metadata cache commit failed error=" + fullDescription(std::current_exception()));
    }
}

void TolvenmarkVolume::mountWithOptions(const TolvenmarkFS::FSTaskOptions&, TolvenmarkFS::FSErrorReply reply) {
    reply(std::nullopt);
}

void TolvenmarkVolume::unmountWithReplyHandler(TolvenmarkFS::FSVoidReply reply) {
    stopPolling();
    // The job captures the parts it needs instead of the volume, so it runs to the end and replies
    // even if the volume is released meanwhile.
    VolumeTasks::uploads().submit(
        [metadata = metadata, provider = provider, statusStore = statusStore, accountID = accountID,
         reply = std::move(reply)] {
            // The order matters: uploads need the connection, so the flush comes before
            // disconnect, and the reply comes last. A failed flush doesn't stop the unmount.
            try {
                provider->flushAll();
            } catch (...) {
            }
            try {
                metadata->commitPending();
            } catch (...) {
                // Only cache rows are lost: the next listings rebuild them.
            }
            provider->disconnect();
            if (statusStore && accountID) statusStore->clear(*accountID);
            reply();
        });
}

void TolvenmarkVolume::synchronizeWithFlags(TolvenmarkFS::FSSyncFlags, TolvenmarkFS::FSErrorReply reply) {
    // Holds the volume strongly until the reply is sent. Unlike at unmount, a failed flush is
    // reported to the caller.
    VolumeTasks::uploads().submit([self = shared_from_this(), reply = std::move(reply)] {
        try {
            self->provider->flushAll();
            reply(std::nullopt);
        } catch (...) {
            reply(posixError(std::current_exception()));
        }
    });
}

// ---- Polling and free space ----

void TolvenmarkVolume::startPolling() {
    refreshSpaceIfStale();
    std::lock_guard lock(pollLock_);
    // A second start while polling is on does nothing, so one volume doesn't get two active
    // pollers.
    if (pollTask_) return;
    auto source = std::make_shared<std::stop_source>();
    pollTask_ = source;
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    auto tick = pollTick_;
    std::thread([weak, source, tick] {
        auto token = source->get_token();
        int counter = 0;
        // A round is due on every 15th tick; with a tick of one second that is every 15 seconds.
        // The volume is locked afresh in each block and released before the sleep, so the thread
        // doesn't keep it alive while waiting.
        while (!token.stop_requested()) {
            CloudCore::cancellableSleep(token, tick);
            bool flushOnly = false;
            {
                auto volume = weak.lock();
                if (!volume || token.stop_requested()) return;
                if (volume->statusStore && volume->accountID) {
                    CloudCore::DriveStorage storage(volume->statusStore->directory());
                    // A retry request for the account skips the remaining ticks and the directory
                    // refresh and goes straight to the uploads.
                    flushOnly = storage.takeRetryRequest(*volume->accountID);
                }
                if (!flushOnly && ++counter < 15) continue;
            }
            {
                auto volume = weak.lock();
                if (!volume || token.stop_requested()) return;
                if (!flushOnly) volume->pollWatchedDirectories(token);
                volume->flushPendingUploads();
            }
            if (token.stop_requested()) return;
            // Reset after a retry as well, so the next regular round comes a full 15 ticks later.
            counter = 0;
        }
    }).detach();
}

// Asks the thread to stop without waiting for it: a round under way ends at its next check of the
// token. Dropping the source lets startPolling begin anew with its own.
void TolvenmarkVolume::stopPolling() {
    std::lock_guard lock(pollLock_);
    if (pollTask_) pollTask_->request_stop();
    pollTask_.reset();
}

bool TolvenmarkVolume::isPolling() const {
    std::lock_guard lock(pollLock_);
    return pollTask_ != nullptr;
}

void TolvenmarkVolume::pollWatchedDirectories(std::stop_token token) {
    std::vector<std::pair<std::string, Date>> watched;
    {
        std::lock_guard lock(registryLock_);
        // Works on a copy, so the registry stays usable during the slow refreshes.
        watched.assign(watchedDirectories_.begin(), watchedDirectories_.end());
    }
    // Newest watch first, so the cut to 32 drops the directories watched longest ago.
    std::sort(watched.begin(), watched.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (watched.size() > 32) watched.resize(32);
    if (CloudCore::Log::debugEnabled()) {
        std::string joined;
        for (const auto& [dir, _] : watched) joined += (joined.empty() ? "" : ",") + dir;
        logger.debug("poll watched=" + joined);
    }
    for (const auto& [directory, _] : watched) {
        if (token.stop_requested()) return;
        std::optional<Date> synced;
        try {
            synced = metadata->syncedAt(directory);
        } catch (...) {
            synced.reset();
        }
        // A directory without a recorded sync, or whose sync time can't be read, is passed over.
        if (!synced) continue;
        double age = std::chrono::duration<double>(currentTime() - *synced).count();
        if (age < backgroundAge) continue;
        {
            std::lock_guard lock(registryLock_);
            // insert reports false when the directory is already being refreshed, which keeps two
            // refreshes of it from running at once.
            if (!refreshesInFlight_.insert(directory).second) continue;
        }
        bool failed = false;
        try {
            refresh(directory);
        } catch (...) {
            failed = true;
        }
        {
            std::lock_guard lock(registryLock_);
            // Cleared after a failure too; a leftover mark would keep the directory out of all
            // later rounds.
            refreshesInFlight_.erase(directory);
        }
        // One failure ends the round: on a dead connection, up to 32 directories would otherwise
        // have to fail one after another.
        if (failed) return;
    }
}

// Flushes waiting uploads and keeps the outcome in the drive's storage: a failure is recorded with
// its message and time, and a later success removes it. Without a status store or account there is
// nowhere to record it, and a failure is dropped.
void TolvenmarkVolume::flushPendingUploads() {
    if (!statusStore || !accountID) {
        try {
            provider->flushAll();
        } catch (...) {
        }
        return;
    }
    CloudCore::DriveStorage storage(statusStore->directory());
    try {
        provider->flushAll();
        if (storage.uploadProblem(*accountID)) storage.setUploadProblem(std::nullopt, *accountID);
    } catch (...) {
        CloudCore::UploadProblem problem;
        problem.message = fullDescription(std::current_exception());
        problem.at = CloudCore::now();
        storage.setUploadProblem(problem, *accountID);
    }
}

// Tests and claims under one lock, so of several callers at once just one gets true. That caller
// must clear spaceRefreshInFlight_ when done. After a check, calls 45 seconds later get false and
// calls from 60 seconds on get true.
bool TolvenmarkVolume::claimSpaceCheck() {
    std::lock_guard lock(registryLock_);
    if (spaceRefreshInFlight_) return false;
    if (spaceCheckedAt_ && std::chrono::duration<double>(currentTime() - *spaceCheckedAt_).count() < 60) return false;
    spaceRefreshInFlight_ = true;
    return true;
}

void TolvenmarkVolume::refreshSpaceIfStale() {
    if (!claimSpaceCheck()) return;
    std::weak_ptr<TolvenmarkVolume> weak = weak_from_this();
    VolumeTasks::requests().submit([weak] {
        auto volume = weak.lock();
        if (!volume) return;
        std::optional<CloudCore::CloudSpace> space;
        try {
            space = volume->provider->space();
        } catch (...) {
        }
        // A failed query keeps the old figures but still counts as a check, so a server that can't
        // answer is asked about once a minute and not on every statistics call.
        std::lock_guard lock(volume->registryLock_);
        if (space) volume->space_ = space;
        volume->spaceCheckedAt_ = volume->currentTime();
        volume->spaceRefreshInFlight_ = false;
    });
}

std::optional<CloudCore::CloudSpace> TolvenmarkVolume::cachedSpace() const {
    std::lock_guard lock(registryLock_);
    return space_;
}

void TolvenmarkVolume::storeSpace(const CloudCore::CloudSpace& space) {
    std::lock_guard lock(registryLock_);
    space_ = space;
    spaceCheckedAt_ = currentTime();
}

}  // namespace TolvenmarkExtension
