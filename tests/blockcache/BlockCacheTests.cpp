/*
 * Exercises BlockCache against a RecordingProvider that logs its reads and can hold, fail or split
 * them on demand. A typical test sets up files, reads through the cache, compares the bytes with
 * the provider's expected ones, and then checks the read log, the counters and the snapshots of
 * entries and in-flight fetches. Read-ahead finishes on background threads, so results that depend
 * on it are polled with eventually() before they are asserted. Tests that hold reads wait until
 * the fetch is held or joined before they release it, which fixes the interleaving they need.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "core/BlockCache.h"
#include "core/Errors.h"
#include "core/ThreadPool.h"
#include "tests/blockcache/RecordingProvider.h"

using namespace CloudCore;
using namespace blockcache_test;

namespace {

// One small block of 4096 bytes, which is also the smallest block size the cache accepts: the
// first test passes 100 and gets 4096.
constexpr std::int64_t kB = 4096;

// Filled by position and passed on by makeCache in the order the fields are used there. All five
// have the same type, so two swapped values would compile without a warning.
struct Params {
    std::int64_t maxBlocks, prefetchCount, blockSize, prefetchAfterSeek, prefetchRun;
};
// The two sets the volume uses, and the same shapes with small blocks.
constexpr Params streaming{64, 8, 1024 * 1024, 1, 4};
// 16 blocks of 4 MiB take the same 64 MiB as the 64 blocks of 1 MiB above. The zero means that a
// seek, including the first read of a file, reads nothing ahead.
constexpr Params sftp{16, 2, 4 * 1024 * 1024, 0, 1};
constexpr Params smallStreaming{64, 8, kB, 1, 4};
// With no read-ahead, provider reads come only from misses, so tests can assert exact read counts
// without waiting for background work.
constexpr Params noReadAhead{64, 0, kB, 0, 1};

std::unique_ptr<BlockCache> makeCache(const Params& p, std::shared_ptr<RecordingProvider> provider) {
    return std::make_unique<BlockCache>(p.maxBlocks, p.prefetchCount, p.blockSize, p.prefetchAfterSeek, p.prefetchRun,
                                        std::move(provider));
}

// Opens the provider's gate when it goes out of scope, so that no test can leave a fetch thread
// waiting while its cache is destroyed. Declare it after the cache.
struct ReleaseOnExit {
    // Held by reference, so the provider has to outlive the guard. The tests declare it first,
    // which means it is destroyed last.
    RecordingProvider& provider;
    ~ReleaseOnExit() { provider.release(); }
};

// Turns byte ranges into block numbers: with 4096-byte blocks, 8192 to 24576 becomes (2, 4), that
// is blocks 2 to 5. The result is sorted because background threads may reach the provider in any
// order. The division is exact only for ranges aligned to blocks.
std::vector<std::pair<std::int64_t, std::int64_t>> rangesOf(const std::vector<RecordingProvider::ReadCall>& calls,
                                                           std::int64_t blockSize) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;  // (first block, block count)
    for (const auto& c : calls)
        out.emplace_back(c.range.lowerBound / blockSize, c.range.count() / blockSize);
    std::sort(out.begin(), out.end());
    return out;
}

// Returns 0 when nothing was thrown. An exception of another type passes through and fails the
// calling test.
int errnoOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const POSIXError& e) {
        return e.code();
    }
    return 0;
}

// Adds up the bytes block by block from a snapshot, as a second opinion on the cache's own
// residentBytes().
std::int64_t entryBytes(const BlockCache& cache) {
    std::int64_t total = 0;
    for (const auto& e : cache.entries()) total += static_cast<std::int64_t>(e.data->size());
    return total;
}

}  // namespace

TEST(BlockCache, SettingsAreClampedAndStateStartsEmpty) {
    auto provider = std::make_shared<RecordingProvider>();
    BlockCache cache(0, -1, 100, -5, 0, provider);
    EXPECT_EQ(cache.maxBlocks(), 1);
    EXPECT_EQ(cache.prefetchCount(), 0);
    EXPECT_EQ(cache.blockSize(), 4096);
    EXPECT_EQ(cache.prefetchAfterSeek(), 0);
    EXPECT_EQ(cache.prefetchRun(), 1);
    // A size just above the minimum is kept as given, so block sizes need not be powers of two or
    // multiples of 4096.
    EXPECT_EQ(BlockCache(1, 0, 4097, 0, 1, provider).blockSize(), 4097);
    EXPECT_EQ(cache.statistics(), BlockCacheMetrics{});
    EXPECT_EQ(cache.nextFetchID(), 0u);
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_EQ(cache.provider(), provider);
    EXPECT_EQ(BlockCache::defaultBlockSize, 4194304);
    // Both configurations share one memory limit, so a larger block has to be paid for with fewer
    // blocks.
    EXPECT_EQ(BlockCache::streamingBlockSize * BlockCache::streamingMaxBlocks,
              BlockCache::defaultBlockSize * BlockCache::defaultMaxBlocks);
}

TEST(BlockCache, ReadsInsideOneBlockAndAcrossBlocks) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 10 * kB);
    auto cache = makeCache(noReadAhead, provider);

    // Offset 5000, length 10: block 1 only.
    EXPECT_EQ(cache->read("/f", 5000, 10), provider->expected("/f", 5000, 10));
    ASSERT_EQ(provider->readCount(), 1u);
    EXPECT_EQ(provider->reads()[0].range, (ByteRange{kB, 2 * kB}));

    // Blocks 3 to 5: the tail of 3, all of 4, the head of 5, each fetched as its own run, in order.
    std::int64_t offset = 3 * kB + 100, length = 2 * kB + 200;
    EXPECT_EQ(cache->read("/f", offset, length), provider->expected("/f", offset, length));
    auto reads = provider->reads();
    ASSERT_EQ(reads.size(), 4u);
    // Index 0 is the earlier read of block 1. These ranges are compared unsorted, because the
    // order of the fetches is part of the check.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reads[1 + i].range, (ByteRange{(3 + i) * kB, (4 + i) * kB}));

    // Served again from memory: no provider read.
    EXPECT_EQ(cache->read(std::string("/f"), ByteRange{offset, offset + length}), provider->expected("/f", offset, length));
    EXPECT_EQ(provider->readCount(), 4u);
    auto m = cache->statistics();
    // Counted per block, not per call: blocks 1, 3, 4 and 5 missed once, and the repeated read hit
    // three blocks.
    EXPECT_EQ(m.misses, 4);
    EXPECT_EQ(m.hits, 3);
    EXPECT_EQ(m.fetches, 4);
    EXPECT_EQ(m.bytesFetched, 4 * kB);

    // Past the end: a short result, then nothing; blocks past the end are cached empty.
    EXPECT_EQ(cache->read("/f", 10 * kB - 10, 100), provider->expected("/f", 10 * kB - 10, 10));
    EXPECT_TRUE(cache->read("/f", 12 * kB, 100).empty());
    // Taken after the first read past the end, which may still have to ask the provider. Only the
    // repeat must be answered from the cached empty block.
    const auto before = provider->readCount();
    EXPECT_TRUE(cache->read("/f", 12 * kB, 100).empty());
    EXPECT_EQ(provider->readCount(), before);
}

TEST(BlockCache, OutOfDomainReadsAreRefusedAndEmptyReadsTouchNothing) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", kB);
    auto cache = makeCache(smallStreaming, provider);
    EXPECT_TRUE(cache->read("/f", 0, 0).empty());
    // An empty or negative length is settled before the offset is looked at, so this gives no
    // bytes rather than EINVAL.
    EXPECT_TRUE(cache->read("/f", -5, -1).empty());
    EXPECT_EQ(cache->statistics(), BlockCacheMetrics{});
    EXPECT_TRUE(cache->lastAccessedBlock().empty());

    EXPECT_EQ(errnoOf([&] { cache->read("/f", -1, 10); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { cache->read("/f", std::numeric_limits<std::int64_t>::max() - 5, 10); }), EINVAL);
    // Offset plus length still fits here, but the block around it would end at 2^63, one more than
    // the type can hold, so the read is refused like the one above.
    EXPECT_EQ(errnoOf([&] { cache->read("/f", std::numeric_limits<std::int64_t>::max() - 5, 1); }), EINVAL);
    EXPECT_EQ(provider->readCount(), 0u);

    // The last addressable block is read without overflowing an offset, and read-ahead stops there.
    const std::int64_t lastBlock = std::numeric_limits<std::int64_t>::max() / kB - 1;
    EXPECT_TRUE(cache->read("/f", lastBlock * kB, kB).empty());
    EXPECT_EQ(cache->statistics().prefetches, 0);
}

TEST(BlockCache, FirstReadAheadDependsOnTheParameterSet) {
    struct Case {
        const char* name;
        Params params;
        std::int64_t expectedAhead;
    };
    for (const Case& c : {Case{"streaming", streaming, 1}, Case{"sftp", sftp, 0}}) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<RecordingProvider>();
        // Three blocks leave room for read-ahead in both cases, so a count of zero comes from the
        // settings and not from the end of the file.
        provider->setFile("/movie", 3 * c.params.blockSize);
        auto cache = makeCache(c.params, provider);
        EXPECT_EQ(cache->read("/movie", 0, 128 * 1024), provider->expected("/movie", 0, 128 * 1024));
        EXPECT_EQ(cache->statistics().prefetches, c.expectedAhead);
        // A prefetch is counted when it is started, a fetch only when it has succeeded, so this
        // counter needs polling and the one above does not.
        ASSERT_TRUE(eventually([&] { return cache->statistics().fetches == 1 + c.expectedAhead; }));
        // The reader's own block is asked for first; the read-ahead follows.
        EXPECT_EQ(provider->reads().front().range, (ByteRange{0, c.params.blockSize}));
        auto ranges = rangesOf(provider->reads(), c.params.blockSize);
        std::vector<std::pair<std::int64_t, std::int64_t>> want{{0, 1}};
        if (c.expectedAhead) want.emplace_back(1, 1);
        EXPECT_EQ(ranges, want);
        EXPECT_LE(cache->residentBytes(), c.params.maxBlocks * c.params.blockSize);
    }
}

TEST(BlockCache, StreamingReadsAheadInFullRuns) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 40 * kB);
    auto cache = makeCache(smallStreaming, provider);
    auto readBlock = [&](std::int64_t i) {
        EXPECT_EQ(cache->read("/f", i * kB, kB), provider->expected("/f", i * kB, kB)) << "block " << i;
    };
    readBlock(0);  // a seek: block 1 ahead
    EXPECT_EQ(cache->statistics().prefetches, 1);
    readBlock(1);  // advanced: blocks 2-5 and 6-9
    // The counter is in blocks, not runs: one from the first read plus two runs of four makes 9.
    EXPECT_EQ(cache->statistics().prefetches, 9);
    readBlock(2);
    readBlock(3);
    readBlock(4);  // 10-12 are missing but short and not next: held back
    EXPECT_EQ(cache->statistics().prefetches, 9);
    // Eight blocks ahead of block 5 are 6 to 13. Blocks 6 to 9 were already asked for, which
    // leaves exactly the four a run needs.
    readBlock(5);  // 10-13 now form a full run
    EXPECT_EQ(cache->statistics().prefetches, 13);
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    std::vector<std::pair<std::int64_t, std::int64_t>> want{{0, 1}, {1, 1}, {2, 4}, {6, 4}, {10, 4}};
    EXPECT_EQ(rangesOf(provider->reads(), kB), want);
    EXPECT_EQ(cache->lastAccessedBlock().at("/f"), 5);
}

TEST(BlockCache, SequentialWholeFileReadFetchesEveryBlockOnce) {
    auto provider = std::make_shared<RecordingProvider>();
    const std::int64_t size = 37 * kB + 123;
    provider->setFile("/big", size);
    auto cache = makeCache(smallStreaming, provider);
    Bytes all;
    // Steps of 5000 never line up with 4096-byte blocks except at the start, so many reads span
    // two blocks. The read at 150000 returns the last 1675 bytes and the one at 155000 returns
    // none.
    for (std::int64_t offset = 0; offset < size + 5000; offset += 5000) {
        Bytes part = cache->read("/big", offset, 5000);
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all, provider->expected("/big", 0, size));
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    // No block was asked for twice, and every block of the file was asked for.
    std::set<std::int64_t> seen;
    for (const auto& call : provider->reads())
        for (std::int64_t b = call.range.lowerBound / kB; b < call.range.upperBound / kB; ++b)
            EXPECT_TRUE(seen.insert(b).second) << "block " << b << " fetched twice";
    // The upper bound is included because block 37 holds the last 123 bytes.
    for (std::int64_t b = 0; b <= size / kB; ++b) EXPECT_TRUE(seen.count(b)) << "block " << b;
    // The file's 38 blocks and the few read ahead past its end fit into 64, so no block had to be
    // dropped and fetched again.
    EXPECT_EQ(cache->statistics().evictions, 0);
}

TEST(BlockCache, ConcurrentReadersOfAColdBlockShareOneFetch) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", sftp.blockSize + 10);
    auto cache = makeCache(sftp, provider);
    ReleaseOnExit guard{*provider};
    // Holds the first fetch until all readers have arrived. Otherwise an early finish would turn
    // later readers into plain hits.
    provider->holdIf([](const auto&) { return true; });

    constexpr int readers = 8;
    std::vector<std::future<Bytes>> results;
    for (int i = 0; i < readers; ++i)
        results.push_back(std::async(std::launch::async, [&, i] { return cache->read("/f", 1000 + i, 5000); }));
    ASSERT_TRUE(eventually([&] { return cache->statistics().coalesced == readers - 1 && provider->held() == 1; }));
    provider->release();
    for (int i = 0; i < readers; ++i) EXPECT_EQ(results[i].get(), provider->expected("/f", 1000 + i, 5000));
    EXPECT_EQ(provider->readCount(), 1u);
    auto m = cache->statistics();
    // A reader that joins a running fetch still counts as a miss, so eight misses stand for seven
    // joins and one fetch.
    EXPECT_EQ(m.misses, readers);
    EXPECT_EQ(m.coalesced, readers - 1);
    EXPECT_EQ(m.fetches, 1);
    EXPECT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
}

TEST(BlockCache, ProviderErrorReachesEveryJoinedReaderAndNothingIsKept) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 4 * kB);
    auto cache = makeCache(noReadAhead, provider);
    ReleaseOnExit guard{*provider};
    provider->holdIf([](const auto&) { return true; });
    provider->failIf([](const auto&) { return true; });

    // Every reader receives the one error of the shared fetch. The readers hand it back untouched
    // and it is examined here, after they are done with it.
    constexpr int readers = 5;
    std::vector<std::future<std::exception_ptr>> results;
    for (int i = 0; i < readers; ++i)
        results.push_back(std::async(std::launch::async, [&]() -> std::exception_ptr {
            try {
                cache->read("/f", 10, 100);
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        }));
    // All readers must have joined before the gate opens. One that came later would start a
    // failing fetch of its own and upset the read count at the end.
    ASSERT_TRUE(eventually([&] { return cache->statistics().coalesced == readers - 1; }));
    provider->release();
    for (auto& r : results) {
        auto error = r.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(errnoOf([&] { std::rethrow_exception(error); }), EIO);
    }
    EXPECT_TRUE(cache->entries().empty());
    EXPECT_TRUE(cache->inFlight().empty());
    // A failed fetch is not counted here, although the provider did see the read.
    EXPECT_EQ(cache->statistics().fetches, 0);

    // The next read starts a new fetch.
    provider->failIf(nullptr);
    EXPECT_EQ(cache->read("/f", 10, 100), provider->expected("/f", 10, 100));
    EXPECT_EQ(provider->readCount(), 2u);
}

TEST(BlockCache, ReadersNeverDependOnAFreePoolThread) {
    // All of the cache's fetch threads are stuck in slow read-ahead of other files; more readers
    // than request threads then read a block whose read-ahead run is queued behind them.
    auto provider = std::make_shared<RecordingProvider>();
    auto cache = makeCache(smallStreaming, provider);
    ReleaseOnExit guard{*provider};
    // Lets block 0 of a stuck file through, so the read below returns, and hangs the read-ahead of
    // block 1. Each stuck file thus ties up one fetch thread.
    provider->holdIf([](const auto& call) { return call.id.starts_with("/stuck") && call.range.lowerBound > 0; });
    for (std::size_t i = 0; i < BlockCache::fetchThreads; ++i) {
        std::string id = "/stuck" + std::to_string(i);
        provider->setFile(id, 8 * kB);
        cache->read(id, 0, 100);  // block 1 goes ahead and hangs
    }
    ASSERT_TRUE(eventually([&] { return provider->held() == static_cast<int>(BlockCache::fetchThreads); }));

    provider->setFile("/f", 64 * kB);
    EXPECT_EQ(cache->read("/f", 0, 100), provider->expected("/f", 0, 100));  // block 1 ahead, queued

    ThreadPool requests(2, "test-requests");
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 16; ++i)
        results.push_back(requests.async([&, i] {
            // Even readers use block 0 and odd ones block 1. The largest offset inside a block is
            // 150, so 700 bytes never reach into the next block.
            std::int64_t offset = (i % 2 ? kB : 0) + i * 10;
            return cache->read("/f", offset, 700) == provider->expected("/f", offset, 700);
        }));
    for (auto& r : results) {
        // The wait has a limit so that starvation is reported as such instead of blocking in
        // get().
        ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "readers starved";
        EXPECT_TRUE(r.get());
    }
    EXPECT_EQ(provider->held(), static_cast<int>(BlockCache::fetchThreads));  // still stuck all along
    int fetchesOfBlock1 = 0;
    for (const auto& call : provider->reads())
        if (call.id == "/f" && call.range.lowerBound == kB) ++fetchesOfBlock1;
    // The odd readers shared a single fetch of block 1, although its queued read-ahead never got a
    // pool thread.
    EXPECT_EQ(fetchesOfBlock1, 1);
}

TEST(BlockCache, InvalidationDuringAFetchKeepsItsBytesOutOfTheCache) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 2 * kB);
    auto cache = makeCache(noReadAhead, provider);
    ReleaseOnExit guard{*provider};
    // Computed before the version changes, since expected() follows the file's current version.
    const Bytes v0 = provider->expected("/f", 0, kB);

    provider->holdIf([](const auto&) { return true; });
    auto waiting = std::async(std::launch::async, [&] { return cache->read("/f", 0, kB); });
    ASSERT_TRUE(eventually([&] { return provider->held() == 1; }));
    cache->invalidate("/f");
    provider->bumpVersion("/f");
    // Invalidating during a fetch raises the generation and takes the fetch off the in-flight
    // list, so that its late bytes no longer belong to the current state.
    EXPECT_EQ(cache->generations().at("/f"), 1u);
    EXPECT_TRUE(cache->inFlight().empty());
    provider->release();
    EXPECT_EQ(waiting.get(), v0);  // the waiting reader still gets the bytes of its fetch
    EXPECT_TRUE(cache->entries().empty());

    const Bytes v1 = provider->expected("/f", 0, kB);
    // Without a real difference between the versions, stale bytes would pass the checks below
    // unnoticed.
    ASSERT_NE(v0, v1);
    EXPECT_EQ(cache->read("/f", 0, kB), v1);
    EXPECT_EQ(provider->readCount(), 2u);
    // Invalidating with nothing in flight leaves the generation alone.
    cache->invalidate("/f");
    EXPECT_EQ(cache->generations().at("/f"), 1u);
    EXPECT_TRUE(cache->entries().empty());
    EXPECT_TRUE(cache->lastAccessedBlock().empty());
}

TEST(BlockCache, AnOldFetchFinishingLateNeverReplacesNewerBytes) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 2 * kB);
    auto cache = makeCache(noReadAhead, provider);
    ReleaseOnExit guard{*provider};
    const Bytes v0 = provider->expected("/f", 0, kB);

    // The call operator of the lambda is const, so the count sits behind a shared_ptr, which
    // copies of the predicate also share. The first call sees 0 and is held, the second sees 1 and
    // passes.
    provider->holdIf([n = std::make_shared<int>(0)](const auto&) { return (*n)++ == 0; });  // the first read only
    auto old = std::async(std::launch::async, [&] { return cache->read("/f", 0, kB); });
    ASSERT_TRUE(eventually([&] { return provider->held() == 1; }));
    cache->invalidate("/f");
    provider->bumpVersion("/f");
    const Bytes v1 = provider->expected("/f", 0, kB);

    // A new read after the invalidation fetches again (its request is not held) and is cached.
    EXPECT_EQ(cache->read("/f", 0, kB), v1);
    provider->release();
    EXPECT_EQ(old.get(), v0);
    ASSERT_EQ(cache->entries().size(), 1u);
    // The old fetch was released after the new block had been stored, and the newer version must
    // still be the one kept.
    EXPECT_EQ(*cache->entries()[0].data, v1);
    EXPECT_EQ(cache->read("/f", 0, kB), v1);
    EXPECT_EQ(provider->readCount(), 2u);
}

TEST(BlockCache, ASeekCancelsReadAheadThatNobodyWaitsFor) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 200 * kB);
    auto cache = makeCache(smallStreaming, provider);
    ReleaseOnExit guard{*provider};
    provider->holdIf([](const auto& call) { return call.range.lowerBound >= 2 * kB && call.range.lowerBound < 10 * kB; });
    cache->read("/f", 0, kB);
    cache->read("/f", kB, kB);  // runs 2-5 and 6-9 start and hang
    // A reader is answered as soon as its bytes are in place; the run that fetched them leaves the
    // in-flight list a moment later.
    ASSERT_TRUE(eventually([&] { return cache->inFlight().size() == 8u; }));
    // The copy keeps the tasks reachable after the cache drops them, so cancellation and
    // completion can still be checked. The list has an entry per block, although only two runs are
    // behind the eight entries.
    auto runs = cache->inFlight();

    // A reader now waits for block 3, so run 2-5 is wanted; 6-9 is not.
    const auto joinedBefore = cache->statistics().coalesced;
    auto reader = std::async(std::launch::async, [&] { return cache->read("/f", 3 * kB + 7, 50); });
    ASSERT_TRUE(eventually([&] { return cache->statistics().coalesced == joinedBefore + 1; }));
    EXPECT_EQ(cache->read("/f", 100 * kB, 10), provider->expected("/f", 100 * kB, 10));  // a seek
    // Counts runs: the one covering blocks 6 to 9 is a single cancellation.
    EXPECT_EQ(cache->statistics().cancelledPrefetches, 1);
    auto after = cache->inFlight();
    for (std::int64_t b = 6; b <= 9; ++b) EXPECT_FALSE(after.contains(BlockKey{"/f", b})) << b;
    for (std::int64_t b = 2; b <= 5; ++b) EXPECT_TRUE(after.contains(BlockKey{"/f", b})) << b;
    EXPECT_TRUE(runs.at(BlockKey{"/f", 6}).task->cancelled());

    provider->release();
    EXPECT_EQ(reader.get(), provider->expected("/f", 3 * kB + 7, 50));
    // A cancelled task must settle as well, or anyone holding it would wait for ever.
    for (auto& [key, fetch] : runs)
        ASSERT_EQ(fetch.task->result().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    std::set<std::int64_t> cached;
    for (const auto& e : cache->entries()) cached.insert(e.key.blockIndex);
    for (std::int64_t b = 2; b <= 5; ++b) EXPECT_TRUE(cached.count(b)) << b;
    for (std::int64_t b = 6; b <= 9; ++b) EXPECT_FALSE(cached.count(b)) << b;
}

TEST(BlockCache, LeastRecentlyUsedBlockIsEvicted) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 4 * kB);
    // Room for two blocks only. The second read of block 0 makes block 1 the oldest, so block 1
    // has to go when block 2 arrives.
    auto cache = makeCache({2, 0, kB, 0, 1}, provider);
    for (std::int64_t b : {0, 1, 0, 2}) cache->read("/f", b * kB, 10);
    EXPECT_EQ(cache->statistics().evictions, 1);
    auto entries = cache->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, (BlockKey{"/f", 0}));
    EXPECT_EQ(entries[1].key, (BlockKey{"/f", 2}));
    // Block 1 is fetched a second time, which makes four provider reads for blocks 0, 1, 2 and 1.
    cache->read("/f", kB, 10);
    EXPECT_EQ(provider->readCount(), 4u);
}

TEST(BlockCache, AShortRunGivesAShortBlockAndEmptyBlocksAfterIt) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", kB + 100);
    // Two blocks after a seek and runs of two put blocks 1 and 2 into one request, which the file
    // can fill with only 100 bytes.
    auto cache = makeCache({8, 2, kB, 2, 2}, provider);
    cache->read("/f", 0, 10);  // blocks 1 and 2 go ahead in one run
    ASSERT_TRUE(eventually([&] { return cache->statistics().fetches == 2; }));
    EXPECT_EQ(rangesOf(provider->reads(), kB), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 2}}));
    std::map<std::int64_t, std::size_t> sizes;
    for (const auto& e : cache->entries()) sizes[e.key.blockIndex] = e.data->size();
    EXPECT_EQ(sizes, (std::map<std::int64_t, std::size_t>{{0, kB}, {1, 100}, {2, 0}}));
    EXPECT_EQ(cache->read("/f", kB, 2 * kB), provider->expected("/f", kB, 100));
    // Counts the 4196 bytes received, not the three whole blocks that were requested.
    EXPECT_EQ(cache->statistics().bytesFetched, kB + 100);
}

TEST(BlockCache, MemoryStaysBoundedEvenWithAnOverlongProvider) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setOverlong(3 * kB);  // replies run past the requested range
    // The read-ahead count of 8 is twice what the cache may hold, so memory stays bounded only if
    // read-ahead respects the limit too.
    const Params p{4, 8, kB, 2, 4};
    auto cache = makeCache(p, provider);
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back("/file" + std::to_string(i));
        provider->setFile(files.back(), 30 * kB + i * 1000);
    }
    // A fixed seed gives the same series of reads in each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(1234);
    for (int i = 0; i < 300; ++i) {
        const std::string& id = files[rng() % files.size()];
        // The range covers 32 blocks while the longest file ends before block 31, so some reads
        // start past the end.
        std::int64_t offset = static_cast<std::int64_t>(rng() % (32 * kB));
        std::int64_t length = 1 + static_cast<std::int64_t>(rng() % (3 * kB));
        // Every third step walks block by block: steps 0, 3 and 6 give blocks 0, 1 and 2, starting
        // over after block 29. The file is still picked at random.
        if (i % 3 == 0) offset = (i / 3 % 30) * kB;  // some sequential runs too
        EXPECT_EQ(cache->read(id, offset, length), provider->expected(id, offset, length)) << i;
        const std::int64_t resident = cache->residentBytes();
        EXPECT_LE(resident, p.maxBlocks * p.blockSize);
        EXPECT_LE(cache->entries().size(), static_cast<std::size_t>(p.maxBlocks));
        EXPECT_LE(entryBytes(*cache), p.maxBlocks * p.blockSize);
        if (i % 50 == 0) cache->invalidate(id);
    }
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    EXPECT_LE(cache->residentBytes(), p.maxBlocks * p.blockSize);
    // Compared only with nothing in flight, when the stored entries alone must account for the
    // resident bytes.
    EXPECT_EQ(cache->residentBytes(), entryBytes(*cache));
    EXPECT_GT(cache->statistics().evictions, 0);
}

TEST(BlockCache, IdsThatDifferOnlyInNormalisationAreTwoItems) {
    auto provider = std::make_shared<RecordingProvider>();
    const std::string decomposed = "/Cafe\xCC\x81.txt";  // e + combining acute
    const std::string composed = "/Caf\xC3\xA9.txt";
    provider->setFile(decomposed, 2 * kB);
    provider->setFile(composed, 3 * kB);
    auto cache = makeCache(noReadAhead, provider);
    EXPECT_EQ(cache->read(decomposed, 0, 100), provider->expected(decomposed, 0, 100));
    EXPECT_EQ(cache->read(composed, 0, 100), provider->expected(composed, 0, 100));
    ASSERT_EQ(provider->readCount(), 2u);
    // The provider must get the id byte for byte. Drive names are compared without regard to
    // Unicode form, but here that would mix up two different files.
    EXPECT_EQ(provider->reads()[0].id, decomposed);
    EXPECT_EQ(provider->reads()[1].id, composed);
    EXPECT_EQ(cache->lastAccessedBlock().size(), 2u);
    cache->invalidate(composed);
    ASSERT_EQ(cache->entries().size(), 1u);
    EXPECT_EQ(cache->entries()[0].key.itemID, decomposed);
    EXPECT_NE((BlockKey{composed, 1}), (BlockKey{decomposed, 1}));
}

TEST(BlockCache, AccessPatternMapIsEmptiedWhenItHolds256Items) {
    auto provider = std::make_shared<RecordingProvider>();
    auto cache = makeCache(noReadAhead, provider);
    // The first 256 ids fill the map. Reading the 257th, /f256, clears it and then records only
    // itself.
    for (int i = 0; i < 257; ++i) {
        std::string id = "/f" + std::to_string(i);
        provider->setFile(id, 10);
        cache->read(id, 0, 10);
    }
    auto map = cache->lastAccessedBlock();
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.contains("/f256"));
}

TEST(BlockCache, DestroyingTheCacheGivesUpReadAheadThatHasNotStarted) {
    auto provider = std::make_shared<RecordingProvider>();
    auto cache = makeCache(smallStreaming, provider);
    ReleaseOnExit guard{*provider};
    provider->holdIf([](const auto& call) { return call.id.starts_with("/stuck") && call.range.lowerBound > 0; });
    for (std::size_t i = 0; i < BlockCache::fetchThreads; ++i) {
        std::string id = "/stuck" + std::to_string(i);
        provider->setFile(id, 8 * kB);
        cache->read(id, 0, 100);
    }
    ASSERT_TRUE(eventually([&] { return provider->held() == static_cast<int>(BlockCache::fetchThreads); }));
    // Holding the tasks here lets the test look at them after the cache is gone.
    std::vector<std::shared_ptr<BlockCache::Task>> queued;
    for (const char* id : {"/g", "/h"}) {
        provider->setFile(id, 8 * kB);
        cache->read(id, 0, 100);  // block 1 goes ahead, queued behind the stuck runs
        queued.push_back(cache->inFlight().at(BlockKey{id, 1}).task);
    }
    const auto readsBefore = provider->readCount();

    // Runs on its own thread because destruction has to wait for the hanging fetches, and this
    // thread is the one that releases them.
    std::thread destroyer([&] { cache.reset(); });
    // The cancellations must be visible before the release, or a freed fetch thread could still
    // start a queued run.
    ASSERT_TRUE(eventually([&] { return queued[0]->cancelled() && queued[1]->cancelled(); }));
    provider->release();
    destroyer.join();
    for (auto& task : queued) {
        // Once the cache is destroyed no task may be pending, so there is no waiting time here.
        ASSERT_EQ(task->result().wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_THROW(task->result().get(), POSIXError);
    }
    EXPECT_EQ(provider->readCount(), readsBefore);  // no queued run reached the provider
}

TEST(BlockCache, ConcurrentReadsAndInvalidationsStayCorrect) {
    auto provider = std::make_shared<RecordingProvider>();
    // Six blocks shared by three files of more than 24 blocks each keep eviction going while the
    // threads read.
    const Params p{6, 4, kB, 1, 2};
    auto cache = makeCache(p, provider);
    for (int i = 0; i < 3; ++i) provider->setFile("/c" + std::to_string(i), 24 * kB + 77 * i);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::int64_t sequential = 0;
            for (int i = 0; i < 150; ++i) {
                std::string id = "/c" + std::to_string(rng() % 3);
                // One thread in eight invalidates on every fifth step. The file versions are never
                // changed, so the expected bytes hold regardless of how the threads interleave.
                if (t == 7 && i % 5 == 0) {
                    cache->invalidate(id);
                    continue;
                }
                // Odd threads jump at random. Even ones move on by 1500 bytes a read and wrap at
                // 25 blocks, slightly past the end of the files.
                std::int64_t offset = t % 2 ? static_cast<std::int64_t>(rng() % (26 * kB)) : (sequential += 1500) % (25 * kB);
                std::int64_t length = 1 + static_cast<std::int64_t>(rng() % (2 * kB));
                if (cache->read(id, offset, length) != provider->expected(id, offset, length)) ++wrong;
                if (cache->residentBytes() > p.maxBlocks * p.blockSize) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    auto m = cache->statistics();
    EXPECT_GT(m.hits, 0);
    // Joined reads are counted as misses too, so there can never be more joins than misses.
    EXPECT_GE(m.misses, m.coalesced);
    EXPECT_LE(cache->residentBytes(), p.maxBlocks * p.blockSize);
}

TEST(BlockCache, BlocksStillHeldElsewhereKeepTheirBytesWhenEvicted) {
    // Streaming evicts blocks and reuses their buffers for new runs; a block that someone still
    // holds must not be reused.
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/a", 64 * kB);
    provider->setFile("/b", 64 * kB);
    auto cache = makeCache({8, 8, kB, 1, 4}, provider);
    for (std::int64_t offset = 0; offset < 16 * kB; offset += 1000) cache->read("/a", offset, 1000);
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    // The snapshot shares ownership of the block data, which is what must keep these buffers from
    // being reused.
    auto held = cache->entries();
    ASSERT_FALSE(held.empty());
    std::vector<Bytes> copies;
    // Copies the bytes themselves, since comparing the shared buffers with one another could not
    // reveal an overwrite.
    for (const auto& e : held) copies.push_back(*e.data);

    // Sends 64 blocks through a cache of 8, which pushes out the blocks of the first file and
    // calls for new buffers.
    for (std::int64_t offset = 0; offset < 64 * kB; offset += 3000)
        EXPECT_EQ(cache->read("/b", offset, 3000), provider->expected("/b", offset, 3000));
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty(); }));
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(*held[i].data, copies[i]) << i;
    EXPECT_GT(cache->statistics().evictions, static_cast<std::int64_t>(held.size()));
    held.clear();  // their buffers may now be reused
    for (std::int64_t offset = 0; offset < 64 * kB; offset += 5000)
        EXPECT_EQ(cache->read("/a", offset, 5000), provider->expected("/a", offset, 5000));
}

TEST(BlockCache, ReadAheadOfAFailedSeekStillRuns) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", 8 * kB);
    auto cache = makeCache(smallStreaming, provider);
    // Fails only the request that starts at block 0, so the read-ahead of block 1 can succeed.
    provider->failIf([](const auto& call) { return call.range.lowerBound == 0; });
    EXPECT_EQ(errnoOf([&] { cache->read("/f", 0, 10); }), EIO);
    // Block 1 was read ahead after the failure and is served from memory.
    ASSERT_TRUE(eventually([&] { return cache->inFlight().empty() && cache->statistics().fetches == 1; }));
    const auto hits = cache->statistics().hits;
    EXPECT_EQ(cache->read("/f", kB, 10), provider->expected("/f", kB, 10));
    EXPECT_EQ(cache->statistics().hits, hits + 1);
    int readsOfBlock1 = 0;
    for (const auto& call : provider->reads()) readsOfBlock1 += call.range.lowerBound == kB;
    EXPECT_EQ(readsOfBlock1, 1);
}

TEST(BlockCache, AReaderIsAnsweredAsSoonAsItsPartHasArrived) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", sftp.blockSize + 100);
    auto cache = makeCache(sftp, provider);
    ReleaseOnExit guard{*provider};
    // The fetch of block 0 hands over its first 64 KiB, then waits.
    provider->setDelivery(64 * 1024, [](const auto&) { return true; });

    // Starts a read that writes into a caller-owned buffer and reports through a callback when the
    // bytes are in place, before read() itself returns. The promise accepts one value only, so a
    // second callback would throw.
    auto readAsync = [&](std::int64_t offset, std::int64_t length, std::promise<Bytes>& answered) {
        return std::async(std::launch::async, [&, offset, length] {
            Bytes into(static_cast<std::size_t>(length));
            return cache->read("/f", offset, length, into.data(), [&](std::int64_t count) {
                answered.set_value(Bytes(into.begin(), into.begin() + count));
            });
        });
    };
    // Declared before the futures from std::async, whose destructors wait for their threads. Those
    // are destroyed first, so the promises outlive the readers that use them.
    std::promise<Bytes> first, joined, tail;
    auto firstDone = readAsync(0, 4096, first);
    // Answered while the block's fetch is held after its first piece (the gate opens only below).
    ASSERT_EQ(first.get_future().get(), provider->expected("/f", 0, 4096));
    ASSERT_TRUE(eventually([&] { return provider->held() == 1; }));
    // A reader joining the fetch gets its part at once; one whose part has not arrived waits.
    auto joinedDone = readAsync(8192, 4096, joined);
    // Bytes 8192 to 12288 lie within the first 64 KiB, so joining late costs this reader no wait.
    EXPECT_EQ(joined.get_future().get(), provider->expected("/f", 8192, 4096));
    auto tailFuture = tail.get_future();
    // The last 4096 bytes of the block are far beyond the first piece, so this reader must wait
    // for the gate.
    auto tailDone = readAsync(sftp.blockSize - 4096, 4096, tail);
    EXPECT_EQ(tailFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    provider->release();
    EXPECT_EQ(tailFuture.get(), provider->expected("/f", sftp.blockSize - 4096, 4096));
    EXPECT_EQ(firstDone.get(), 4096);
    EXPECT_EQ(joinedDone.get(), 4096);
    EXPECT_EQ(tailDone.get(), 4096);
    EXPECT_EQ(provider->readCount(), 1u);
    ASSERT_EQ(cache->entries().size(), 1u);
    EXPECT_EQ(cache->statistics().coalesced, 2);
}

TEST(BlockCache, AMissInsideABlockFetchesThePieceUnderTheReaderFirst) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", sftp.blockSize);
    provider->setFile("/short", 100 * 1024);
    auto cache = makeCache(sftp, provider);
    provider->setDelivery(64 * 1024);
    const std::int64_t at = 3 * 1024 * 1024 + 100;
    EXPECT_EQ(cache->read("/f", at, 1000), provider->expected("/f", at, 1000));
    auto reads = provider->reads();
    ASSERT_EQ(reads.size(), 2u);
    // The request starts at 3145728, just below the wanted offset 3145828, and runs to the end of
    // the block. The skipped front part follows as a second read.
    EXPECT_EQ(reads[0].range, (ByteRange{3 * 1024 * 1024, sftp.blockSize}));
    EXPECT_EQ(reads[1].range, (ByteRange{0, 3 * 1024 * 1024}));
    // The whole block was kept.
    EXPECT_EQ(cache->read("/f", 0, 100), provider->expected("/f", 0, 100));
    EXPECT_EQ(provider->readCount(), 2u);

    // Past the end of a short file: nothing there, and the file's bytes are kept all the same.
    EXPECT_TRUE(cache->read("/short", at, 1000).empty());
    EXPECT_EQ(cache->read("/short", 0, 200 * 1024), provider->expected("/short", 0, 100 * 1024));
    // Two reads for each file. Reading the short file from its start added none, because the
    // second half of its split fetch had already stored those bytes.
    EXPECT_EQ(provider->readCount(), 4u);
}

TEST(BlockCache, AFailureAfterTheReaderWasAnsweredKeepsNothing) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->setFile("/f", sftp.blockSize);
    auto cache = makeCache(sftp, provider);
    provider->setDelivery(64 * 1024);
    provider->failIf([](const auto&) { return true; });
    Bytes into(4096);
    // Starts at -1 so that a callback that never came differs from one reporting zero bytes.
    std::int64_t answered = -1;
    // The 4096 bytes arrive with the first 64 KiB, before the fetch fails, so the read succeeds
    // even though the block cannot be kept.
    EXPECT_EQ(cache->read("/f", 0, 4096, into.data(), [&](std::int64_t count) { answered = count; }), 4096);
    EXPECT_EQ(answered, 4096);
    EXPECT_EQ(into, provider->expected("/f", 0, 4096));
    EXPECT_TRUE(cache->entries().empty());
    EXPECT_TRUE(cache->inFlight().empty());
    // The next reader fetches again, and gets the error when its own part is not all there.
    EXPECT_EQ(errnoOf([&] { cache->read("/f", 0, 200 * 1024); }), EIO);
    provider->failIf(nullptr);
    EXPECT_EQ(cache->read("/f", 0, 200 * 1024), provider->expected("/f", 0, 200 * 1024));
    EXPECT_EQ(provider->readCount(), 3u);
}
