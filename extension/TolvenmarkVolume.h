#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/BlockCache.h"
#include "core/CloudItem.h"
#include "core/CloudProvider.h"
#include "core/Dates.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/MetadataStore.h"
#include "core/MountStatus.h"
#include "core/MountStatusStore.h"
#include "core/ThreadPool.h"
#include "core/UUID.h"
#include "extension/LocalChangeLog.h"
#include "extension/TolvenmarkItem.h"
#include "platform/fs/FSVolume.h"
#include "platform/fs/FSVolumeOperations.h"

namespace TolvenmarkExtension {

// Everything a volume is built from (the load fills it in).
struct VolumeConfiguration {
    std::shared_ptr<CloudCore::CloudProvider> provider;
    std::shared_ptr<CloudCore::MetadataStore> metadata;
    std::shared_ptr<CloudCore::BlockCache> cache;
    // The host-key pin step of an SFTP drive (with or without a vault): reads the SFTP provider's
    // captured key and pins it when the account has none. Absent for the other kinds of drive.
    std::function<void()> hostKeyPinner;
    bool isReadOnly = false;
    bool buffersWrites = false;
    std::optional<CloudCore::UUID> accountID;
    std::optional<CloudCore::MountStatusStore> statusStore;
    std::string volumeName;
    // The volume identifier (the account's UUID on a loaded volume).
    CloudCore::UUID volumeID;
    // The root's modification time (the time of the load).
    CloudCore::Date loadTime = CloudCore::now();
};

// The volume of one mounted drive: the item registry, the attribute rules and every file-system
// operation, served from the metadata store, the block cache and the provider. Operations that can be
// refused are checked on the calling thread; accepted work runs as one job per request on the shared
// pool and replies exactly once. A listing page of a folder whose stored listing is recent enough to
// serve is cut on the calling thread (it waits for no server). Background work holds the volume weakly.
//
// Item ids (paths) and names are bytes: the registry, the reclaimed identifiers and the watched and
// refreshing directories are keyed by the id exactly as the provider gave it, so two names that
// differ only in Unicode normalisation are two items.
//
// Lock order: the registry lock first, an item's own lock inside it, never the reverse; neither is
// held across provider, store or cache calls.
class TolvenmarkVolume : public TolvenmarkFS::FSVolume,
                         public TolvenmarkFS::FSVolumeOperations,
                         public TolvenmarkFS::FSVolumeOpenCloseOperations,
                         public TolvenmarkFS::FSVolumeReadWriteOperations,
                         public TolvenmarkFS::FSVolumeXattrOperations,
                         public TolvenmarkFS::FSVolumeDataCacheHandler,
                         public std::enable_shared_from_this<TolvenmarkVolume> {
public:
    using ItemPtr = std::shared_ptr<TolvenmarkItem>;
    using FSItemPtr = std::shared_ptr<TolvenmarkFS::FSItem>;
    using FSError = TolvenmarkFS::FSError;
    using FSFileName = TolvenmarkFS::FSFileName;

    static std::shared_ptr<TolvenmarkVolume> make(VolumeConfiguration configuration);
    virtual ~TolvenmarkVolume();
    TolvenmarkVolume(const TolvenmarkVolume&) = delete;
    TolvenmarkVolume& operator=(const TolvenmarkVolume&) = delete;

    // Fixed fields.
    const std::shared_ptr<CloudCore::CloudProvider> provider;
    const std::shared_ptr<CloudCore::MetadataStore> metadata;
    const std::shared_ptr<CloudCore::BlockCache> cache;
    const std::function<void()> hostKeyPinner;
    const bool isReadOnly;
    const bool buffersWrites;
    const std::optional<CloudCore::UUID> accountID;
    const std::optional<CloudCore::MountStatusStore> statusStore;
    const CloudCore::Log logger{"tech.vellacorde.tolvenmark.extension", "volume"};
    const ItemPtr rootItem;

    // ---- File-system operations ----
    bool mountsReadOnly() const override { return isReadOnly; }

    TolvenmarkFS::FSVolumeSupportedCapabilities supportedVolumeCapabilities() override;
    TolvenmarkFS::FSStatFSResult volumeStatistics() override;
    void activateWithOptions(const TolvenmarkFS::FSTaskOptions& options, TolvenmarkFS::FSItemReply reply) override;
    void deactivateWithOptions(const TolvenmarkFS::FSTaskOptions& options, TolvenmarkFS::FSErrorReply reply) override;
    void mountWithOptions(const TolvenmarkFS::FSTaskOptions& options, TolvenmarkFS::FSErrorReply reply) override;
    void unmountWithReplyHandler(TolvenmarkFS::FSVoidReply reply) override;
    void synchronizeWithFlags(TolvenmarkFS::FSSyncFlags flags, TolvenmarkFS::FSErrorReply reply) override;

    void getAttributes(const TolvenmarkFS::FSItemGetAttributesRequest& desiredAttributes, FSItemPtr item,
                       TolvenmarkFS::FSAttributesReply reply) override;
    void setAttributes(std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest> newAttributes, FSItemPtr item,
                       TolvenmarkFS::FSAttributesReply reply) override;
    void lookupItemNamed(const FSFileName& name, FSItemPtr directory, TolvenmarkFS::FSItemNameReply reply) override;
    void reclaimItem(FSItemPtr item, TolvenmarkFS::FSErrorReply reply) override;
    void readSymbolicLink(FSItemPtr item, TolvenmarkFS::FSNameReply reply) override;
    void createItemNamed(const FSFileName& name, TolvenmarkFS::FSItem::ItemType type, FSItemPtr directory,
                         std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest> newAttributes,
                         TolvenmarkFS::FSItemNameReply reply) override;
    void createSymbolicLinkNamed(const FSFileName& name, FSItemPtr directory,
                                 std::shared_ptr<TolvenmarkFS::FSItemSetAttributesRequest> newAttributes,
                                 const FSFileName& linkContents, TolvenmarkFS::FSItemNameReply reply) override;
    void createLinkToItem(FSItemPtr item, const FSFileName& name, FSItemPtr directory,
                          TolvenmarkFS::FSNameReply reply) override;
    void removeItem(FSItemPtr item, const FSFileName& name, FSItemPtr directory,
                    TolvenmarkFS::FSErrorReply reply) override;
    void renameItem(FSItemPtr item, FSItemPtr sourceDirectory, const FSFileName& sourceName,
                    const FSFileName& destinationName, FSItemPtr destinationDirectory, FSItemPtr overItem,
                    TolvenmarkFS::FSNameReply reply) override;
    void enumerateDirectory(FSItemPtr directory, TolvenmarkFS::FSDirectoryCookie startingAtCookie,
                            TolvenmarkFS::FSDirectoryVerifier verifier,
                            std::shared_ptr<const TolvenmarkFS::FSItemGetAttributesRequest> providingAttributes,
                            std::shared_ptr<TolvenmarkFS::FSDirectoryEntryPacker> packer,
                            TolvenmarkFS::FSEnumerateReply reply) override;

    bool isOpenCloseInhibited() override { return !buffersWrites; }
    void setOpenCloseInhibited(bool) override {}
    void openItem(FSItemPtr item, TolvenmarkFS::FSVolumeOpenModes modes, TolvenmarkFS::FSErrorReply reply) override;
    void closeItem(FSItemPtr item, TolvenmarkFS::FSVolumeOpenModes keepingModes,
                   TolvenmarkFS::FSErrorReply reply) override;

    void readFromFile(FSItemPtr item, std::int64_t offset, std::size_t length,
                      std::shared_ptr<TolvenmarkFS::FSMutableFileDataBuffer> buffer,
                      TolvenmarkFS::FSByteCountReply reply) override;
    void writeContents(CloudCore::Bytes contents, FSItemPtr item, std::int64_t offset,
                       TolvenmarkFS::FSByteCountReply reply) override;
    // Through the provider's append: the size afterwards is the one the remote side reports, and
    // the kernel's cached pages and attributes of the file are dropped (it placed the bytes where
    // it believed the end was).
    void appendContents(CloudCore::Bytes contents, FSItemPtr item, std::int64_t offset,
                        TolvenmarkFS::FSByteCountReply reply) override;

    void getXattrNamed(const FSFileName& name, FSItemPtr item, TolvenmarkFS::FSDataReply reply) override;
    void setXattrNamed(const FSFileName& name, std::optional<CloudCore::Bytes> value, FSItemPtr item,
                       TolvenmarkFS::FSSetXattrPolicy policy, TolvenmarkFS::FSErrorReply reply) override;
    void listXattrsOfItem(FSItemPtr item, TolvenmarkFS::FSXattrNamesReply reply) override;

    void openItem(FSItemPtr item, TolvenmarkFS::FSVolumeOpenModes modes, std::int64_t cacheMode,
                  const TolvenmarkFS::FSContext& context, TolvenmarkFS::FSOpenItemReply reply) override;
    void closeItem(FSItemPtr item, const TolvenmarkFS::FSContext& context, TolvenmarkFS::FSVoidReply reply) override;
    void upgradeItem(FSItemPtr item, std::int64_t cacheMode, const TolvenmarkFS::FSContext& context,
                     TolvenmarkFS::FSUpgradeItemReply reply) override;

    // ---- Registry, attributes, errors ----

    // The registered item for the record's id, registering a new one under the parent when there is
    // none. An item registered under the same id with the other type (a file replaced by a directory
    // or the reverse) leaves the registry and a new item takes its place.
    ItemPtr item(const CloudCore::CloudItem& record, const TolvenmarkItem& parent);
    // item() for each record of records[begin, end) that `wanted` takes, under one hold of the
    // registry lock; `found` gets one element per record (nullptr for those not wanted).
    void items(const std::vector<CloudCore::CloudItem>& records, std::size_t begin, std::size_t end,
               const TolvenmarkItem& parent, const std::function<bool(const CloudCore::CloudItem&)>& wanted,
               std::vector<ItemPtr>& found);
    // The registered item for an id, if any.
    ItemPtr registeredItem(const std::string& id);
    TolvenmarkFS::FSItemAttributes attributes(const TolvenmarkItem& item) const;
    // Forgets an item the kernel no longer uses (its lookup count reached zero).
    void reclaimItem(const ItemPtr& item);
    // Any error as the POSIX error answered to the kernel: provider failures and POSIX errors keep
    // their code and description; anything else is EIO without a description.
    static FSError posixError(std::exception_ptr error);
    void logFailure(const std::string& operation, const std::string& path, std::exception_ptr error) const;
    static std::string fullDescription(std::exception_ptr error);

    // ---- Status reporting ----
    void reportStatus(CloudCore::MountStatus::State state, std::optional<std::string> message = std::nullopt,
                      std::optional<std::string> serverHostKey = std::nullopt);
    void reportFailure(std::exception_ptr error);

    // ---- Directory freshness ----
    void watch(const std::string& directory);
    bool ensureFresh(const std::string& directory);
    void refreshInBackground(const std::string& directory, CloudCore::Date syncedAt);
    // Where the provider lists cheaply, the subfolders never listed of a folder whose first page
    // was read are listed in the background, in listing order (at most `prefetchLimit` of them), so
    // that a walk through the tree finds them listed. A request for a folder whose prefetch has
    // begun waits for it; one whose prefetch has not begun takes it over.
    void prefetchSubfolders(const std::vector<CloudCore::CloudItem>& children);
    // Waits for the prefetch of `directory` if one is running (true: it ran); a queued one is
    // called off, for the caller to list the folder itself.
    bool joinPrefetch(const std::string& directory);
    std::vector<CloudCore::CloudItem> refresh(const std::string& directory);
    void applyRemoteChanges(const std::string& directory, const std::vector<CloudCore::CloudItem>& listing,
                            const std::optional<std::vector<CloudCore::CloudItem>>& previous);
    std::optional<CloudCore::CloudItem> lookupChild(const std::string& name, const std::string& directory);
    // 0 (the initial verifier) for a directory never listed.
    std::uint64_t directoryVerifier(const std::string& directory);
    // The verifier of a listing made at `syncedAt` (none: never listed).
    static std::uint64_t verifierAt(const std::optional<CloudCore::Date>& syncedAt);
    // The children an enumeration of `directory` at `verifier` began with, if still kept.
    std::shared_ptr<const std::vector<CloudCore::CloudItem>> enumerationSnapshot(const std::string& directory,
                                                                                 std::uint64_t verifier);
    // Keeps them, with the listing time the verifier was made of and the count of replaced listings
    // read before that time was read.
    void keepEnumerationSnapshot(const std::string& directory, std::uint64_t verifier,
                                 std::shared_ptr<const std::vector<CloudCore::CloudItem>> children,
                                 std::optional<CloudCore::Date> syncedAt = std::nullopt,
                                 std::uint64_t listingsReplaced = 0);
    // The kept children of `directory` at `verifier` when a later page may be cut from them without
    // asking the store again: no listing was replaced since they were read, the listing is not
    // stale, and the folder is still registered at its path (not removed or moved through the
    // mount). Gives their listing time too.
    std::shared_ptr<const std::vector<CloudCore::CloudItem>> continuedEnumeration(const ItemPtr& directory,
                                                                                const std::string& path,
                                                                                std::uint64_t verifier,
                                                                                CloudCore::Date& syncedAt);

    // Cuts one page from the listing of `directory` at `current` (its verifier now) and replies.
    // `synced` and `listingsReplaced` are what `current` was made of (kept with a new snapshot);
    // `listed`, when given, is the kept listing the page is cut from.
    void enumeratePage(const ItemPtr& directory, const std::string& path, std::uint64_t current,
                       std::optional<CloudCore::Date> synced, std::uint64_t listingsReplaced,
                       TolvenmarkFS::FSDirectoryCookie cookie, TolvenmarkFS::FSDirectoryVerifier verifier,
                       bool withAttributes, TolvenmarkFS::FSDirectoryEntryPacker& packer,
                       const TolvenmarkFS::FSEnumerateReply& reply,
                       std::shared_ptr<const std::vector<CloudCore::CloudItem>> listed = nullptr);

    // The work of writeContents and appendContents.
    void writeThrough(CloudCore::Bytes contents, FSItemPtr item, std::int64_t offset, bool append,
                      TolvenmarkFS::FSByteCountReply reply);

    // ---- Kernel cache (runs on the volume's serial kernel-cache worker) ----
    void invalidateKernelCache(std::vector<ItemPtr> changed, std::vector<ItemPtr> removed);
    void setKernelCacheState(const TolvenmarkItem& item, std::int64_t action);
    // Waits until the kernel-cache work submitted so far has run (tests).
    void drainKernelCacheQueue();

    // ---- Namespace bookkeeping ----
    std::vector<std::string> dropRegistryEntries(const std::string& under);
    void forgetItems(const std::string& under);
    std::vector<std::pair<std::string, ItemPtr>> rekeyRegistryEntries(const std::string& from, const std::string& to,
                                                                      const CloudCore::CloudItem& record);
    void recordMove(const ItemPtr& item, const std::string& from, const CloudCore::CloudItem& record,
                    const TolvenmarkItem& into);

    // ---- Lifecycle, polling, free space ----
    // Races the provider's space query against the time-out; nothing on failure or time-out.
    std::optional<CloudCore::CloudSpace> fetchSpace(std::chrono::milliseconds timeout);
    void startPolling();
    void stopPolling();
    // Commits the metadata store's batched changes (a failure is logged: only cache rows are lost).
    void commitMetadata() noexcept;
    bool isPolling() const;
    void pollWatchedDirectories(std::stop_token token);
    void flushPendingUploads();
    void refreshSpaceIfStale();
    bool claimSpaceCheck();
    std::optional<CloudCore::CloudSpace> cachedSpace() const;
    void storeSpace(const CloudCore::CloudSpace& space);

    // Test hooks: the clock of freshness decisions and the poll tick.
    void setClockForTesting(std::function<CloudCore::Date()> clock);
    void setPollTickForTesting(std::chrono::milliseconds tick);

    // Introspection for tests.
    std::size_t registeredCount() const;
    std::size_t reclaimedCount() const;
    std::optional<std::uint64_t> reclaimedIdentifier(const std::string& path) const;
    std::optional<CloudCore::Date> watchedAt(const std::string& directory) const;
    bool isRefreshInFlight(const std::string& directory) const;
    std::optional<CloudCore::MountStatus::State> lastReportedStatus() const;

    // Freshness constants.
    static constexpr double staleAge = 600;
    static constexpr double backgroundAge = 30;
    // A miss in a listing at most this old asks the provider for the one name, not a new listing.
    static constexpr double missGraceAge = 2;
    static constexpr std::size_t prefetchLimit = 128;
    static constexpr std::size_t reclaimedLimit = 100000;

    CloudCore::Date currentTime() const;

protected:
    explicit TolvenmarkVolume(VolumeConfiguration configuration);

private:
    // Erases the entries of `map` at `under` or below it for which `take(entry)` says so (it sees
    // each such entry first).
    template <class Map, class Take>
    static void eraseUnder(Map& map, const std::string& under, Take take);
    ItemPtr registerUnlocked(const CloudCore::CloudItem& record, std::uint64_t parentIdentifier);

    mutable std::mutex registryLock_;
    std::optional<CloudCore::MountStatus::State> lastReportedStatus_;
    // Ordered by path: the keys at and below a folder are one range (refreshes, removals and moves
    // visit only that range, not every item the volume knows).
    std::map<std::string, ItemPtr> itemsByPath_;
    std::map<std::string, std::uint64_t> reclaimedIdentifiers_;
    std::uint64_t nextItemID_ = 3;
    std::set<std::string> refreshesInFlight_;
    struct Prefetch {
        bool started = false;
        std::shared_future<void> done;
    };
    std::map<std::string, std::shared_ptr<Prefetch>> prefetches_;
    std::unordered_map<std::string, CloudCore::Date> watchedDirectories_;
    std::optional<CloudCore::CloudSpace> space_;
    std::optional<CloudCore::Date> spaceCheckedAt_;
    bool spaceRefreshInFlight_ = false;

    // The status record is written in report order: one writer at a time, newest state last.
    std::mutex statusWriteLock_;
    std::uint64_t statusSequence_ = 0;
    std::uint64_t statusWritten_ = 0;

    mutable std::mutex pollLock_;
    std::shared_ptr<std::stop_source> pollTask_;

    std::shared_ptr<CloudCore::SerialQueue> kernelCacheQueue_;

    // Changes made through the mount that folder listings on their way must not undo: noted after
    // the provider made them and before they are recorded.
    LocalChangeLog localChanges_;

    // The children listed by the latest enumerations that began, by folder and verifier: the pages
    // after the first are cut from the same list, so cookies (positions) stay valid between pages
    // and a page costs no new query. A few folders only; the oldest goes first.
    struct EnumerationSnapshot {
        std::string directory;
        std::uint64_t verifier = 0;
        std::shared_ptr<const std::vector<CloudCore::CloudItem>> children;
        std::optional<CloudCore::Date> syncedAt;
        std::uint64_t listingsReplaced = 0;
    };
    // How many listings refresh() has stored: a kept snapshot read before the latest one may be
    // older than the store's listing, so its later pages ask the store again.
    std::atomic<std::uint64_t> listingsReplaced_{0};
    static constexpr std::size_t enumerationSnapshots = 16;
    std::mutex enumerationLock_;
    std::deque<EnumerationSnapshot> enumerations_;

    mutable std::mutex clockLock_;
    std::function<CloudCore::Date()> clock_;
    std::chrono::milliseconds pollTick_{2000};
};

}  // namespace TolvenmarkExtension
