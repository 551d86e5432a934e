// The vault provider over a local folder standing in for the inner drive: plain names and contents
// outside, encrypted names and files inside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "TolvenmarkVault/VaultCrypto.h"
#include "TolvenmarkVault/VaultKeyError.h"
#include "TolvenmarkVault/VaultNames.h"
#include "TolvenmarkVault/VaultProvider.h"
#include "TolvenmarkVault/VaultSeams.h"
#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "tests/container/TestSupport.h"
#include "tests/support/LocalFolderProvider.h"

namespace {

using CloudCore::Bytes;
using CloudCore::POSIXError;
using TolvenmarkTests::LocalFolderProvider;
using TolvenmarkVault::VaultError;
using TolvenmarkVault::VaultKey;
using TolvenmarkVault::VaultProvider;
namespace VaultFormat = TolvenmarkVault::VaultFormat;
using Op = LocalFolderProvider::Operation;
using namespace std::chrono_literals;

Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
}

// The same, eight bytes per draw: for files of many megabytes.
Bytes manyRandomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    Bytes out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
}

Bytes contents(const std::filesystem::path& path) {
    auto text = CloudCore::readWholeFile(path, 1u << 30);
    return text ? CloudCore::bytesFrom(*text) : Bytes{};
}

int posixCode(const std::function<void()>& work) {
    try {
        work();
    } catch (const POSIXError& error) {
        return error.code();
    }
    return 0;
}

class VaultProviderTest : public ::testing::Test {
protected:
    VaultProviderTest() {
        std::filesystem::create_directories(remote());
        CloudCore::writeFileAtomically(remote() / "vault.json", std::string("{}"), 0600);
    }

    std::filesystem::path remote() const { return temp.path() / "remote"; }
    std::filesystem::path staging(int run = 0) const { return temp.path() / ("staging-" + std::to_string(run)) / "vault"; }
    // Files in the staging folder besides the area's spares.
    std::size_t stagedFiles(int run = 0) const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(staging(run)))
            if (!CloudCore::StagingArea::isSpareName(entry.path().filename().string())) ++count;
        return count;
    }

    std::unique_ptr<VaultProvider> makeVault(int run = 0, bool readOnly = false) {
        return std::make_unique<VaultProvider>(inner, key, CloudCore::UUID::random(), "Vault", staging(run), readOnly);
    }

    // The local file behind a plain path.
    std::filesystem::path innerFile(const VaultProvider& vault, const std::string& path) const {
        return inner->localPath(vault.cipherPath(path));
    }

    // Every inner entry, by its path below the vault folder.
    std::vector<std::string> innerEntries() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(remote()))
            out.push_back(entry.path().lexically_relative(remote()).string());
        return out;
    }

    containertests::TempDir temp;
    std::shared_ptr<LocalFolderProvider> inner = std::make_shared<LocalFolderProvider>(remote());
    VaultKey key{Bytes(32, 0x42)};
};

TEST_F(VaultProviderTest, FilesReadBackThroughAFreshProviderWhileTheFolderHoldsOnlyCiphertext) {
    std::map<std::string, Bytes> model;
    {
        auto vault = makeVault();
        vault->makeDirectory("", "docs", 0755);
        for (std::int64_t size : {0, 1, 65535, 65536, 65537, 200000}) {
            const std::string path = "/docs/size-" + std::to_string(size);
            vault->createFile("/docs", "size-" + std::to_string(size), 0644);
            model[path] = randomBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
            if (size > 0) vault->write(path, model[path], 0);
        }
        // Writes at random offsets, an append past the end, a truncation.
        std::mt19937 random(7);
        Bytes& edited = model["/docs/edited"];
        vault->createFile("/docs", "edited", std::nullopt);
        for (int i = 0; i < 40; ++i) {
            const auto offset = static_cast<std::int64_t>(random() % 150000);
            Bytes chunk = randomBytes(1 + random() % 9000, random());
            vault->write("/docs/edited", chunk, offset);
            if (edited.size() < offset + chunk.size()) edited.resize(offset + chunk.size());
            std::copy(chunk.begin(), chunk.end(), edited.begin() + offset);
        }
        vault->write("/docs/edited", Bytes(10, 0xEE), static_cast<std::int64_t>(edited.size()) + 5);
        edited.resize(edited.size() + 5, 0);
        edited.insert(edited.end(), 10, 0xEE);
        vault->setAttributes("/docs/edited", 100001, std::nullopt, std::nullopt);
        edited.resize(100001);
        EXPECT_EQ(vault->read("/docs/edited", {0, 200000}), edited);  // from the staged copy
        vault->flushAll();
        EXPECT_TRUE(vault->staging().entries().empty());
    }

    // The folder: vault.json, and otherwise names and contents of this key only.
    auto check = makeVault(1);
    for (const auto& entry : innerEntries()) {
        if (entry == "vault.json") continue;
        for (const auto& part : std::filesystem::path(entry))
            EXPECT_TRUE(TolvenmarkVault::VaultNames::decrypt(part.string(), key)) << entry;
    }
    for (const auto& [path, bytes] : model) {
        auto stored = contents(innerFile(*check, path));
        EXPECT_EQ(static_cast<std::int64_t>(stored.size()), VaultFormat::cipherSize(static_cast<std::int64_t>(bytes.size())));
        ASSERT_GE(stored.size(), 4u);
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), CloudCore::bytesFrom("TKV1"));
        if (bytes.size() >= 64) {  // no plaintext run shows through
            EXPECT_EQ(std::search(stored.begin(), stored.end(), bytes.begin(), bytes.begin() + 64), stored.end());
        }
        EXPECT_EQ(check->read(path, {0, 1 << 20}), bytes) << path;
    }

    std::map<std::string, std::int64_t> listed;
    for (const auto& item : check->list("/docs")) listed[item.id] = item.size;
    EXPECT_EQ(listed.size(), model.size());
    for (const auto& [path, bytes] : model) EXPECT_EQ(listed[path], static_cast<std::int64_t>(bytes.size()));
    auto root = check->list("");
    ASSERT_EQ(root.size(), 1u);  // vault.json is not a name of this vault
    EXPECT_EQ(root[0].id, "/docs");
    EXPECT_EQ(root[0].mode, 040755u);
    auto top = check->stat("/");
    EXPECT_EQ(top.id, "/");
    EXPECT_EQ(top.name, "/");
    EXPECT_FALSE(top.parentID);
}

TEST_F(VaultProviderTest, ANewFileIsAValidEmptyEncryptedFileAtOnce) {
    auto vault = makeVault();
    auto item = vault->createFile("", "new", 0600);
    EXPECT_EQ(item.id, "/new");
    EXPECT_EQ(item.size, 0);
    EXPECT_FALSE(vault->staging().entry("/new"));
    EXPECT_EQ(contents(innerFile(*vault, "/new")).size(), 52u);
    EXPECT_EQ(makeVault(1)->read("/new", {0, 10}), Bytes{});
    // The inner provider never sees a mode, and the file name it gets is lower-case base32.
    auto name = std::filesystem::path(vault->cipherPath("/new")).filename().string();
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(innerFile(*vault, "/new")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

TEST_F(VaultProviderTest, ASmallFileCreatedHereIsWrittenInPlaceAndOthersGoThroughATemporaryName) {
    inner->setWholeWriteLimit(4096);
    auto vault = makeVault();
    vault->createFile("/", "new", std::nullopt);
    vault->write("/new", CloudCore::bytesFrom("hello"), 0);
    inner->resetCalls();
    vault->flush("/new");
    // One write over the 52-byte empty file the creation made: no temporary file, no move.
    EXPECT_EQ(inner->calls(Op::createFile), 0);
    EXPECT_EQ(inner->calls(Op::move), 0);
    EXPECT_EQ(inner->calls(Op::write), 1);
    EXPECT_EQ(makeVault(1)->read("/new", {0, 100}), CloudCore::bytesFrom("hello"));

    // Uploaded once, it holds content: the next upload replaces it through a temporary name.
    vault->write("/new", CloudCore::bytesFrom("HELLO, again"), 0);
    inner->resetCalls();
    vault->flush("/new");
    EXPECT_EQ(inner->calls(Op::createFile), 1);
    EXPECT_EQ(inner->calls(Op::move), 1);
    EXPECT_EQ(makeVault(2)->read("/new", {0, 100}), CloudCore::bytesFrom("HELLO, again"));

    // Too large for one whole write, or renamed since its creation: a temporary name as well.
    const Bytes big = randomBytes(5000, 9);
    vault->createFile("/", "big", std::nullopt);
    vault->write("/big", big, 0);
    vault->createFile("/", "moved", std::nullopt);
    vault->write("/moved", CloudCore::bytesFrom("m"), 0);
    vault->rename("/moved", "renamed");
    inner->resetCalls();
    vault->flush("/big");
    vault->flush("/renamed");
    EXPECT_EQ(inner->calls(Op::move), 2);
    auto reader = makeVault(3);
    EXPECT_EQ(reader->read("/big", {0, 10000}), big);
    EXPECT_EQ(reader->read("/renamed", {0, 10}), CloudCore::bytesFrom("m"));
    for (const auto& entry : innerEntries()) EXPECT_EQ(entry.find(".tolvenmark-upload-"), std::string::npos) << entry;
}

// The inner opens a vault keeps, by inner path, and the opens in flight when each write came.
struct OpenCounting : LocalFolderProvider {
    using LocalFolderProvider::LocalFolderProvider;
    void fileOpened(const std::string& id, bool) override {
        std::lock_guard lock(m);
        ++inFlight[id];
    }
    void fileClosed(const std::string& id) override {
        std::lock_guard lock(m);
        if (--inFlight[id] == 0) inFlight.erase(id);
    }
    void write(const std::string& id, const Bytes& data, std::int64_t offset) override {
        {
            std::lock_guard lock(m);
            writesInFlight.push_back(inFlight.contains(id) ? inFlight[id] : 0);
        }
        LocalFolderProvider::write(id, data, offset);
    }
    int openCount() {
        std::lock_guard lock(m);
        int n = 0;
        for (auto& [id, count] : inFlight) n += count;
        return n;
    }
    std::mutex m;
    std::map<std::string, int> inFlight;
    std::vector<int> writesInFlight;
};

TEST_F(VaultProviderTest, TheOpenCompletingACreationUploadsThroughItsInnerOpenAndEveryInnerOpenEnds) {
    auto counting = std::make_shared<OpenCounting>(remote());
    counting->setWholeWriteLimit(4096);
    inner = counting;
    auto vault = makeVault();

    // create, the open that completes it, a write, the upload at close, the release: the upload's
    // one write goes through the inner open the creation made.
    vault->createFile("/", "a", std::nullopt);
    vault->fileOpened("/a", true);
    vault->write("/a", CloudCore::bytesFrom("hello"), 0);
    counting->writesInFlight.clear();
    vault->flush("/a");
    EXPECT_EQ(counting->writesInFlight, std::vector<int>{1});
    vault->fileClosed("/a");
    EXPECT_EQ(counting->openCount(), 0);

    // Renamed while open: released by its new path.
    vault->createFile("/", "b", std::nullopt);
    vault->fileOpened("/b", true);
    vault->rename("/b", "c");
    vault->fileClosed("/c");
    EXPECT_EQ(counting->openCount(), 0);

    // Opened by another open first, or removed, or made without an open: no creation's inner open
    // outlives them, and those never taken over are a few at most.
    vault->createFile("/", "d", std::nullopt);
    vault->fileOpened("/d", false);
    vault->fileClosed("/d");
    EXPECT_EQ(counting->openCount(), 0);
    vault->createFile("/", "e", std::nullopt);
    vault->remove("/e");
    EXPECT_EQ(counting->openCount(), 0);
    for (int i = 0; i < 40; ++i) vault->createFile("/", "n" + std::to_string(i), std::nullopt);
    EXPECT_LE(counting->openCount(), 16);
    for (int i = 0; i < 40; ++i) vault->remove("/n" + std::to_string(i));
    EXPECT_EQ(counting->openCount(), 0);
    EXPECT_EQ(makeVault(1)->read("/a", {0, 100}), CloudCore::bytesFrom("hello"));
}

// An inner side that carries out a sent write only when its answer is taken: the latest a server
// that answers later may carry it out as far as this process's own later requests can tell.
struct AnsweredLater : LocalFolderProvider {
    using LocalFolderProvider::LocalFolderProvider;
    std::function<void()> sendWrite(const std::string& id, const Bytes& data, std::int64_t offset) override {
        return [this, id, data, offset] { write(id, data, offset); };
    }
};

TEST_F(VaultProviderTest, TheEmptyFilesWriteIsSentAtCreationAndAnsweredBeforeTheInnerFileIsUsed) {
    auto later = std::make_shared<AnsweredLater>(remote());
    later->setWholeWriteLimit(4096);
    inner = later;
    auto vault = makeVault();
    auto innerSize = [&](const std::string& path) { return std::filesystem::file_size(innerFile(*vault, path)); };

    vault->createFile("/", "a", std::nullopt);
    EXPECT_EQ(innerSize("/a"), 0u);  // sent, its answer not taken yet
    EXPECT_EQ(vault->stat("/a").size, 0);
    EXPECT_EQ(innerSize("/a"), 52u);

    vault->createFile("/", "b", std::nullopt);
    bool listed = false;
    for (const auto& item : vault->list("/")) {
        if (item.id != "/b") continue;
        listed = true;
        EXPECT_EQ(item.size, 0);
    }
    EXPECT_TRUE(listed);

    vault->createFile("/", "c", std::nullopt);
    EXPECT_EQ(vault->read("/c", {0, 10}), Bytes{});
    vault->createFile("/", "d", std::nullopt);
    vault->rename("/d", "e");
    EXPECT_EQ(innerSize("/e"), 52u);
    vault->createFile("/", "g", std::nullopt);
    vault->remove("/g");

    // A first write needs nothing of the inner file; the upload writes the sealed file in place
    // after the empty one, never under it.
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", CloudCore::bytesFrom("hello"), 0);
    EXPECT_EQ(innerSize("/f"), 0u);
    later->resetCalls();
    vault->flush("/f");
    EXPECT_EQ(later->calls(Op::move), 0);

    // Made and never used again: flushAll takes the answer.
    vault->createFile("/", "h", std::nullopt);
    vault->flushAll();
    auto reader = makeVault(1);
    for (const char* path : {"/a", "/b", "/c", "/e", "/h"}) {
        EXPECT_EQ(innerSize(path), 52u) << path;
        EXPECT_EQ(reader->read(path, {0, 10}), Bytes{}) << path;
    }
    EXPECT_EQ(reader->read("/f", {0, 100}), CloudCore::bytesFrom("hello"));
}

TEST_F(VaultProviderTest, AFailedEmptyFileWriteIsReportedOnceByTheNextFlushAndLosesNoStagedChange) {
    auto later = std::make_shared<AnsweredLater>(remote());
    later->setWholeWriteLimit(4096);
    inner = later;
    auto vault = makeVault();
    std::mutex m;
    std::set<std::string> failing{vault->cipherPath("/written"), vault->cipherPath("/untouched"),
                                  vault->cipherPath("/moved")};
    later->setHook(Op::write, [&](const std::string& id) {
        std::lock_guard lock(m);
        if (failing.erase(id) > 0) throw POSIXError(ENOSPC, "No space left");
    });

    // The creations succeed (their writes' answers come later); each failure is reported once.
    vault->createFile("/", "written", std::nullopt);
    vault->createFile("/", "untouched", std::nullopt);
    vault->createFile("/", "moved", std::nullopt);
    vault->write("/written", CloudCore::bytesFrom("kept"), 0);
    EXPECT_EQ(posixCode([&] { vault->flush("/written"); }), ENOSPC);
    ASSERT_TRUE(vault->staging().entry("/written"));
    EXPECT_TRUE(vault->staging().entry("/written")->dirty());
    // The staged change goes with the next flush, still written whole over the inner file.
    vault->flush("/written");
    EXPECT_EQ(makeVault(1)->read("/written", {0, 10}), CloudCore::bytesFrom("kept"));

    // A listing waits for the answers but leaves their failures to the flushes; a rename carries
    // a failure along to the file's new path.
    vault->list("/");
    vault->rename("/moved", "renamed");
    EXPECT_EQ(posixCode([&] { vault->flush("/renamed"); }), ENOSPC);
    EXPECT_EQ(posixCode([&] { vault->flushAll(); }), ENOSPC);
    EXPECT_NO_THROW(vault->flushAll());
    EXPECT_NO_THROW(vault->flush("/untouched"));
}

TEST_F(VaultProviderTest, ChangesToManyFilesAtOnceAreAllNamedByTheManifest) {
    auto vault = makeVault();
    constexpr int kFiles = 24;
    for (int i = 0; i < kFiles; ++i) vault->createFile("/", "f" + std::to_string(i), std::nullopt);
    std::vector<std::future<void>> writers;
    for (int i = 0; i < kFiles; ++i)
        writers.push_back(std::async(std::launch::async, [&, i] {
            vault->write("/f" + std::to_string(i), CloudCore::bytesFrom("data " + std::to_string(i)), 0);
        }));
    for (auto& writer : writers) writer.get();
    // A restart finds every change (the manifest's writes were shared, none was left out).
    vault.reset();
    auto restored = makeVault();
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(restored->read("/f" + std::to_string(i), {0, 100}), CloudCore::bytesFrom("data " + std::to_string(i)));
    restored->flushAll();
    EXPECT_EQ(makeVault(1)->read("/f7", {0, 100}), CloudCore::bytesFrom("data 7"));
}

TEST_F(VaultProviderTest, ARangedReadFetchesTheHeaderOnceAndOnlyTheCoveringSegments) {
    const Bytes data = randomBytes(200000, 1);
    {
        auto vault = makeVault();
        vault->createFile("/", "big", std::nullopt);
        vault->write("/big", data, 0);
        vault->flush("/big");
    }
    auto vault = makeVault(1);
    inner->resetCalls();
    EXPECT_EQ(vault->read("/big", {70000, 70010}), Bytes(data.begin() + 70000, data.begin() + 70010));
    EXPECT_EQ(inner->calls(Op::stat), 1);
    EXPECT_EQ(inner->calls(Op::read), 2);  // the header, then segment 1
    EXPECT_EQ(vault->read("/big", {140000, 140100}), Bytes(data.begin() + 140000, data.begin() + 140100));
    EXPECT_EQ(inner->calls(Op::read), 3);  // the nonce and size are known now
    EXPECT_EQ(vault->read("/big", {200000, 300000}), Bytes{});
    EXPECT_EQ(vault->read("/big", {199990, 300000}), Bytes(data.end() - 10, data.end()));
    EXPECT_EQ(inner->calls(Op::stat), 1);
}

TEST_F(VaultProviderTest, TheFirstReadPastSegmentZeroAsksForTheHeaderAndItsSegmentTogether) {
    const Bytes data = randomBytes(200000, 3);
    {
        auto vault = makeVault();
        vault->createFile("/", "big", std::nullopt);
        vault->write("/big", data, 0);
        vault->flush("/big");
    }
    auto vault = makeVault(1);
    // Each inner read waits (bounded) until a second one is in flight beside it.
    std::mutex mutex;
    std::condition_variable arrived;
    int inFlight = 0;
    int maxInFlight = 0;
    inner->setHook(Op::read, [&](const std::string&) {
        std::unique_lock lock(mutex);
        maxInFlight = std::max(maxInFlight, ++inFlight);
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(5), [&] { return maxInFlight >= 2; });
        --inFlight;
    });
    EXPECT_EQ(vault->read("/big", {70000, 70010}), Bytes(data.begin() + 70000, data.begin() + 70010));
    EXPECT_EQ(maxInFlight, 2);
}

TEST_F(VaultProviderTest, ConcurrentReadersOfOneFileGetTheirOwnBytes) {
    const Bytes data = randomBytes(1 << 20, 6);
    {
        auto vault = makeVault();
        vault->createFile("/", "f", std::nullopt);
        vault->write("/f", data, 0);
        vault->flush("/f");
    }
    auto vault = makeVault(1);
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < 16; ++i) {
        readers.push_back(std::async(std::launch::async, [&, i] {
            const std::int64_t offset = 70000 + i * 60000;
            return vault->read("/f", {offset, offset + 5000}) == Bytes(data.begin() + offset, data.begin() + offset + 5000);
        }));
    }
    for (auto& reader : readers) EXPECT_TRUE(reader.get());
}

TEST_F(VaultProviderTest, DamagedFilesAreErrorsAndCutFilesNeverReadShort) {
    const Bytes data = randomBytes(150000, 2);
    auto vault = makeVault();
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", data, 0);
    vault->flush("/f");
    const auto file = innerFile(*vault, "/f");

    Bytes stored = contents(file);
    stored[VaultFormat::headerSize + VaultFormat::storedSegmentSize + 100] ^= 0x01;  // inside segment 1
    CloudCore::writeFileAtomically(file, stored, 0644);
    auto fresh = makeVault(1);
    EXPECT_EQ(fresh->read("/f", {0, 100}), Bytes(data.begin(), data.begin() + 100));
    try {
        fresh->read("/f", {70000, 70010});
        FAIL() << "a tampered segment was read";
    } catch (const VaultError& error) {
        EXPECT_EQ(error.kind(), VaultError::Kind::corrupt);
        EXPECT_EQ(error.detail(), "segment 1 failed authentication");
    }

    // The sound file cut short: to a length no plaintext gives (it lists with its stored length, at
    // least 1, so that reads reach the vault), or to whole segments. Read through the folder as it is,
    // and through one whose listing and stat still report the sound size (the segments it promises
    // never come).
    struct StaleSize : LocalFolderProvider {
        using LocalFolderProvider::LocalFolderProvider;
        std::int64_t reported = 0;
        CloudCore::CloudItem stat(const std::string& id) override {
            auto item = LocalFolderProvider::stat(id);
            if (!item.isDirectory) item.size = reported;
            return item;
        }
        std::vector<CloudCore::CloudItem> list(const std::string& folder) override {
            auto items = LocalFolderProvider::list(folder);
            for (auto& item : items)
                if (!item.isDirectory) item.size = reported;
            return items;
        }
    };
    auto stale = std::make_shared<StaleSize>(remote());
    auto expectCorrupt = [](const std::function<void()>& read, const std::string& what) {
        try {
            read();
            ADD_FAILURE() << what << ": a cut file was read";
        } catch (const VaultError& error) {
            EXPECT_EQ(error.kind(), VaultError::Kind::corrupt) << what;
        }
    };
    CloudCore::writeFileAtomically(file, VaultFormat::encrypt(data, key), 0644);
    const Bytes sound = contents(file);
    stale->reported = static_cast<std::int64_t>(sound.size());
    const std::int64_t segment = VaultFormat::storedSegmentSize, header = VaultFormat::headerSize;
    struct Cut {
        std::int64_t length;
        std::int64_t listed;  // as the folder is
    };
    for (const Cut& cut : {Cut{0, 1}, Cut{35, 35}, Cut{40, 40}, Cut{51, 51}, Cut{header + segment, 65536},
                           Cut{header + segment + 10, header + segment + 10}, Cut{header + 2 * segment, 131072}}) {
        const std::string what = "cut to " + std::to_string(cut.length);
        CloudCore::writeFileAtomically(file, Bytes(sound.begin(), sound.begin() + cut.length), 0644);
        auto reader = makeVault(2);
        EXPECT_EQ(reader->list("/").at(0).size, cut.listed) << what;
        expectCorrupt([&] { reader->read("/f", {0, 150000}); }, what);
        VaultProvider promising(stale, key, CloudCore::UUID::random(), "Vault", staging(3), false);
        EXPECT_EQ(promising.list("/").at(0).size, 150000) << what;
        expectCorrupt([&] { promising.read("/f", {0, 150000}); }, what + ", sound size reported");
        expectCorrupt([&] { promising.read("/f", {140000, 150000}); }, what + ", sound size reported, last segment");
    }
}

TEST_F(VaultProviderTest, AReaderHealsAfterTheFileWasReplacedByOneOfTheSameLength) {
    auto writer = makeVault();
    writer->createFile("/", "f", std::nullopt);
    writer->write("/f", Bytes(1000, 'a'), 0);
    writer->flush("/f");
    auto reader = makeVault(1);
    EXPECT_EQ(reader->read("/f", {0, 10}), Bytes(10, 'a'));
    writer->write("/f", Bytes(1000, 'b'), 0);
    writer->flush("/f");
    EXPECT_EQ(reader->read("/f", {0, 10}), Bytes(10, 'b'));
}

TEST_F(VaultProviderTest, SealingReplacesTheInnerFileWholeOrNotAtAll) {
    constexpr std::size_t size = 9 * 1024 * 1024;  // two 8 MiB chunks sealed
    auto vault = makeVault();
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", randomBytes(size, 3), 0);
    vault->flush("/f");
    const auto file = innerFile(*vault, "/f");
    const Bytes before = contents(file);

    vault->write("/f", Bytes(100, 0x55), 10);
    std::vector<std::string> written;
    inner->setHook(Op::write, [&](const std::string& id) {
        written.push_back(id);
        if (written.size() == 2) throw POSIXError(ENOSPC, "No space left");
    });
    EXPECT_EQ(posixCode([&] { vault->flush("/f"); }), ENOSPC);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0], vault->cipherPath("/f"));  // the chunks never go to the file itself
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(innerEntries().size(), 2u);  // vault.json and the file: the temporary one is gone
    EXPECT_TRUE(vault->staging().entry("/f")->dirty());
    EXPECT_EQ(stagedFiles(), 2u);  // the copy and pending.json

    inner->setHook(Op::write, nullptr);
    vault->flush("/f");
    auto fresh = makeVault(1);
    EXPECT_EQ(fresh->read("/f", {10, 110}), Bytes(100, 0x55));
    EXPECT_EQ(static_cast<std::int64_t>(contents(file).size()), VaultFormat::cipherSize(size));
}

// Files in the staging folder whose name ends in ".sealed" (sealed temporary files).
std::size_t sealedFilesIn(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".sealed") ++count;
    return count;
}

constexpr std::int64_t chunk = VaultProvider::uploadChunk;

TEST_F(VaultProviderTest, ALargeFileIsSealedWhileItIsSentWithTheFormatsBytesInWholeChunks) {
    const std::size_t size = 2 * chunk + 123;  // three chunks once sealed
    const Bytes data = manyRandomBytes(size, 21);
    auto vault = makeVault();
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", data, 0);
    inner->resetCalls();
    vault->flush("/f");
    const Bytes sealed = contents(innerFile(*vault, "/f"));
    ASSERT_EQ(static_cast<std::int64_t>(sealed.size()), VaultFormat::cipherSize(size));
    EXPECT_EQ(inner->calls(Op::write), 3);
    // Byte for byte what sealing the whole file writes under that file nonce.
    const auto plainFile = temp.path() / "plain";
    const auto expected = temp.path() / "expected";
    CloudCore::writeFileAtomically(plainFile, std::string(data.begin(), data.end()), 0600);
    TolvenmarkVault::seams::encryptFile(plainFile, expected, key, VaultFormat::fileNonce(sealed));
    EXPECT_TRUE(contents(expected) == sealed);
    EXPECT_TRUE(makeVault(1)->read("/f", {0, static_cast<std::int64_t>(size)}) == data);
    EXPECT_EQ(stagedFiles(), 0u);
}

TEST_F(VaultProviderTest, AChangeDuringTheUploadWaitsForTheSealingOnlyAndGoesWithTheNextUpload) {
    // Six chunks once sealed: the first held in its write, the second queued, the third and all
    // after it sealed into a local file before the copy's last bytes are read.
    const std::size_t size = 5 * chunk;
    const Bytes old = manyRandomBytes(size, 22);
    auto vault = makeVault();
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", old, 0);
    std::mutex mutex;
    std::condition_variable cv;
    bool sending = false, open = false;
    inner->setHook(Op::write, [&](const std::string&) {
        std::unique_lock lock(mutex);
        sending = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    });
    auto flushing = std::async(std::launch::async, [&] { vault->flush("/f"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return sending; }));
    }
    // The first chunk's write is held; a change of the copy gets it once the rest is sealed (into a
    // local file), without waiting for the inner side.
    auto writing = std::async(std::launch::async, [&] { vault->write("/f", Bytes(10, 0xEE), 100); });
    const bool changed = writing.wait_for(60s) == std::future_status::ready;
    const std::size_t spilled = sealedFilesIn(staging());
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    flushing.get();
    ASSERT_TRUE(changed);
    writing.get();
    EXPECT_EQ(spilled, 1u);
    inner->setHook(Op::write, nullptr);
    EXPECT_EQ(sealedFilesIn(staging()), 0u);
    // The upload carried the version it captured; the change waits for an upload of its own.
    EXPECT_TRUE(makeVault(1)->read("/f", {0, static_cast<std::int64_t>(size)}) == old);
    EXPECT_TRUE(vault->staging().entry("/f")->dirty());
    vault->flush("/f");
    Bytes changedData = old;
    std::fill(changedData.begin() + 100, changedData.begin() + 110, 0xEE);
    EXPECT_TRUE(makeVault(2)->read("/f", {0, static_cast<std::int64_t>(size)}) == changedData);
    EXPECT_EQ(innerEntries().size(), 2u);
}

TEST_F(VaultProviderTest, AFailureWhileSealingOrSendingStopsBothAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        int code;
        std::function<void(const std::filesystem::path& copy)> onFirstWrite;
    };
    const Case cases[] = {
        {"the inner write fails", ENOSPC, [](const std::filesystem::path&) { throw POSIXError(ENOSPC, "No space left"); }},
        // A copy that can no longer be read to its end (cut here behind the area's back).
        {"the copy ends early", EIO, [](const std::filesystem::path& copy) { std::filesystem::resize_file(copy, 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + (c.code == EIO ? "cut" : "full");
        auto vault = makeVault();
        vault->createFile("/", path.substr(1), std::nullopt);
        // More than the sealing thread can read ahead of the first write.
        vault->write(path, manyRandomBytes(5 * chunk, 23), 0);
        const auto copy = vault->staging().entry(path)->url;
        int writes = 0;
        inner->setHook(Op::write, [&](const std::string&) {
            if (++writes == 1) c.onFirstWrite(copy);
        });
        EXPECT_EQ(posixCode([&] { vault->flush(path); }), c.code);
        inner->setHook(Op::write, nullptr);
        for (const auto& entry : innerEntries()) EXPECT_EQ(entry.find(".tolvenmark-upload-"), std::string::npos) << entry;
        EXPECT_EQ(sealedFilesIn(staging()), 0u);
        ASSERT_TRUE(vault->staging().entry(path));
        EXPECT_TRUE(vault->staging().entry(path)->dirty());
        // The next flush starts over and sends the copy as it is now.
        const Bytes now = contents(copy);
        vault->flush(path);
        EXPECT_TRUE(makeVault(1)->read(path, {0, 6 * chunk}) == now);
    }
}

TEST_F(VaultProviderTest, ModificationTimesGoWithTheUploadOfADirtyFileAndAtOnceOtherwise) {
    auto vault = makeVault();
    vault->createFile("/", "f", std::nullopt);
    vault->write("/f", Bytes(10, 1), 0);
    const auto when = CloudCore::Date(std::chrono::seconds(1700000000));
    inner->resetCalls();
    auto answered = vault->setAttributes("/f", std::nullopt, 0600, when);
    EXPECT_EQ(answered.mtime, when);
    EXPECT_EQ(answered.size, 10);
    EXPECT_EQ(inner->calls(Op::setAttributes), 0);
    vault->flush("/f");
    EXPECT_EQ(inner->stat(vault->cipherPath("/f")).mtime, when);

    const auto later = when + std::chrono::hours(1);
    vault->setAttributes("/f", std::nullopt, std::nullopt, later);
    EXPECT_EQ(inner->stat(vault->cipherPath("/f")).mtime, later);
}

TEST_F(VaultProviderTest, NamespaceChangesCarryStagedCopiesAlong) {
    auto vault = makeVault();
    vault->makeDirectory("/", "docs", std::nullopt);
    vault->createFile("/docs", "a.txt", std::nullopt);
    vault->write("/docs/a.txt", CloudCore::bytesFrom("hello"), 0);
    auto renamed = vault->rename("/docs/a.txt", "b.txt");
    EXPECT_EQ(renamed.id, "/docs/b.txt");
    EXPECT_EQ(renamed.size, 5);
    EXPECT_FALSE(vault->staging().entry("/docs/a.txt"));
    EXPECT_EQ(vault->read("/docs/b.txt", {0, 10}), CloudCore::bytesFrom("hello"));

    vault->makeDirectory("/", "y", std::nullopt);
    vault->move("/docs", "/y", "docs2", false);
    vault->flushAll();
    auto fresh = makeVault(1);
    EXPECT_EQ(fresh->read("/y/docs2/b.txt", {0, 10}), CloudCore::bytesFrom("hello"));
    EXPECT_EQ(fresh->list("/").size(), 1u);

    // A replacing move takes the target's place, staged copy and all.
    vault->createFile("/y", "old", std::nullopt);
    vault->write("/y/old", CloudCore::bytesFrom("old"), 0);
    vault->move("/y/docs2/b.txt", "/y", "old", true);
    EXPECT_EQ(vault->read("/y/old", {0, 10}), CloudCore::bytesFrom("hello"));

    vault->createFile("/y", "gone", std::nullopt);
    vault->write("/y/gone", CloudCore::bytesFrom("x"), 0);
    vault->remove("/y/gone");
    EXPECT_FALSE(vault->staging().entry("/y/gone"));
    vault->flushAll();
    EXPECT_TRUE(vault->staging().entries().empty());
    EXPECT_EQ(stagedFiles(), 0u);
}

TEST_F(VaultProviderTest, ARenameWhileTheUploadRunsLeavesNoStrayFileAndAnUploadOfItsOwn) {
    auto vault = makeVault();
    vault->createFile("/", "a", std::nullopt);
    vault->write("/a", CloudCore::bytesFrom("one"), 0);
    std::mutex mutex;
    std::condition_variable cv;
    bool writing = false, open = false;
    inner->setHook(Op::write, [&](const std::string&) {
        std::unique_lock lock(mutex);
        writing = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    });
    auto flushing = std::async(std::launch::async, [&] { vault->flush("/a"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return writing; }));
    }
    auto renaming = std::async(std::launch::async, [&] { vault->rename("/a", "b"); });
    EXPECT_EQ(renaming.wait_for(200ms), std::future_status::timeout);
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    flushing.get();
    renaming.get();
    inner->setHook(Op::write, nullptr);
    auto names = vault->list("/");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].id, "/b");
    EXPECT_EQ(innerEntries().size(), 2u);
    EXPECT_EQ(makeVault(1)->read("/b", {0, 10}), CloudCore::bytesFrom("one"));
}

TEST_F(VaultProviderTest, StagedWritesSurviveARestartAndTheInnerProviderIsFlushedToo) {
    {
        auto vault = makeVault();
        vault->createFile("/", "f", std::nullopt);
        vault->write("/f", CloudCore::bytesFrom("kept"), 0);
    }
    auto vault = makeVault();
    EXPECT_EQ(vault->read("/f", {0, 10}), CloudCore::bytesFrom("kept"));
    EXPECT_EQ(vault->stat("/f").size, 4);
    inner->resetCalls();
    vault->flushAll();
    EXPECT_EQ(inner->calls(Op::flushAll), 1);
    EXPECT_EQ(makeVault(1)->read("/f", {0, 10}), CloudCore::bytesFrom("kept"));
    vault->flushAll();
    EXPECT_EQ(inner->calls(Op::flushAll), 2);
}

TEST_F(VaultProviderTest, AReadOnlyVaultRefusesEveryChangeWithoutAskingTheInnerProvider) {
    auto vault = makeVault(0, true);
    inner->resetCalls();
    EXPECT_EQ(posixCode([&] { vault->write("/f", Bytes(1), 0); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->setAttributes("/f", 0, std::nullopt, std::nullopt); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->createFile("/", "f", std::nullopt); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->makeDirectory("/", "d", std::nullopt); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->mkdir("/", "d"); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->move("/a", "/", "b", true); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->rename("/a", "b"); }), EROFS);
    EXPECT_EQ(posixCode([&] { vault->remove("/a"); }), EROFS);
    for (auto op : {Op::write, Op::setAttributes, Op::createFile, Op::makeDirectory, Op::mkdir, Op::move, Op::remove})
        EXPECT_EQ(inner->calls(op), 0);
    EXPECT_TRUE(vault->changes().empty());

    auto writable = makeVault(1);
    writable->makeDirectory("/", "d", std::nullopt);
    writable->createFile("/d", "f", std::nullopt);
    writable->flush("/d/f");
    for (const auto& item : makeVault(2, true)->list("/")) EXPECT_EQ(item.mode, 040555u);
    for (const auto& item : makeVault(2, true)->list("/d")) EXPECT_EQ(item.mode, 0100444u);
}

TEST_F(VaultProviderTest, AKeyThatDecryptsNoneOfTheStoredNamesIsRefusedAndWritesNothing) {
    {
        auto vault = makeVault();
        vault->makeDirectory("/", "docs", std::nullopt);
        vault->createFile("/docs", "a", std::nullopt);
        vault->write("/docs/a", CloudCore::bytesFrom("mine"), 0);
        vault->flush("/docs/a");
        EXPECT_NO_THROW(vault->checkKey());
    }
    const auto before = innerEntries();
    const VaultKey other(Bytes(32, 0x17));
    auto expectRefused = [](const std::function<void()>& work, const std::string& what) {
        try {
            work();
            ADD_FAILURE() << what << ": went on under another vault's key";
        } catch (const TolvenmarkVault::VaultKeyError& error) {
            EXPECT_NE(error.description().find("tolvenmarkfs vault unlock "), std::string::npos) << what;
            EXPECT_EQ(error.posixCode(), EACCES) << what;
        }
    };
    {
        VaultProvider wrong(inner, other, CloudCore::UUID::random(), "Vault", staging(1), false);
        expectRefused([&] { wrong.checkKey(); }, "check");
        expectRefused([&] { wrong.list("/"); }, "list");
        expectRefused([&] { wrong.createFile("/", "new", std::nullopt); }, "create");
    }
    {
        // Not checked at the start (the drive was out of reach then): the first change looks.
        VaultProvider wrong(inner, other, CloudCore::UUID::random(), "Vault", staging(2), false);
        EXPECT_EQ(posixCode([&] { wrong.setAttributes("/docs/a", 0, std::nullopt, std::nullopt); }), ENOENT);
        expectRefused([&] { wrong.flushAll(); }, "upload of a copy staged meanwhile");
        expectRefused([&] { wrong.makeDirectory("/", "dir", std::nullopt); }, "mkdir");
        expectRefused([&] { wrong.write("/docs/a", CloudCore::bytesFrom("x"), 0); }, "write");
        expectRefused([&] { wrong.move("/docs", "/", "moved", false); }, "move");
        expectRefused([&] { wrong.remove("/docs"); }, "remove");
    }
    EXPECT_EQ(innerEntries(), before);
    // The right key opens it, also beside an entry another key made.
    ASSERT_TRUE(std::filesystem::create_directory(remote() / TolvenmarkVault::VaultNames::encrypt("foreign", other)));
    EXPECT_NO_THROW(makeVault(3)->checkKey());

    // A folder that holds nothing stored (only vault.json and what people put there) can't tell:
    // the first key to store a name there is the one the folder then holds to.
    const auto empty = temp.path() / "empty";
    std::filesystem::create_directories(empty / "Photos");
    CloudCore::writeFileAtomically(empty / "vault.json", std::string("{}"), 0600);
    CloudCore::writeFileAtomically(empty / "notes.txt", std::string("notes"), 0600);
    auto emptyInner = std::make_shared<LocalFolderProvider>(empty);
    VaultProvider first(emptyInner, key, CloudCore::UUID::random(), "Vault", staging(4), false);
    EXPECT_NO_THROW(first.checkKey());
    first.createFile("/", "f", std::nullopt);
    VaultProvider second(emptyInner, other, CloudCore::UUID::random(), "Vault", staging(5), false);
    expectRefused([&] { second.checkKey(); }, "check after the first file");
}

TEST_F(VaultProviderTest, NamesThatAreNotUTF8AreRefused) {
    auto vault = makeVault();
    EXPECT_EQ(posixCode([&] { vault->createFile("/", "bad\xff", std::nullopt); }), EILSEQ);
    EXPECT_EQ(inner->calls(Op::createFile), 0);
}

}  // namespace
