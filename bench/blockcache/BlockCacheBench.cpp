// The block cache over a provider with simulated latency and bandwidth.
//
// The simulated provider charges every read a fixed round-trip latency and moves its bytes over one
// link of fixed bandwidth. Two link models:
//   overlapped  requests may be outstanding together (as over several HTTP connections): their
//               latencies overlap, their transfers take turns on the link;
//   serial      one request at a time, latency and transfer back to back (as over one SSH session,
//               whose lock covers each SFTP read).
// Requests are booked on the link when they arrive, and the reply is due when its booking ends.
// "link_pct" is the throughput as a percentage of the link's bandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "core/BlockCache.h"
#include "core/Errors.h"

using namespace CloudCore;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;
constexpr double linkBytesPerSecond = 200e6;
constexpr auto latency = std::chrono::milliseconds(2);

enum class Link { overlapped, serial };

class SimulatedProvider : public CloudProvider {
public:
    SimulatedProvider(std::int64_t fileSize, Link link, bool instant = false)
        : fileSize_(fileSize), link_(link), instant_(instant) {}

    std::int64_t reads() const { return reads_.load(); }
    std::int64_t bytes() const { return bytes_.load(); }

    std::string id() const override { return "simulated"; }
    std::string displayName() const override { return "Simulated"; }
    std::vector<CloudItem> list(const std::string&) override { throw POSIXError(ENOTSUP); }
    CloudItem stat(const std::string&) override { throw POSIXError(ENOTSUP); }
    void write(const std::string&, const Bytes&, std::int64_t) override { throw POSIXError(ENOTSUP); }
    CloudItem mkdir(const std::string&, const std::string&) override { throw POSIXError(ENOTSUP); }
    CloudItem rename(const std::string&, const std::string&) override { throw POSIXError(ENOTSUP); }
    void remove(const std::string&) override { throw POSIXError(ENOTSUP); }

    // The request's completion time is booked on arrival; the bytes are made while it waits for
    // that time, so that the cost of producing them (fresh memory) does not count as link time.
    Bytes read(const std::string&, ByteRange range) override {
        const auto arrived = Clock::now();
        const std::int64_t n = std::clamp<std::int64_t>(fileSize_ - range.lowerBound, 0, range.count());
        ++reads_;
        bytes_ += n;
        const auto transfer = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / linkBytesPerSecond));
        Clock::time_point done;
        {
            std::lock_guard lock(linkMutex_);
            if (link_ == Link::serial) {
                const auto start = std::max(arrived, linkFreeAt_);
                linkFreeAt_ = start + latency + transfer;
            } else {
                const auto start = std::max(arrived + latency, linkFreeAt_);
                linkFreeAt_ = start + transfer;
            }
            done = linkFreeAt_;
        }
        Bytes data(static_cast<std::size_t>(n), static_cast<std::uint8_t>(range.lowerBound / 4096));
        if (!instant_) std::this_thread::sleep_until(done);
        return data;
    }

private:
    const std::int64_t fileSize_;
    const Link link_;
    const bool instant_;
    std::atomic<std::int64_t> reads_{0};
    std::atomic<std::int64_t> bytes_{0};
    std::mutex linkMutex_;
    Clock::time_point linkFreeAt_{};
};

struct Params {
    std::int64_t maxBlocks, prefetchCount, blockSize, prefetchAfterSeek, prefetchRun;
};
constexpr Params streaming{64, 8, MiB, 1, 4};  // Google Drive, Dropbox
constexpr Params sftp{16, 2, 4 * MiB, 0, 1};   // SFTP

const Params& paramsOf(std::int64_t arg) { return arg == 0 ? streaming : sftp; }
const char* nameOf(std::int64_t arg) { return arg == 0 ? "streaming(64x1MiB,ra8)" : "sftp(16x4MiB,ra2)"; }
const char* linkName(std::int64_t arg) { return arg == 0 ? "overlapped" : "serial"; }

std::unique_ptr<BlockCache> makeCache(const Params& p, std::shared_ptr<CloudProvider> provider) {
    return std::make_unique<BlockCache>(p.maxBlocks, p.prefetchCount, p.blockSize, p.prefetchAfterSeek, p.prefetchRun,
                                        std::move(provider));
}

void report(benchmark::State& state, std::int64_t bytesRead, double seconds, const SimulatedProvider& provider,
            const BlockCacheMetrics& m, std::int64_t iterations) {
    const double mbps = static_cast<double>(bytesRead) / seconds / 1e6;
    state.counters["MB/s"] = mbps;
    state.counters["link_pct"] = 100.0 * mbps * 1e6 / linkBytesPerSecond;
    state.counters["reads/MiB"] = static_cast<double>(provider.reads()) / (static_cast<double>(bytesRead) / MiB);
    state.counters["hits"] = static_cast<double>(m.hits) / static_cast<double>(iterations);
    state.counters["misses"] = static_cast<double>(m.misses) / static_cast<double>(iterations);
    state.SetBytesProcessed(bytesRead);
}

// A cold file read from start to end in 128 KiB requests, as FUSE sends them.
void BM_SequentialRead(benchmark::State& state) {
    const Params& p = paramsOf(state.range(0));
    const Link link = state.range(1) == 0 ? Link::overlapped : Link::serial;
    state.SetLabel(std::string(nameOf(state.range(0))) + " " + linkName(state.range(1)));
    constexpr std::int64_t fileSize = 192 * MiB;
    constexpr std::int64_t request = 128 * KiB;
    std::int64_t total = 0;
    double seconds = 0;
    BlockCacheMetrics sum;
    auto provider = std::make_shared<SimulatedProvider>(fileSize, link);
    for (auto _ : state) {
        auto cache = makeCache(p, provider);
        const auto start = Clock::now();
        for (std::int64_t offset = 0; offset < fileSize; offset += request) {
            Bytes data = cache->read("/movie.mkv", offset, request);
            benchmark::DoNotOptimize(data.data());
            total += static_cast<std::int64_t>(data.size());
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        auto m = cache->statistics();
        sum.hits += m.hits;
        sum.misses += m.misses;
        state.PauseTiming();
        cache.reset();  // waits for read-ahead past the end
        state.ResumeTiming();
    }
    report(state, total, seconds, *provider, sum, state.iterations());
}
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"params", "link"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Random 4 KiB reads: over a file much larger than the cache (mostly misses), and over a file that
// fits in it (hits once warm).
void BM_RandomRead4K(benchmark::State& state) {
    const Params& p = paramsOf(state.range(0));
    const std::int64_t fileSize = state.range(1) * MiB;
    state.SetLabel(std::string(nameOf(state.range(0))) + " file " + std::to_string(state.range(1)) + " MiB");
    auto provider = std::make_shared<SimulatedProvider>(fileSize, Link::overlapped);
    auto cache = makeCache(p, provider);
    std::mt19937_64 rng(42);
    std::int64_t total = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const std::int64_t offset = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(fileSize / 4096)) * 4096;
        Bytes data = cache->read("/db.sqlite", offset, 4096);
        benchmark::DoNotOptimize(data.data());
        total += static_cast<std::int64_t>(data.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(state, total, seconds, *provider, cache->statistics(), 1);
    state.counters["hit_pct"] =
        100.0 * static_cast<double>(cache->statistics().hits) /
        static_cast<double>(std::max<std::int64_t>(1, cache->statistics().hits + cache->statistics().misses));
}
BENCHMARK(BM_RandomRead4K)
    ->ArgsProduct({{0, 1}, {1024, 32}})
    ->ArgNames({"params", "fileMiB"})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Eight readers start on one cold file at once and read it through in 128 KiB requests.
void BM_ConcurrentColdReaders(benchmark::State& state) {
    const Params& p = paramsOf(state.range(0));
    const Link link = state.range(1) == 0 ? Link::overlapped : Link::serial;
    state.SetLabel(std::string(nameOf(state.range(0))) + " " + linkName(state.range(1)) + " 8 readers");
    constexpr std::int64_t fileSize = 48 * MiB;
    constexpr std::int64_t request = 128 * KiB;
    constexpr int readers = 8;
    auto provider = std::make_shared<SimulatedProvider>(fileSize, link);
    std::int64_t fileBytes = 0;
    double seconds = 0;
    BlockCacheMetrics sum;
    for (auto _ : state) {
        auto cache = makeCache(p, provider);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (std::int64_t offset = 0; offset < fileSize; offset += request)
                    benchmark::DoNotOptimize(cache->read("/shared.iso", offset, request).data());
            });
        const auto start = Clock::now();
        go = true;
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        fileBytes += fileSize;
        auto m = cache->statistics();
        sum.hits += m.hits;
        sum.misses += m.misses;
        sum.coalesced += m.coalesced;
        sum.cancelledPrefetches += m.cancelledPrefetches;
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    // Throughput of the file (each byte once), as the link sees it; readers get 8 times as much.
    report(state, fileBytes, seconds, *provider, sum, state.iterations());
    state.counters["coalesced"] = static_cast<double>(sum.coalesced) / static_cast<double>(state.iterations());
    state.counters["cancelled"] = static_cast<double>(sum.cancelledPrefetches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConcurrentColdReaders)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"params", "link"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A cache hit against a plain copy of the same size: the hit is a lookup plus a copy into a new
// result buffer, so it is compared with allocating a buffer and copying into it, and with a bare
// memcpy into a buffer that already exists.
void BM_CacheHit(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    constexpr std::int64_t fileSize = 16 * MiB;
    auto provider = std::make_shared<SimulatedProvider>(fileSize, Link::overlapped, true);
    auto cache = makeCache(streaming, provider);
    for (std::int64_t offset = 0; offset < fileSize; offset += 128 * KiB) cache->read("/hot", offset, 128 * KiB);
    while (!cache->inFlight().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto readsBefore = provider->reads();
    const auto before = cache->statistics();
    std::int64_t offset = 0;
    for (auto _ : state) {
        Bytes data = cache->read("/hot", offset, size);
        benchmark::DoNotOptimize(data.data());
        offset = (offset + size) % (fileSize - size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    const auto m = cache->statistics();
    state.counters["hits"] = static_cast<double>(m.hits - before.hits);
    state.counters["misses"] = static_cast<double>(m.misses - before.misses);
    state.counters["provider_reads"] = static_cast<double>(provider->reads() - readsBefore);
}
BENCHMARK(BM_CacheHit)->Arg(4 * KiB)->Arg(128 * KiB)->Arg(MiB);

void BM_AllocateAndMemcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Bytes source(16 * MiB, 7);
    std::size_t offset = 0;
    for (auto _ : state) {
        Bytes data;
        data.reserve(size);
        data.insert(data.end(), source.begin() + static_cast<std::ptrdiff_t>(offset),
                    source.begin() + static_cast<std::ptrdiff_t>(offset + size));
        benchmark::DoNotOptimize(data.data());
        offset = (offset + size) % (source.size() - size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllocateAndMemcpy)->Arg(4 * KiB)->Arg(128 * KiB)->Arg(MiB);

void BM_Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Bytes source(16 * MiB, 7);
    Bytes target(size);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(target.data(), source.data() + offset, size);
        benchmark::ClobberMemory();
        offset = (offset + size) % (source.size() - size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4 * KiB)->Arg(128 * KiB)->Arg(MiB);

}  // namespace

BENCHMARK_MAIN();
