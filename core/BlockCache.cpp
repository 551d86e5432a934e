#include "core/BlockCache.h"

#include <algorithm>
#include <cstring>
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

    // A buffer of `length` bytes for a run to be fetched into: a spare one when the run is one block.
    Bytes takeOne(std::int64_t length) {
        if (length == blockSize) {
            std::lock_guard lock(mutex);
            if (!buffers.empty()) {
                Bytes buffer = std::move(buffers.back());
                buffers.pop_back();
                buffer.resize(static_cast<std::size_t>(length));  // no new bytes to clear: it held a block
                return buffer;
            }
        }
        return Bytes(static_cast<std::size_t>(length));
    }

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
        // A short block (the end of a file) gets a buffer of its size; the large one is kept for the next fetch.
        if (data.capacity() > data.size() + minimumBlockSize) {
            Bytes fitted(data.begin(), data.end());
            spares.giveBack(std::move(data));
            data = std::move(fitted);
        }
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
      spares_(std::make_shared<SpareBuffers>(static_cast<std::size_t>(prefetchRun_), blockSize_)),
      fetchPool_(fetchThreads, "tm-blockfetch") {
    // The first fetch finds a block's buffer ready: clearing (and faulting in) fresh memory for a
    // whole block took milliseconds that a first read would otherwise wait for.
    fetchPool_.submit([spares = spares_, size = blockSize_] { spares->giveBack(Bytes(static_cast<std::size_t>(size))); });
}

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
    // The result grows a block at a time, so a long read of a short file allocates little more
    // than the file.
    Bytes result;
    result.reserve(static_cast<std::size_t>(std::min(length, maxReservation)));
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + done;
        const std::int64_t piece = std::min(length - done, blockSize_ - at % blockSize_);
        result.resize(static_cast<std::size_t>(done + piece));
        const std::int64_t got = read(itemID, at, piece, result.data() + done, {});
        done += got;
        if (got < piece) break;
    }
    result.resize(static_cast<std::size_t>(done));
    return result;
}

std::int64_t BlockCache::read(const std::string& itemID, std::int64_t offset, std::int64_t length, std::uint8_t* into,
                              const std::function<void(std::int64_t)>& ready) {
    bool answered = false;
    auto answer = [&](std::int64_t count) {
        if (answered) return;
        answered = true;
        if (ready) ready(count);
    };
    if (length < 1) {
        answer(0);
        return 0;
    }
    const std::int64_t addressableEnd = blockLimit_ * blockSize_;
    if (offset < 0 || offset > addressableEnd || length > addressableEnd - offset)
        throw POSIXError(EINVAL, "Read range out of bounds");

    const std::string_view id = itemID;
    const std::int64_t first = offset / blockSize_;
    const std::int64_t end = offset + length;
    const std::int64_t last = (end - 1) / blockSize_;

    // The access pattern and the read-ahead are settled before the first block is waited for.
    std::vector<Run> started;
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
        // After a seek that misses, the read's own block is asked for before the read-ahead, so
        // that the provider serves the reader first.
        deferReadAhead = !sequential && findEntry({id, first}) == entries_.end();
    }
    struct ReadAhead {
        BlockCache& cache;
        std::vector<Run>& runs;
        ~ReadAhead() {
            if (!runs.empty()) cache.launch(runs);
        }
    } readAhead{*this, started};  // launched at the latest when the read ends, however it ends
    if (!deferReadAhead && !started.empty()) launch(started);

    std::int64_t total = 0;
    for (std::int64_t index = first; index <= last; ++index) {
        const std::int64_t start = index * blockSize_;
        const std::int64_t lo = std::max(offset, start) - start;
        const std::int64_t hi = std::min(end, start + blockSize_) - start;
        // The read is answered once its last part is in place; the read-ahead after a seek starts
        // once the reader's own bytes have begun to arrive.
        std::function<void(std::int64_t)> inPlace;
        if (index == last || (index == first && deferReadAhead))
            inPlace = [&, index](std::int64_t count) {
                if (index == first && deferReadAhead && !started.empty()) launch(started);
                if (index == last) answer(total + count);
            };
        const std::int64_t got = copyPart(itemID, index, lo, hi, into + total, inPlace);
        total += got;
        if (got < hi - lo) break;  // the file ends here
    }
    answer(total);
    return total;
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

bool BlockCache::Task::copyIfInPlace(std::int64_t from, std::int64_t to, std::uint8_t* into) const {
    if (finished_ || !base_) return false;
    const std::int64_t fetchedFromPivot = pivot_ + fromPivot_;
    const bool inPlace = to <= pivot_   ? beforePivot_ >= to
                         : from >= pivot_ ? fetchedFromPivot >= to
                                          : beforePivot_ >= pivot_ && fetchedFromPivot >= to;
    if (!inPlace) return false;
    if (to > from) std::memcpy(into, base_ + from, static_cast<std::size_t>(to - from));
    return true;
}

std::int64_t BlockCache::copyPart(const std::string& itemID, std::int64_t index,
                                  std::int64_t lo, std::int64_t hi, std::uint8_t* into,
                                  const std::function<void(std::int64_t)>& inPlace) {
    auto copyBlock = [&](const Block& data) {
        const std::int64_t available = std::min(hi, static_cast<std::int64_t>(data->size())) - lo;
        if (available <= 0) return std::int64_t(0);
        std::memcpy(into, data->data() + lo, static_cast<std::size_t>(available));
        return available;
    };
    std::shared_ptr<Task> task;
    std::int64_t slot = 0;
    {
        std::lock_guard lock(mutex_);
        if (Block cached = cachedBlock({itemID, index})) {
            const std::int64_t count = copyBlock(cached);
            if (inPlace) inPlace(count);
            return count;
        }
        ++metrics_.misses;
        auto fetch = inFlight_.find(KeyView{itemID, index});
        if (fetch != inFlight_.end()) {
            ++metrics_.coalesced;
            fetch->second.prefetchOnly = false;
            task = fetch->second.task;
            slot = fetch->second.slot;
        } else {
            task = startRun(itemID, index, 1, false, lo / pieceSize * pieceSize).task;
        }
    }
    // The part's bytes within the run.
    const std::int64_t from = slot * blockSize_ + lo;
    const std::int64_t to = slot * blockSize_ + hi;
    bool copied = false;
    auto tryCopy = [&] {
        if (copied) return;
        {
            std::lock_guard fill(task->fillMutex_);
            copied = task->copyIfInPlace(from, to, into);
        }
        if (copied && inPlace) inPlace(hi - lo);
    };
    // A run that no fetch thread has taken yet (a new one, or read-ahead not started) runs here
    // rather than waiting its turn; the part is handed over as soon as it is in place.
    if (task->claim()) {
        perform(*task, tryCopy);
    } else {
        std::unique_lock fill(task->fillMutex_);
        task->filled_.wait(fill, [&] { return task->finished_ || (copied = task->copyIfInPlace(from, to, into)); });
        fill.unlock();
        if (copied && inPlace) inPlace(hi - lo);
    }
    if (copied) return hi - lo;
    const std::int64_t count = copyBlock(task->future_.get().at(static_cast<std::size_t>(slot)));
    if (inPlace) inPlace(count);
    return count;
}

BlockCache::Run BlockCache::startRun(const std::string& itemID, std::int64_t first, std::int64_t count,
                                     bool prefetchOnly, std::int64_t pivot) {
    const std::uint64_t fetchID = ++nextFetchID_;
    auto generation = generations_.find(itemID);
    const std::uint64_t gen = generation == generations_.end() ? 0 : generation->second;
    std::shared_ptr<Task> task(new Task(itemID, first, count, fetchID, gen));
    task->pivot_ = std::clamp<std::int64_t>(pivot, 0, count * blockSize_);
    for (std::int64_t k = 0; k < count; ++k)
        inFlight_.insert_or_assign(BlockKey{std::string(itemID), first + k},
                                   InFlightFetch{fetchID, gen, task, k, prefetchOnly});
    return Run{std::string(itemID), first, count, fetchID, gen, std::move(task)};
}

// Performs a run's fetch on the calling thread: the bytes go into one buffer as they arrive (the
// part from the pivot first), readers waiting for a part of them are let in as soon as it is
// there; at the end the run is split into blocks, what is still wanted is kept, and everyone
// waiting for the whole run gets the blocks (or the error).
void BlockCache::perform(Task& task, const std::function<void()>& progress) {
    Blocks blocks;
    std::exception_ptr error;
    if (task.stop_.stop_requested() || closing_.load()) {
        error = std::make_exception_ptr(POSIXError(ECANCELED, "Read-ahead cancelled"));
    } else {
        try {
            const std::int64_t length = task.count_ * blockSize_;
            const std::int64_t start = task.first_ * blockSize_;
            Bytes buffer = spares_->takeOne(length);
            {
                std::lock_guard fill(task.fillMutex_);
                task.base_ = buffer.data();
            }
            auto fetch = [&](std::int64_t from, std::int64_t to, std::int64_t Task::*counter) {
                return provider_->readInto(task.itemID_, ByteRange{start + from, start + to}, buffer.data() + from,
                                           [&](std::int64_t count) {
                                               {
                                                   std::lock_guard fill(task.fillMutex_);
                                                   task.*counter = std::max(task.*counter, std::clamp<std::int64_t>(count, 0, to - from));
                                               }
                                               task.filled_.notify_all();
                                               if (progress) progress();
                                           });
            };
            const std::int64_t pivot = task.pivot_;
            std::int64_t total = std::clamp<std::int64_t>(fetch(pivot, length, &Task::fromPivot_), 0, length - pivot);
            if (pivot > 0) {
                const std::int64_t head = std::clamp<std::int64_t>(fetch(0, pivot, &Task::beforePivot_), 0, pivot);
                // A file that ends before the pivot has nothing after it.
                total = head < pivot ? head : pivot + total;
            }
            {
                std::lock_guard fill(task.fillMutex_);
                task.base_ = nullptr;
            }
            buffer.resize(static_cast<std::size_t>(total));
            blocks = split(std::move(buffer), task.count_, blockSize_, *spares_);
        } catch (...) {
            error = std::current_exception();
        }
    }
    {
        std::lock_guard fill(task.fillMutex_);
        task.base_ = nullptr;
        task.finished_ = true;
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
    task.filled_.notify_all();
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
