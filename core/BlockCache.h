#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/CloudProvider.h"
#include "core/ThreadPool.h"

namespace CloudCore {

// One block of one item. Item ids compare byte for byte.
struct BlockKey {
    std::string itemID;
    std::int64_t blockIndex = 0;

    friend bool operator==(const BlockKey& a, const BlockKey& b);
};

// What the cache did since it was made.
struct BlockCacheMetrics {
    std::int64_t hits = 0;                 // blocks served from memory
    std::int64_t misses = 0;               // blocks not in memory when asked for
    std::int64_t coalesced = 0;            // misses that joined a fetch already running
    std::int64_t fetches = 0;              // provider reads that succeeded
    std::int64_t bytesFetched = 0;         // bytes those reads returned
    std::int64_t evictions = 0;            // blocks dropped to make room
    std::int64_t prefetches = 0;           // blocks requested ahead of the reader
    std::int64_t cancelledPrefetches = 0;  // read-ahead runs given up after a seek

    friend bool operator==(const BlockCacheMetrics&, const BlockCacheMetrics&) = default;
};

}  // namespace CloudCore

template <>
struct std::hash<CloudCore::BlockKey> {
    size_t operator()(const CloudCore::BlockKey& key) const noexcept;
};

namespace CloudCore {

// The in-memory cache of file contents of one volume, over its provider.
//
// Files are divided into blocks of `blockSize` bytes; at most `maxBlocks` of them are kept, least
// recently used first out. A missing block is fetched with one ranged provider read; readers of a
// block that is already being fetched wait for that fetch instead of starting another; sequential
// reading starts read-ahead runs of up to `prefetchRun` blocks.
//
// Threads: the mutex guards the state only; it is never held across a provider read or a wait.
// A demand fetch runs on the thread of the reader that needs it; read-ahead runs go to the
// cache's own fetch threads, and a reader that needs a block of a read-ahead run that has not
// started yet runs it on its own thread. So a reader never depends on a free thread of any pool.
class BlockCache {
public:
    using Block = std::shared_ptr<const Bytes>;
    using Blocks = std::vector<Block>;

    // The fetch of one run of blocks, shared by every reader that waits for one of them.
    class Task {
    public:
        // The run's blocks, or the provider's error.
        const std::shared_future<Blocks>& result() const { return future_; }
        bool cancelled() const { return stop_.stop_requested(); }

    private:
        friend class BlockCache;
        Task(std::string itemID, std::int64_t first, std::int64_t count, std::uint64_t fetchID, std::uint64_t generation)
            : itemID_(std::move(itemID)), first_(first), count_(count),
              fetchID_(fetchID), generation_(generation) {}
        bool claim() { return !claimed_.exchange(true); }
        // Copies the run's bytes [from, to) (run-relative) into `into` when they have arrived and the
        // run has not finished (after that they are in the run's blocks). Caller holds fillMutex_.
        bool copyIfInPlace(std::int64_t from, std::int64_t to, std::uint8_t* into) const;

        const std::string itemID_;  // the key of the run's blocks, and what the provider is asked for
        const std::int64_t first_;
        const std::int64_t count_;
        const std::uint64_t fetchID_;
        const std::uint64_t generation_;
        std::promise<Blocks> promise_;
        std::shared_future<Blocks> future_ = promise_.get_future().share();
        std::stop_source stop_;
        std::atomic<bool> claimed_{false};  // set by the one thread that performs the fetch

        // The run's bytes as they arrive, for readers that need only a part of them. The fetch
        // begins at `pivot_` (the piece a demand reader waits for) and fetches the bytes before it
        // last. Guarded by fillMutex_; readers copy under it, so the buffer never changes under them.
        std::int64_t pivot_ = 0;
        mutable std::mutex fillMutex_;
        std::condition_variable filled_;
        const std::uint8_t* base_ = nullptr;  // the run's buffer while the fetch runs
        std::int64_t fromPivot_ = 0;          // bytes in place from pivot_
        std::int64_t beforePivot_ = 0;        // bytes in place from the run's start
        bool finished_ = false;
    };

    // The registration of one block that a started run will deliver.
    struct InFlightFetch {
        std::uint64_t id = 0;          // the run's fetch id
        std::uint64_t generation = 0;  // the item's generation when the run started
        std::shared_ptr<Task> task;
        std::int64_t slot = 0;         // the block's position in the run
        bool prefetchOnly = false;     // no demand reader waits for this block
    };

    // One started fetch of consecutive blocks.
    struct Run {
        std::string itemID;
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::uint64_t fetchID = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<Task> task;
    };

    // One cached block.
    struct Entry {
        BlockKey key;
        Block data;
    };

    static constexpr std::int64_t defaultBlockSize = 4 * 1024 * 1024;
    static constexpr std::int64_t defaultMaxBlocks = 16;
    static constexpr std::int64_t streamingBlockSize = 1024 * 1024;
    static constexpr std::int64_t streamingMaxBlocks = 64;
    static constexpr std::int64_t streamingPrefetch = 8;
    static constexpr std::int64_t streamingPrefetchRun = 4;
    // Threads that run read-ahead fetches.
    static constexpr std::size_t fetchThreads = 4;

    // Out-of-range settings are clamped: maxBlocks ≥ 1, prefetchCount ≥ 0, blockSize ≥ 4096,
    // prefetchAfterSeek ≥ 0, prefetchRun ≥ 1.
    BlockCache(std::int64_t maxBlocks, std::int64_t prefetchCount, std::int64_t blockSize,
               std::int64_t prefetchAfterSeek, std::int64_t prefetchRun, std::shared_ptr<CloudProvider> provider);
    // Gives up read-ahead runs that have not started and waits for the provider reads that have.
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    std::int64_t blockSize() const { return blockSize_; }
    std::int64_t maxBlocks() const { return maxBlocks_; }
    const std::shared_ptr<CloudProvider>& provider() const { return provider_; }
    std::int64_t prefetchCount() const { return prefetchCount_; }
    std::int64_t prefetchAfterSeek() const { return prefetchAfterSeek_; }
    std::int64_t prefetchRun() const { return prefetchRun_; }

    // Snapshots of the state (for tests and diagnostics).
    std::vector<Entry> entries() const;  // least recently used first
    std::unordered_map<std::string, std::int64_t> lastAccessedBlock() const;
    std::unordered_map<BlockKey, InFlightFetch> inFlight() const;
    std::unordered_map<std::string, std::uint64_t> generations() const;
    std::uint64_t nextFetchID() const;
    BlockCacheMetrics metrics() const;

    // The bytes of the item from `offset`, at most `length` of them: fewer where the file ends.
    // Blocks until they are there; throws the provider's error. A length below 1 gives no bytes.
    // A negative offset, or a range reaching past the largest offset the cache can address, is
    // refused with POSIXError(EINVAL).
    Bytes read(const std::string& itemID, std::int64_t offset, std::int64_t length);
    Bytes read(const std::string& itemID, ByteRange range) { return read(itemID, range.lowerBound, range.count()); }

    // The same bytes, copied into `into` (room for `length` bytes). `ready` is called once with
    // their count as soon as they are all in place: a block is the cache's unit, but a reader is
    // answered when the part it asked for has arrived, while the fetch of the rest of the block
    // (which this call may be running) goes on. Returns the count once that fetch is done too.
    // Throws the provider's error only when it comes before `ready` was called; a later one (for
    // the rest of a block) is left to the next reader of that block.
    std::int64_t read(const std::string& itemID, std::int64_t offset, std::int64_t length, std::uint8_t* into,
                      const std::function<void(std::int64_t count)>& ready);

    // Where a demand fetch of a block begins when the reader needs a part further in: the piece
    // holding the reader's first byte, rounded down to this.
    static constexpr std::int64_t pieceSize = 64 * 1024;

    // Forgets everything cached or being fetched for the item: the next read fetches again.
    void invalidate(const std::string& itemID);

    BlockCacheMetrics statistics() const;

    // Bytes of block data held in memory (at most maxBlocks × blockSize; besides these the cache
    // keeps at most prefetchRun spare block buffers).
    std::int64_t residentBytes() const;

private:
    struct KeyView {
        std::string_view itemID;
        std::int64_t blockIndex;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const KeyView& key) const noexcept;
        size_t operator()(const BlockKey& key) const noexcept { return (*this)(KeyView{key.itemID, key.blockIndex}); }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const BlockKey& k) { return {k.itemID, k.blockIndex}; }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            KeyView x = view(a), y = view(b);
            return x.blockIndex == y.blockIndex && x.itemID == y.itemID;
        }
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

    // The ones marked so expect mutex_ held.
    // Copies [lo, hi) of one block into `into`, fetching or joining its fetch as needed; calls
    // `inPlace` (when given) as soon as the part is there. Returns the count (fewer at the end of the file).
    std::int64_t copyPart(const std::string& itemID, std::int64_t index, std::int64_t lo, std::int64_t hi,
                          std::uint8_t* into, const std::function<void(std::int64_t)>& inPlace);
    Run startRun(const std::string& itemID, std::int64_t first, std::int64_t count, bool prefetchOnly,
                 std::int64_t pivot = 0);  // locked
    // Fetches the run on this thread; `progress` runs on it each time more bytes are in place.
    void perform(Task& task, const std::function<void()>& progress = {});
    void store(KeyView key, Block data);  // locked
    struct SpareBuffers;
    static Blocks split(Bytes data, std::int64_t count, std::int64_t blockSize, SpareBuffers& spares);
    void prefetch(const std::string& itemID, std::int64_t after, std::int64_t count,
                  std::vector<Run>& started);  // locked
    void cancelStalePrefetches(std::string_view itemID, std::int64_t first, std::int64_t through);    // locked
    void launch(std::vector<Run>& runs) noexcept;  // empties the runs' task pointers
    std::list<Entry>::iterator findEntry(KeyView key);                                                // locked
    Block cachedBlock(KeyView key);                                                                   // locked

    const std::int64_t blockSize_;
    const std::int64_t maxBlocks_;
    const std::shared_ptr<CloudProvider> provider_;
    const std::int64_t prefetchCount_;
    const std::int64_t prefetchAfterSeek_;
    const std::int64_t prefetchRun_;
    const std::int64_t blockLimit_;  // block indexes stay below this, so byte offsets never overflow
    const std::shared_ptr<SpareBuffers> spares_;  // at most one run's worth of buffers

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    std::int64_t residentBytes_ = 0;
    TextMap<std::int64_t> lastAccessedBlock_;
    std::unordered_map<BlockKey, InFlightFetch, KeyHash, KeyEqual> inFlight_;
    TextMap<std::uint64_t> generations_;
    std::uint64_t nextFetchID_ = 0;
    BlockCacheMetrics metrics_;
    std::atomic<bool> closing_{false};

    ThreadPool fetchPool_;  // last: destroyed (joined) first, while the state above still exists
};

}  // namespace CloudCore
