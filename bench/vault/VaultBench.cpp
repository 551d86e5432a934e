// Throughput of the vault's cryptography: sealing a file (streamed from disk to disk, as an upload
// does), sealing in memory, opening runs of segments (as a ranged read does), and names. Peak
// resident memory is reported after the sealing runs so that a file twice as large shows whether
// it stays flat.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultNames.h"
#include "core/UUID.h"

using namespace TolvenmarkVault;
using CloudCore::Bytes;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

Bytes randomBytes(std::size_t n) {
    std::mt19937_64 random(42);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Sealing a plaintext file of the given size into a sealed file beside it.
void BM_SealFile(benchmark::State& state) {
    const std::int64_t size = state.range(0) * MiB;
    const fs::path dir = fs::temp_directory_path() / ("vault-bench-" + CloudCore::UUID::random().uuidString());
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "plain", std::ios::binary);
        const Bytes chunk = randomBytes(static_cast<std::size_t>(MiB));
        for (std::int64_t i = 0; i < state.range(0); ++i)
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    const VaultKey key = VaultKey::generate();
    for (auto _ : state) VaultFormat::encryptFile(dir / "plain", dir / "sealed", key);
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_MiB"] = peakResidentMiB();
    fs::remove_all(dir);
}
BENCHMARK(BM_SealFile)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_EncryptMemory(benchmark::State& state) {
    const Bytes plain = randomBytes(static_cast<std::size_t>(state.range(0) * MiB));
    const VaultKey key = VaultKey::generate();
    for (auto _ : state) benchmark::DoNotOptimize(VaultFormat::encrypt(plain, key));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_EncryptMemory)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// Opening a run of whole segments, as one block-cache fetch of that size does (key derivation included).
void BM_DecryptSegments(benchmark::State& state) {
    const std::int64_t size = state.range(0) * 1024;
    const VaultKey key = VaultKey::generate();
    const Bytes file = VaultFormat::encrypt(randomBytes(static_cast<std::size_t>(size)), key);
    const Bytes nonce = VaultFormat::fileNonce(file);
    const Bytes run(file.begin() + VaultFormat::headerSize, file.end());
    for (auto _ : state) benchmark::DoNotOptimize(VaultFormat::decryptSegments(run, 0, size, nonce, key));
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DecryptSegments)->Arg(64)->Arg(1024)->Arg(4096);

void BM_NameRoundTrip(benchmark::State& state) {
    const VaultKey key = VaultKey::generate();
    for (auto _ : state) {
        auto stored = VaultNames::encrypt("Quarterly report (final).pdf", key);
        benchmark::DoNotOptimize(VaultNames::decrypt(stored, key));
    }
}
BENCHMARK(BM_NameRoundTrip);

}  // namespace

BENCHMARK_MAIN();
