#include "core/BlockCache.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "core/Errors.h"

namespace CloudCore {

namespace {

constexpr std::int64_t minimumBlockSize = 4096;
constexpr std::size_t maxTrackedItems = 256;
// Largest result buffer reserved up front; longer reads grow it as blocks arrive.
constexpr std::int64_t maxReservation = 64 * 1024 * 1024;

std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

// Buffers of blocks that left the cache, kept for the next run of several blocks to be split into,
// so that streaming does not allocate (and fault in) fresh memory for every block. A block made
// here hands its buffer back when its last holder lets go of it, whichever thread that is.
struct BlockCache::SpareBuffers : std::enable_shared_from_this<SpareBuffers> {
    SpareBuffers(std::size_t limit, std::int64_t blockSize) : limit(limit), blockSize(blockSize) {}

    std::vector<Bytes> take(std::int64_t count) {
        std::lock_guard lock(mutex);
        std::vector<Bytes> out;
        while (!buffers.empty() && static_cast<std::int64_t>(out.size()) < count) {
            out.push_back(std::move(buffers.back()));
            buffers.pop_back();
        }
        return out;
    }

    Block make(Bytes bytes) {
        if (limit == 0) return std::make_shared<Bytes>(std::move(bytes));
        return Block(new Bytes(std::move(bytes)), [self = shared_from_this()](Bytes* data) {
            std::unique_ptr<Bytes> owned(data);
            self->giveBack(std::move(*owned));
        });
    }

    // Keeps a buffer of one block's capacity while there is room.
    void giveBack(Bytes&& buffer) {
        const auto capacity = static_cast<std::int64_t>(buffer.capacity());
        if (capacity < blockSize || capacity > blockSize + minimumBlockSize) return;
        std::lock_guard lock(mutex);
        if (buffers.size() < limit) buffers.push_back(std::move(buffer));
    }

    const std::size_t limit;
    const std::int64_t blockSize;
    std::mutex mutex;
    std::vector<Bytes> buffers;
};

// Splits what the provider returned for a run into `count` blocks by position, copying into spare
// buffers where there are some. Bytes beyond the requested range (which a well-behaved provider
// never returns) are dropped.
BlockCache::Blocks BlockCache::split(Bytes data, std::int64_t count, std::int64_t blockSize, SpareBuffers& spares) {
    const auto limit = static_cast<std::size_t>(count * blockSize);
    if (data.size() > limit) data.resize(limit);
    Blocks blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    if (count == 1) {
        if (data.capacity() > data.size() + minimumBlockSize) data.shrink_to_fit();
        blocks.push_back(spares.make(std::move(data)));
        return blocks;
    }
    std::vector<Bytes> buffers = spares.take(count);
    const std::size_t n = data.size();
    for (std::int64_t k = 0; k < count; ++k) {
        std::size_t lo = std::min(static_cast<std::size_t>(k * blockSize), n);
        std::size_t hi = std::min(static_cast<std::size_t>((k + 1) * blockSize), n);
        Bytes block;
        if (!buffers.empty() && static_cast<std::int64_t>(hi - lo) == blockSize) {
            block = std::move(buffers.back());
            buffers.pop_back();
            block.clear();
        }
        block.insert(block.end(), data.begin() + static_cast<std::ptrdiff_t>(lo),
                     data.begin() + static_cast<std::ptrdiff_t>(hi));
        blocks.push_back(spares.make(std::move(block)));
    }
    for (Bytes& unused : buffers) spares.giveBack(std::move(unused));
    return blocks;
}

bool operator==(const BlockKey& a, const BlockKey& b) {
    return a.blockIndex == b.blockIndex && a.itemID == b.itemID;
}

std::size_t BlockCache::KeyHash::operator()(const KeyView& key) const noexcept {
    return mix(std::hash<std::string_view>{}(key.itemID), std::hash<std::int64_t>{}(key.blockIndex));
}

BlockCache::BlockCache(std::int64_t maxBlocks, std::int64_t prefetchCount, std::int64_t blockSize,
                       std::int64_t prefetchAfterSeek, std::int64_t prefetchRun, std::shared_ptr<CloudProvider> provider)
    : blockSize_(std::max(blockSize, minimumBlockSize)),
      maxBlocks_(std::max<std::int64_t>(maxBlocks, 1)),
      provider_(std::move(provider)),
      prefetchCount_(std::max<std::int64_t>(prefetchCount, 0)),
      prefetchAfterSeek_(std::max<std::int64_t>(prefetchAfterSeek, 0)),
      prefetchRun_(std::max<std::int64_t>(prefetchRun, 1)),
      blockLimit_(std::numeric_limits<std::int64_t>::max() / blockSize_),
      spares_(std::make_shared<SpareBuffers>(prefetchRun_ > 1 ? static_cast<std::size_t>(prefetchRun_) : 0, blockSize_)),
      fetchPool_(fetchThreads, "tm-blockfetch") {}

BlockCache::~BlockCache() {
    closing_.store(true);
    std::lock_guard lock(mutex_);
    for (auto& [key, fetch] : inFlight_) fetch.task->stop_.request_stop();
    // fetchPool_ is destroyed next: runs that have not started end at once as cancelled.
}

// MARK: - State snapshots

std::vector<BlockCache::Entry> BlockCache::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::unordered_map<std::string, std::int64_t> BlockCache::lastAccessedBlock() const {
    std::lock_guard lock(mutex_);
    return {lastAccessedBlock_.begin(), lastAccessedBlock_.end()};
}

std::unordered_map<BlockKey, BlockCache::InFlightFetch> BlockCache::inFlight() const {
    std::lock_guard lock(mutex_);
    return {inFlight_.begin(), inFlight_.end()};
}

std::unordered_map<std::string, std::uint64_t> BlockCache::generations() const {
    std::lock_guard lock(mutex_);
    return {generations_.begin(), generations_.end()};
}

std::uint64_t BlockCache::nextFetchID() const {
    std::lock_guard lock(mutex_);
    return nextFetchID_;
}

BlockCacheMetrics BlockCache::metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

BlockCacheMetrics BlockCache::statistics() const { return metrics(); }

std::int64_t BlockCache::residentBytes() const {
    std::lock_guard lock(mutex_);
    return residentBytes_;
}

// MARK: - Reading

Bytes BlockCache::read(const std::string& itemID, std::int64_t offset, std::int64_t length) {
    if (length < 1) return {};
    const std::int64_t addressableEnd = blockLimit_ * blockSize_;
    if (offset < 0 || offset > addressableEnd || length > addressableEnd - offset)
        throw POSIXError(EINVAL, "Read range out of bounds");

    const std::string_view id = itemID;
    const std::int64_t first = offset / blockSize_;
    const std::int64_t end = offset + length;
    const std::int64_t last = (end - 1) / blockSize_;

    // The access pattern and the read-ahead are settled before the first block is waited for.
    std::vector<Run> started;
    Block firstBlock;  // the first block when it is cached, looked up under the same lock
    bool deferReadAhead = false;
    {
        std::lock_guard lock(mutex_);
        auto accessed = lastAccessedBlock_.find(id);
        bool sequential = false;
        bool advanced = false;
        if (accessed != lastAccessedBlock_.end()) {
            const std::int64_t b = accessed->second;
            const std::int64_t window = std::max(prefetchCount_, prefetchAfterSeek_);
            if (first >= b - 2 && first - b - 1 <= window) {
                sequential = true;
                advanced = b < last;
                accessed->second = std::max(b, last);
            }
        }
        if (sequential) {
            if (advanced && prefetchCount_ > 0) prefetch(itemID, last, prefetchCount_, started);
        } else {
            if (accessed != lastAccessedBlock_.end()) {
                accessed->second = last;
            } else {
                if (lastAccessedBlock_.size() >= maxTrackedItems) lastAccessedBlock_.clear();
                lastAccessedBlock_.emplace(std::string(id), last);
            }
            cancelStalePrefetches(id, first, prefetchAfterSeek_ < blockLimit_ - last ? last + prefetchAfterSeek_ : blockLimit_);
            if (prefetchAfterSeek_ > 0) prefetch(itemID, last, prefetchAfterSeek_, started);
        }
        firstBlock = cachedBlock({id, first});
        // After a seek that misses, the read's own block is asked for before the read-ahead, so
        // that the provider serves the reader first.
        deferReadAhead = !sequential && !firstBlock;
    }
    struct ReadAhead {
        BlockCache& cache;
        std::vector<Run>& runs;
        ~ReadAhead() {
            if (!runs.empty()) cache.launch(runs);
        }
    } readAhead{*this, started};  // launched at the latest when the read ends, however it ends
    if (!deferReadAhead && !started.empty()) launch(started);

    Bytes result;
    result.reserve(static_cast<std::size_t>(std::min(length, maxReservation)));
    for (std::int64_t index = first; index <= last; ++index) {
        const Block data = index == first && firstBlock ? std::move(firstBlock) : block(itemID, index, false);
        if (index == first && deferReadAhead) launch(started);
        const std::int64_t start = index * blockSize_;
        const std::int64_t lo = std::max(offset, start) - start;
        const std::int64_t hi = std::min(end, start + static_cast<std::int64_t>(data->size())) - start;
        if (hi > lo) result.insert(result.end(), data->begin() + lo, data->begin() + hi);
    }
    return result;
}

// Keys are unique in the list, so the search may start at the most recently used end, where a
// reader's next block usually is.
std::list<BlockCache::Entry>::iterator BlockCache::findEntry(KeyView key) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->key.blockIndex == key.blockIndex && it->key.itemID == key.itemID) return std::prev(it.base());
    return entries_.end();
}

// A hit: counts it, makes the block the most recently used one and returns it; null on a miss.
BlockCache::Block BlockCache::cachedBlock(KeyView key) {
    auto entry = findEntry(key);
    if (entry == entries_.end()) return nullptr;
    ++metrics_.hits;
    entries_.splice(entries_.end(), entries_, entry);
    return entry->data;
}

BlockCache::Block BlockCache::block(const std::string& itemID, std::int64_t index,
                                    bool prefetch) {
    std::shared_ptr<Task> joined;
    std::int64_t slot = 0;
    Run run;
    {
        std::lock_guard lock(mutex_);
        if (Block cached = cachedBlock({itemID, index})) return cached;
        ++metrics_.misses;
        auto fetch = inFlight_.find(KeyView{itemID, index});
        if (fetch != inFlight_.end()) {
            ++metrics_.coalesced;
            if (!prefetch) fetch->second.prefetchOnly = false;
            joined = fetch->second.task;
            slot = fetch->second.slot;
        } else {
            run = startRun(itemID, index, 1, prefetch);
        }
    }
    if (!joined) return awaitRun(run).front();
    // A read-ahead run that no fetch thread has taken yet runs here rather than waiting its turn.
    if (joined->claim()) perform(*joined);
    return joined->future_.get().at(static_cast<std::size_t>(slot));
}

BlockCache::Run BlockCache::startRun(const std::string& itemID, std::int64_t first,
                                     std::int64_t count, bool prefetchOnly) {
    const std::uint64_t fetchID = ++nextFetchID_;
    auto generation = generations_.find(itemID);
    const std::uint64_t gen = generation == generations_.end() ? 0 : generation->second;
    std::shared_ptr<Task> task(new Task(itemID, first, count, fetchID, gen));
    for (std::int64_t k = 0; k < count; ++k)
        inFlight_.insert_or_assign(BlockKey{std::string(itemID), first + k},
                                   InFlightFetch{fetchID, gen, task, k, prefetchOnly});
    return Run{std::string(itemID), first, count, fetchID, gen, std::move(task)};
}

const BlockCache::Blocks& BlockCache::awaitRun(const Run& run) {
    if (run.task->claim()) perform(*run.task);
    return run.task->future_.get();
}

// Performs a run's fetch on the calling thread, keeps what is still wanted, then hands the blocks
// (or the error) to everyone waiting for the run.
void BlockCache::perform(Task& task) {
    Blocks blocks;
    std::exception_ptr error;
    if (task.stop_.stop_requested() || closing_.load()) {
        error = std::make_exception_ptr(POSIXError(ECANCELED, "Read-ahead cancelled"));
    } else {
        try {
            const ByteRange range{task.first_ * blockSize_, (task.first_ + task.count_) * blockSize_};
            blocks = split(provider_->read(task.itemID_, range), task.count_, blockSize_, *spares_);
        } catch (...) {
            error = std::current_exception();
        }
    }
    {
        std::lock_guard lock(mutex_);
        auto generation = generations_.find(task.itemID_);
        const bool current = (generation == generations_.end() ? 0 : generation->second) == task.generation_;
        try {
            for (std::int64_t k = 0; k < task.count_; ++k) {
                const KeyView key{task.itemID_, task.first_ + k};
                auto fetch = inFlight_.find(key);
                // A registration that was replaced, cancelled or dropped by an invalidation is not
                // ours any more, and its bytes may be stale.
                if (fetch == inFlight_.end() || fetch->second.id != task.fetchID_) continue;
                inFlight_.erase(fetch);
                if (!error && current) store(key, blocks[static_cast<std::size_t>(k)]);
            }
        } catch (...) {
            // Out of memory while storing: the readers get the error, and no registration may stay
            // behind pointing at this finished run.
            if (!error) error = std::current_exception();
            std::erase_if(inFlight_, [&](const auto& registration) {
                return registration.second.id == task.fetchID_ && registration.first.itemID == task.itemID_;
            });
        }
        if (!error) {
            std::int64_t total = 0;
            for (const auto& b : blocks) total += static_cast<std::int64_t>(b->size());
            ++metrics_.fetches;
            metrics_.bytesFetched += total;
        }
    }
    if (error)
        task.promise_.set_exception(error);
    else
        task.promise_.set_value(std::move(blocks));
}

void BlockCache::store(KeyView key, Block data) {
    auto existing = findEntry(key);
    if (existing != entries_.end()) {
        residentBytes_ -= static_cast<std::int64_t>(existing->data->size());
        entries_.erase(existing);
    }
    if (static_cast<std::int64_t>(entries_.size()) >= maxBlocks_) {
        residentBytes_ -= static_cast<std::int64_t>(entries_.front().data->size());
        entries_.pop_front();
        ++metrics_.evictions;
    }
    residentBytes_ += static_cast<std::int64_t>(data->size());
    entries_.push_back(Entry{BlockKey{std::string(key.itemID), key.blockIndex}, std::move(data)});
}

// MARK: - Read-ahead

void BlockCache::prefetch(const std::string& itemID, std::int64_t after,
                          std::int64_t count, std::vector<Run>& started) {
    struct Span {
        std::int64_t first;
        std::int64_t count;
    };
    std::vector<Span> spans;
    for (std::int64_t k = 1; k <= count && after + k < blockLimit_; ++k) {
        const std::int64_t index = after + k;
        if (findEntry({itemID, index}) != entries_.end() || inFlight_.contains(KeyView{itemID, index})) continue;
        if (!spans.empty() && spans.back().first + spans.back().count == index && spans.back().count < prefetchRun_)
            ++spans.back().count;
        else
            spans.push_back({index, 1});
    }
    for (const Span& span : spans) {
        // A short run further out waits until a full run of its blocks is missing.
        if (span.count != prefetchRun_ && span.first != after + 1) continue;
        metrics_.prefetches += span.count;
        started.push_back(startRun(itemID, span.first, span.count, true));
    }
}

void BlockCache::launch(std::vector<Run>& runs) noexcept {
    for (Run& run : runs) {
        if (!run.task) continue;
        try {
            fetchPool_.submit([this, task = run.task] {
                if (task->claim()) perform(*task);
            });
        } catch (...) {
            // Out of memory: the run gets no thread, so it must not stay registered either (a
            // reader of one of its blocks would still run it, but read-ahead would skip them).
            std::lock_guard lock(mutex_);
            std::erase_if(inFlight_, [&](const auto& registration) { return registration.second.id == run.fetchID; });
        }
        run.task.reset();
    }
}

void BlockCache::cancelStalePrefetches(std::string_view itemID, std::int64_t first, std::int64_t through) {
    struct Fetch {
        std::uint64_t id;
        bool survives;
        std::shared_ptr<Task> task;
    };
    std::vector<Fetch> fetches;
    for (const auto& [key, fetch] : inFlight_) {
        if (key.itemID != itemID) continue;
        const bool wanted = !fetch.prefetchOnly || (key.blockIndex >= first && key.blockIndex <= through);
        auto it = std::find_if(fetches.begin(), fetches.end(), [&](const Fetch& f) { return f.id == fetch.id; });
        if (it == fetches.end())
            fetches.push_back({fetch.id, wanted, fetch.task});
        else
            it->survives = it->survives || wanted;
    }
    for (const Fetch& f : fetches) {
        if (f.survives) continue;
        f.task->stop_.request_stop();
        std::erase_if(inFlight_, [&](const auto& registration) {
            return registration.second.id == f.id && registration.first.itemID == itemID;
        });
        ++metrics_.cancelledPrefetches;
    }
}

// MARK: - Invalidation

void BlockCache::invalidate(const std::string& itemID) {
    const std::string_view id = itemID;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key.itemID == id) {
            residentBytes_ -= static_cast<std::int64_t>(it->data->size());
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    if (auto accessed = lastAccessedBlock_.find(id); accessed != lastAccessedBlock_.end())
        lastAccessedBlock_.erase(accessed);
    const auto dropped =
        std::erase_if(inFlight_, [&](const auto& registration) { return registration.first.itemID == id; });
    if (dropped > 0) {
        auto generation = generations_.find(id);
        if (generation == generations_.end())
            generations_.emplace(std::string(id), 1);
        else
            ++generation->second;
    }
}

}  // namespace CloudCore

std::size_t std::hash<CloudCore::BlockKey>::operator()(const CloudCore::BlockKey& key) const noexcept {
    return CloudCore::mix(std::hash<std::string>{}(key.itemID), std::hash<std::int64_t>{}(key.blockIndex));
}
