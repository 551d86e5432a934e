// The staging engine over real files on disk, with a small remote double standing in for a provider's
// fetch and upload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/AtomicFile.h"
#include "core/DriveStorage.h"
#include "core/Errors.h"
#include "core/StagingArea.h"
#include "core/ThreadPool.h"
#include "tests/container/TestSupport.h"

namespace {

using CloudCore::ByteRange;
using CloudCore::Bytes;
using CloudCore::POSIXError;
using CloudCore::StagingArea;
using containertests::modeOf;
using containertests::TempDir;
using namespace std::chrono_literals;

// A gate that callers wait at until the test opens it; `reached` tells when the first caller arrived.
class Gate {
public:
    // The caller is counted before it blocks, so reached() can see it while it is held. The gate
    // does not close again: once open() has run, later callers are counted and pass straight
    // through.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Counts arrivals so far, including callers that have already passed, because waiting_ is not
    // lowered again. Returns false when the bound runs out, so a test can assert on it instead of
    // hanging.
    bool reached(int count = 1, std::chrono::milliseconds bound = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Byte i is (i * 31 + seed) mod 256, so the default seed gives 1, 32, 63 and so on. The sequence
// repeats after 256 bytes, and 1000 is no multiple of that, so a chunk put down 1000 bytes off
// does not match. A short pattern is the start of a longer one: pattern(10) equals the first ten
// bytes of pattern(5000).
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return bytes;
}

// A file that can't be read gives the same empty result as an empty file, so a test that cares
// about the difference checks for existence itself.
Bytes fileContents(const std::filesystem::path& path) {
    auto text = CloudCore::readWholeFile(path, 1u << 30);
    return text ? CloudCore::bytesFrom(*text) : Bytes{};
}

// The remote side of a provider: whole files by path, fetched in ranges and replaced whole by an
// upload that sends the copy as it was captured.
class Remote : public StagingArea::Hooks {
public:
    struct Sent {
        std::string path;
        std::int64_t version;
        Bytes content;
    };

    void put(const std::string& path, Bytes content) {
        std::lock_guard lock(mutex);
        files[path] = std::move(content);
    }
    std::optional<Bytes> file(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    // An existing file at the target is replaced, and a missing source throws ENOENT with the map
    // unchanged.
    void move(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex);
        auto node = files.extract(from);
        if (node.empty()) throw POSIXError(ENOENT);
        node.key() = to;
        files.insert_or_assign(to, std::move(node.mapped()));
    }

    // Calls are counted before anything can fail, so a lookup of a missing path counts too. The
    // hook runs before the lock is taken, so one that waits at a gate doesn't block other users of
    // the remote. Without fetch the size is given as 0, which leaves no range to ask for.
    StagingArea::Origin origin(const std::string& path, bool fetch) override {
        ++origins;
        if (onOrigin) onOrigin(path);
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) throw POSIXError(ENOENT);
        return {fetch ? static_cast<std::int64_t>(it->second.size()) : 0, fileID};
    }
    Bytes fetch(const std::string& path, const StagingArea::Origin&, ByteRange range) override {
        if (onFetch) onFetch(path);
        std::lock_guard lock(mutex);
        fetched.push_back(range);
        const Bytes& content = files.at(path);
        // shortBy makes the content end early while origin() still reports the full size. With
        // 3000 bytes and shortBy 1, the range 2000 to 3000 returns 999 bytes.
        auto end = std::min<std::int64_t>(range.upperBound, static_cast<std::int64_t>(content.size()) - shortBy);
        if (range.lowerBound >= end) return {};
        return Bytes(content.begin() + range.lowerBound, content.begin() + end);
    }
    // The bytes are read here, not in transfer(), so a write that lands while the upload waits
    // can't change what is sent. The version is taken from the same entry, and tests use it to
    // tell which state went out.
    std::unique_ptr<StagingArea::Upload> capture(const std::string& path, const StagingArea::Staged& entry) override {
        struct Job : StagingArea::Upload {
            Remote* remote;
            std::string path;
            std::int64_t version;
            Bytes content;
            void transfer() override {
                // The hook runs first and outside the lock. If it throws, neither files nor sent
                // changes, so uploads() counts just the transfers that went through.
                if (remote->onTransfer) remote->onTransfer(path);
                std::lock_guard lock(remote->mutex);
                remote->files[path] = content;
                remote->sent.push_back({path, version, content});
            }
        };
        auto job = std::make_unique<Job>();
        job->remote = this;
        job->path = path;
        job->version = entry.version;
        job->content = fileContents(entry.url);
        // What is sent has the entry's size whatever the length of the file on disk: extra bytes
        // are cut and missing ones become zeros.
        job->content.resize(static_cast<std::size_t>(entry.size));
        return job;
    }
    std::exception_ptr readOnlyError() const override { return std::make_exception_ptr(POSIXError(EROFS)); }

    std::vector<Sent> uploads() {
        std::lock_guard lock(mutex);
        return sent;
    }

    // Guards files, fetched and sent, which area calls on several threads touch at once. It is not
    // recursive, so a hook or test that already holds it must not call put(), file(), move() or
    // uploads().
    std::mutex mutex;
    std::map<std::string, Bytes> files;
    std::vector<ByteRange> fetched;
    std::vector<Sent> sent;
    // Atomic because origin() raises it before taking the mutex.
    std::atomic<int> origins{0};
    std::int64_t shortBy = 0;
    std::optional<std::string> fileID;
    // Tests set the hooks without the mutex, at moments when no area call is running. Keep to
    // that: replacing a std::function while another thread calls it is a data race.
    std::function<void(const std::string&)> onOrigin, onFetch, onTransfer;
};

// Areas are locals of the test bodies while temp and remote are members of the fixture, so the
// folder and the hooks outlive the areas that use them.
class StagingAreaTest : public ::testing::Test {
protected:
    // Two levels below the temporary directory and not created here, so a test can check that the
    // area makes both levels itself.
    std::filesystem::path folder() const { return temp.path() / "staging-X" / "vault"; }
    std::filesystem::path manifest() const { return folder() / StagingArea::manifestName; }

    // The small chunk makes the split into ranges visible: a file of 2500 bytes takes three
    // fetches. Calling this again over the same folder, once the earlier area is gone, stands for
    // a restart of the program.
    std::unique_ptr<StagingArea> makeArea(bool readOnly = false, bool requireFileID = false) {
        StagingArea::Options options;
        options.directory = folder();
        options.readOnly = readOnly;
        options.fetchChunk = 1000;
        options.requireFileID = requireFileID;
        return std::make_unique<StagingArea>(options, remote);
    }

    // The manifest's entries as path → file name; nothing when there is no manifest.
    std::optional<std::map<std::string, std::string>> manifestEntries() const {
        auto text = CloudCore::readWholeFile(manifest());
        if (!text) return std::nullopt;
        std::map<std::string, std::string> out;
        auto entries = CloudCore::DriveStorage::decodeManifest(*text);
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries) out[entry.path] = entry.file;
        return out;
    }

    // Leaves out the manifest and the spare files an area keeps for reuse, so 0 means that no copy
    // is left even while emptied spares are still there.
    std::size_t filesInFolder() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            if (entry.path().filename() != StagingArea::manifestName &&
                !StagingArea::isSpareName(entry.path().filename().string()))
                ++count;
        return count;
    }

    TempDir temp;
    Remote remote;
};

TEST_F(StagingAreaTest, FirstWriteFetchesTheFileInChunksAndLaterChangesStayLocal) {
    remote.put("/doc", pattern(2500));
    auto area = makeArea();
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(folder().parent_path()), 0700u);

    // The write starts 500 bytes past the end of the 2500-byte file, yet the whole original is
    // staged first. The new size is 3000 + 10 = 3010.
    area->write("/doc", CloudCore::bytesFrom("0123456789"), 3000);
    EXPECT_EQ(remote.fetched, (std::vector<ByteRange>{{0, 1000}, {1000, 2000}, {2000, 2500}}));
    auto entry = area->entry("/doc").value();
    EXPECT_EQ(entry.size, 3010);
    EXPECT_EQ(entry.version, 1);
    EXPECT_EQ(entry.uploadedVersion, 0);
    EXPECT_EQ(modeOf(entry.url), 0600u);
    EXPECT_EQ(modeOf(manifest()), 0600u);
    EXPECT_EQ(manifestEntries(), (std::map<std::string, std::string>{{"/doc", entry.url.filename().string()}}));

    // The hole reads as zeros; reads stop at the entry's size; nothing more is fetched.
    auto hole = area->read("/doc", {2495, 3005}).value();
    // The range 2495 to 3005 takes 5 original bytes, 500 zeros for the gap from 2500 to 3000, and
    // the first 5 of the new text: 510 in all.
    ASSERT_EQ(hole.size(), 510u);
    const Bytes original = pattern(2500);
    EXPECT_EQ(Bytes(hole.begin(), hole.begin() + 5), Bytes(original.end() - 5, original.end()));
    EXPECT_EQ(Bytes(hole.begin() + 5, hole.begin() + 505), Bytes(500, 0));
    EXPECT_EQ(area->read("/doc", {3005, 9000}).value(), CloudCore::bytesFrom("56789"));
    EXPECT_EQ(area->read("/doc", {3010, 9000}).value(), Bytes{});
    EXPECT_FALSE(area->read("/other", {0, 10}));

    // The path is already staged, so cutting it works on the local copy: the version rises to 2
    // while the origin and fetch counts stay at 1 and 3.
    area->truncate("/doc", 20);
    EXPECT_EQ(area->entry("/doc")->size, 20);
    EXPECT_EQ(area->entry("/doc")->version, 2);
    EXPECT_EQ(remote.origins.load(), 1);
    EXPECT_EQ(remote.fetched.size(), 3u);
}

TEST_F(StagingAreaTest, EmptyWritesAndTruncationsToZeroFetchNothing) {
    remote.put("/doc", pattern(5000));
    remote.put("/cut", pattern(5000));
    auto area = makeArea();
    // A write of no bytes makes no entry even at a valid offset, and doesn't ask the remote about
    // the file.
    area->write("/doc", {}, 10);
    EXPECT_FALSE(area->entry("/doc"));
    EXPECT_EQ(remote.origins.load(), 0);

    // Nothing of the old content survives a cut to zero, so it isn't fetched. The entry is still
    // dirty, because the remote file has yet to become empty.
    area->truncate("/doc", 0);
    EXPECT_TRUE(remote.fetched.empty());
    EXPECT_EQ(area->entry("/doc")->size, 0);
    EXPECT_TRUE(area->entry("/doc")->dirty());

    // Any other length stages the whole file first: all 5000 bytes come over in five chunks,
    // though ten are kept.
    area->truncate("/cut", 10);
    EXPECT_EQ(remote.fetched.size(), 5u);
    EXPECT_EQ(area->read("/cut", {0, 100}).value(), Bytes(pattern(10)));

    EXPECT_THROW(area->write("/doc", Bytes(1), -1), POSIXError);
    EXPECT_THROW(area->truncate("/doc", -1), POSIXError);
}

// Six writers share two pool threads. While one stages the file, another can fill the second
// thread just by waiting, so the stage has to finish without needing a further thread from the
// pool. One origin call and three fetches show that the waiters used the first writer's copy.
TEST_F(StagingAreaTest, ConcurrentWritersShareOneFirstStageEvenOnAPoolSmallerThanTheirNumber) {
    remote.put("/doc", pattern(3000));
    auto area = makeArea();
    Gate gate;
    // Holds the first fetch, so the stage is still under way while other writers arrive. Once the
    // gate is open, the remaining fetches don't stop here.
    remote.onFetch = [&](const std::string&) { gate.wait(); };
    CloudCore::ThreadPool pool(2, "tm-test");
    constexpr int writers = 6;
    std::vector<std::future<void>> done;
    for (int i = 0; i < writers; ++i)
        done.push_back(pool.async([&, i] { area->write("/doc", Bytes(1, static_cast<std::uint8_t>(0xA0 + i)), i); }));
    ASSERT_TRUE(gate.reached());
    gate.open();
    for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    for (auto& f : done) f.get();
    EXPECT_EQ(remote.origins.load(), 1);
    EXPECT_EQ(remote.fetched.size(), 3u);
    auto entry = area->entry("/doc").value();
    // The shared stage adds nothing to the version; each of the six one-byte writes adds one. They
    // all land inside the first 3000 bytes, so the size doesn't change.
    EXPECT_EQ(entry.version, writers);
    EXPECT_EQ(entry.size, 3000);
    auto head = area->read("/doc", {0, writers}).value();
    // Writer i puts 0xA0 + i at offset i, so a lost or misplaced write shows up as a wrong byte at
    // its own position.
    for (int i = 0; i < writers; ++i) EXPECT_EQ(head[i], 0xA0 + i);
}

TEST_F(StagingAreaTest, AFailedFirstStageRecordsNothingAndLeavesNoCopy) {
    remote.put("/doc", pattern(3000));
    auto area = makeArea();

    // The remote content ends early: the stage fails instead of making a shorter copy.
    remote.shortBy = 1;
    try {
        area->write("/doc", Bytes(1, 7), 0);
        FAIL() << "a short fetch staged a copy";
    } catch (const POSIXError& error) {
        // Two full chunks arrive, then 999 bytes where 1000 were due. The shortfall is reported as
        // EIO, since a copy one byte short would later replace the full remote file.
        EXPECT_EQ(error.code(), EIO);
    }
    EXPECT_FALSE(area->entry("/doc"));
    EXPECT_EQ(filesInFolder(), 0u);

    remote.shortBy = 0;
    // This time the fetch itself throws. The half-made copy has to be removed on this path as well
    // as on the short one.
    remote.onFetch = [](const std::string&) { throw POSIXError(ENOTCONN); };
    EXPECT_THROW(area->write("/doc", Bytes(1, 7), 0), POSIXError);
    EXPECT_EQ(filesInFolder(), 0u);

    // Here the failure comes from origin(), before a byte is fetched, and must leave no entry
    // either.
    EXPECT_THROW(area->write("/missing", Bytes(1, 7), 0), POSIXError);
    EXPECT_FALSE(area->entry("/missing"));

    // The next change starts again from the start.
    remote.onFetch = nullptr;
    area->write("/doc", Bytes(1, 7), 0);
    // Version 1 shows that the failed attempts were not counted as changes.
    EXPECT_EQ(area->entry("/doc")->version, 1);
}

TEST_F(StagingAreaTest, FlushUploadsTheCopyAndLetsItGo) {
    remote.put("/doc", pattern(1500));
    auto area = makeArea();
    area->flush("/doc");  // absent: nothing to do
    area->write("/doc", CloudCore::bytesFrom("new"), 0);
    // Kept now because the entry, and the path of its copy with it, is gone after the flush.
    auto url = area->entry("/doc")->url;
    area->flush("/doc");
    ASSERT_EQ(remote.uploads().size(), 1u);
    Bytes expected = pattern(1500);
    // The temporary made by bytesFrom lives until the end of this statement, which keeps its
    // iterator valid during the copy. Storing that iterator in a variable first would leave it
    // dangling.
    std::copy_n(CloudCore::bytesFrom("new").begin(), 3, expected.begin());
    EXPECT_EQ(remote.file("/doc"), expected);
    EXPECT_FALSE(area->entry("/doc"));
    EXPECT_FALSE(std::filesystem::exists(url));
    // With nothing dirty left the manifest is removed, not written as an empty list.
    EXPECT_FALSE(std::filesystem::exists(manifest()));
    area->flush("/doc");
    EXPECT_EQ(remote.uploads().size(), 1u);
}

TEST_F(StagingAreaTest, FilesStagedOneAfterAnotherReuseTheFolderFilesAndTheManifestStaysWhole) {
    remote.put("/a", pattern(10));
    remote.put("/b", pattern(20));
    remote.put("/c", pattern(30));
    // The inode tells whether two paths are the same file on disk even when the name has changed.
    // 0 stands for a file that is not there, so callers check for it before comparing.
    auto inode = [](const std::filesystem::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::set<ino_t> seen;
    {
        auto area = makeArea();
        area->write("/a", CloudCore::bytesFrom("A"), 0);
        area->write("/b", CloudCore::bytesFrom("B"), 0);
        // Remembered while the entry for /a exists; after its flush there is no entry left to ask.
        const auto copyOfA = inode(area->entry("/a")->url);
        ASSERT_NE(copyOfA, 0u);
        EXPECT_EQ(manifestEntries()->size(), 2u);
        // The manifest, rewritten while it names another file, names exactly what is still dirty.
        area->flush("/a");
        EXPECT_EQ(manifestEntries(), (std::map<std::string, std::string>{{"/b", area->entry("/b")->url.filename().string()}}));
        // The next first stage takes the uploaded copy's file, emptied.
        area->write("/c", CloudCore::bytesFrom("C"), 0);
        EXPECT_EQ(inode(area->entry("/c")->url), copyOfA);
        // The reused file once held the ten bytes of /a and now holds the thirty of /c. The checks
        // on size and on byte 1 after the upload would show leftovers of the earlier content.
        EXPECT_EQ(area->read("/c", {0, 30}).value().size(), 30u);
        area->flushAll();
        EXPECT_EQ(remote.file("/a")->at(0), 'A');
        EXPECT_EQ(remote.file("/c")->at(0), 'C');
        EXPECT_EQ(remote.file("/c")->size(), 30u);
        EXPECT_EQ(remote.file("/c")->at(1), pattern(30)[1]);
        EXPECT_FALSE(std::filesystem::exists(manifest()));
        EXPECT_EQ(filesInFolder(), 0u);
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            EXPECT_TRUE(StagingArea::isSpareName(entry.path().filename().string()));
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << "a spare keeps nothing of what it held";
        }
    }
    // The block above has ended, so the area is destroyed by now. Its spares were still in the
    // folder while it lived.
    EXPECT_TRUE(std::filesystem::is_empty(folder())) << "an area takes its spares with it";
}

// An unchanged inode is taken as the sign that the manifest was not replaced. The manifest maps
// paths to copies and holds no size or version, so further changes to an entry that is already
// dirty give it nothing new to say.
TEST_F(StagingAreaTest, TheManifestIsRewrittenOnlyWhenAnEntryTurnsDirty) {
    remote.put("/doc", pattern(10));
    auto area = makeArea();
    auto inode = [&] {
        struct stat st {};
        return ::stat(manifest().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    area->write("/doc", Bytes(1, 1), 0);
    auto first = inode();
    ASSERT_NE(first, 0u);
    area->write("/doc", Bytes(1, 2), 1);
    area->truncate("/doc", 5);
    EXPECT_EQ(inode(), first);
    // True means an entry was there to take the time; a path with nothing staged gives false.
    EXPECT_TRUE(area->setModified("/doc", CloudCore::now()));
    EXPECT_EQ(inode(), first);
    EXPECT_FALSE(area->setModified("/other", CloudCore::now()));
}

// Version 1 is captured and held in its transfer while a second write makes version 2. When the
// transfer ends, the uploaded version is 1 and the entry's is 2, so the copy must stay for another
// upload. Letting it go at that point would lose the B.
TEST_F(StagingAreaTest, AWriteDuringAnUploadKeepsTheEntryDirtyForTheNextOne) {
    remote.put("/doc", pattern(10));
    auto area = makeArea();
    area->write("/doc", CloudCore::bytesFrom("A"), 0);
    Gate gate;
    remote.onTransfer = [&](const std::string&) { gate.wait(); };
    auto flushing = std::async(std::launch::async, [&] { area->flush("/doc"); });
    // Waiting for the transfer to start means that version 1 is already captured when the next
    // write comes. Without this the upload could pick up both changes and the count of two would
    // not hold.
    ASSERT_TRUE(gate.reached());
    // A second flush joins the upload in flight, then uploads the change that came in meanwhile.
    area->write("/doc", CloudCore::bytesFrom("B"), 1);
    auto second = std::async(std::launch::async, [&] { area->flush("/doc"); });
    gate.open();
    flushing.get();
    second.get();
    auto sent = remote.uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].version, 1);
    EXPECT_EQ(sent[0].content[1], pattern(10)[1]);  // the upload carried the version it captured
    EXPECT_EQ(sent[1].version, 2);
    EXPECT_EQ(remote.file("/doc")->at(1), 'B');
    EXPECT_FALSE(area->entry("/doc"));
}

// An upload that goes on reading the copy after capture: it waits in its transfer until a change
// asks for the copy, reads the copy then, and only then lets it go.
class CopyReader : public Remote {
public:
    // Keeps the path of the copy instead of its bytes, unlike the base class. readsCopy() tells
    // the area that the file is still needed after capture, and releaseCopy() ends that need.
    std::unique_ptr<StagingArea::Upload> capture(const std::string& path, const StagingArea::Staged& entry) override {
        struct Job : StagingArea::Upload {
            CopyReader* owner = nullptr;
            std::string path;
            std::filesystem::path url;
            std::int64_t version = 0;
            bool readsCopy() const override { return true; }
            void copyWanted() noexcept override { owner->wanted.open(); }
            void transfer() override {
                owner->transferring.open();
                // The wait is bounded by 20 seconds, so a change that doesn't announce itself ends
                // in ETIMEDOUT and a failed test, not a hang.
                if (!owner->wanted.reached(1)) throw POSIXError(ETIMEDOUT, "no change asked for the copy");
                Bytes content = fileContents(url);
                // Must come after the read: from here on the waiting change may alter the file,
                // and the upload would carry bytes newer than the version it reports.
                releaseCopy();
                std::lock_guard lock(owner->mutex);
                owner->files[path] = content;
                owner->sent.push_back({path, version, content});
            }
        };
        auto job = std::make_unique<Job>();
        job->owner = this;
        job->path = path;
        job->url = entry.url;
        job->version = entry.version;
        return job;
    }

    // Counts what happened; a test waits until it did.
    struct Signal {
        // Unlike Gate::wait(), this returns at once. copyWanted() calls it from the thread that
        // makes the change, which must not be stopped there.
        void open() {
            std::lock_guard lock(mutex);
            ++count;
            cv.notify_all();
        }
        bool reached(int atLeast) {
            std::unique_lock lock(mutex);
            return cv.wait_for(lock, 20s, [&] { return count >= atLeast; });
        }
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
    };
    Signal transferring, wanted;
};

TEST_F(StagingAreaTest, AnUploadThatReadsTheCopyKeepsChangesWaitingUntilItLetsTheCopyGo) {
    CopyReader reader;
    // An empty remote file leaves nothing to fetch, so the copy holds just what the test writes.
    reader.put("/doc", {});
    StagingArea::Options options;
    options.directory = folder();
    StagingArea area(options, reader);
    area.write("/doc", pattern(100), 0);
    auto flushing = std::async(std::launch::async, [&] { area.flush("/doc"); });
    // The second write must not start before the upload has captured version 1. If it came
    // earlier, it could become part of that upload.
    ASSERT_TRUE(reader.transferring.reached(1));
    // The change waits for the copy, and tells the upload so; the upload still reads the version it
    // captured, then lets the copy go and the change lands.
    auto writing = std::async(std::launch::async, [&] { area.write("/doc", Bytes(5, 0xAA), 0); });
    flushing.get();
    writing.get();
    auto sent = reader.uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].version, 1);
    EXPECT_EQ(sent[0].content, pattern(100));
    // The change waits for an upload of its own (on the copy kept, or on a copy staged again when
    // the upload's bookkeeping came first and let the uploaded one go).
    ASSERT_TRUE(area.entry("/doc"));
    EXPECT_TRUE(area.entry("/doc")->dirty());
    // Five changed bytes are followed by the sixth of the earlier content, 5 * 31 + 1 = 156. The
    // second write therefore went on top of the first one's data and didn't replace the file.
    EXPECT_EQ(area.read("/doc", {0, 6}), (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, pattern(100)[5]}));
}

// A provider whose manifest step of a change (under the copy's lock) runs a test's hook: a change
// can be caught half-way.
class ManifestWatcher : public Remote {
public:
    // Runs on the thread making the change, so a hook that waits at a gate holds that change in
    // the middle. Returning true lets it go on as usual.
    bool durableManifest(const std::string&) override {
        if (onManifest) onManifest();
        return true;
    }
    std::function<void()> onManifest;
};

TEST_F(StagingAreaTest, TheSettledEntryCountsAChangeInProgressAndItsSnapshotHoldsThatVersion) {
    ManifestWatcher watcher;
    watcher.put("/doc", pattern(3000));
    StagingArea::Options options;
    options.directory = folder();
    options.fetchChunk = 1000;
    StagingArea area(options, watcher);
    // With nothing staged there is no entry to settle, so the result is empty.
    EXPECT_FALSE(area.settled("/doc"));

    Gate gate;
    watcher.onManifest = [&] { gate.wait(); };
    auto writing = std::async(std::launch::async, [&] { area.write("/doc", CloudCore::bytesFrom("new"), 10); });
    ASSERT_TRUE(gate.reached());
    const auto snapshot = temp.path() / "snapshot";
    // Launched while the write is still held at the gate. Whether the call gets going before or
    // after the gate opens, it must report version 1 with the new bytes in place, not the copy as
    // first staged.
    auto settling = std::async(std::launch::async, [&] { return area.settled("/doc", snapshot); });
    gate.open();
    writing.get();
    auto settled = settling.get();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->version, 1);
    EXPECT_EQ(settled->size, 3000);
    Bytes expected = pattern(3000);
    // Copies three characters, leaving out the literal's closing zero, to offsets 10 to 12. The
    // write went inside the file, so its size is still 3000.
    std::copy_n("new", 3, expected.begin() + 10);
    EXPECT_EQ(fileContents(snapshot), expected);
    EXPECT_EQ(modeOf(snapshot), 0600u);
    // A snapshot never overwrites a file that is there.
    EXPECT_THROW(area.settled("/doc", snapshot), POSIXError);
}

TEST_F(StagingAreaTest, TwoFlushesAtOnceMakeOneUpload) {
    remote.put("/doc", pattern(10));
    auto area = makeArea();
    area->write("/doc", Bytes(1, 9), 0);
    Gate gate;
    remote.onTransfer = [&](const std::string&) { gate.wait(); };
    auto a = std::async(std::launch::async, [&] { area->flush("/doc"); });
    // The first upload is in its transfer before the second flush starts. That flush either joins
    // it or, if it comes late, finds the entry gone; one upload is right in both cases.
    ASSERT_TRUE(gate.reached());
    auto b = std::async(std::launch::async, [&] { area->flush("/doc"); });
    gate.open();
    a.get();
    b.get();
    EXPECT_EQ(remote.uploads().size(), 1u);
}

TEST_F(StagingAreaTest, FlushAllTriesEveryPathAndReportsTheFirstFailure) {
    for (auto path : {"/a", "/b", "/c"}) remote.put(path, pattern(10));
    auto area = makeArea();
    for (auto path : {"/a", "/b", "/c"}) area->write(path, Bytes(1, 1), 0);
    // The path that fails is the middle one, so a flushAll that stopped at the first error would
    // show as fewer than two uploads.
    remote.onTransfer = [](const std::string& path) {
        if (path == "/b") throw POSIXError(ENOTCONN, "gone");
    };
    try {
        area->flushAll();
        FAIL() << "flushAll hid a failed upload";
    } catch (const POSIXError& error) {
        EXPECT_EQ(error.code(), ENOTCONN);
    }
    EXPECT_EQ(remote.uploads().size(), 2u);
    EXPECT_TRUE(area->entry("/b")->dirty());
    // The two uploaded paths have left the manifest. Just /b is still named, so its copy would be
    // found again after a restart.
    EXPECT_EQ(manifestEntries()->size(), 1u);
    remote.onTransfer = nullptr;
    area->flushAll();
    EXPECT_FALSE(std::filesystem::exists(manifest()));
}

// The first area is destroyed without a flush, so the second knows of the changes just from the
// manifest and the copies in the folder. Both entries come back as version 1 with nothing
// uploaded, which makes them dirty whatever their count was before.
TEST_F(StagingAreaTest, DirtyCopiesSurviveARestartAndAreUploaded) {
    remote.put("/a", pattern(10));
    remote.put("/dir/b", pattern(10));
    {
        auto area = makeArea();
        area->write("/a", CloudCore::bytesFrom("AA"), 0);
        area->write("/dir/b", CloudCore::bytesFrom("BB"), 0);
    }
    auto area = makeArea();
    for (auto path : {"/a", "/dir/b"}) {
        auto entry = area->entry(path).value();
        EXPECT_EQ(entry.version, 1);
        EXPECT_EQ(entry.uploadedVersion, 0);
        EXPECT_EQ(entry.size, 10);
    }
    EXPECT_EQ(area->read("/a", {0, 2}).value(), CloudCore::bytesFrom("AA"));
    area->flushAll();
    EXPECT_EQ(remote.file("/dir/b")->at(0), 'B');
    EXPECT_EQ(remote.uploads().size(), 2u);
}

TEST_F(StagingAreaTest, RestoreIgnoresManifestsAndEntriesThatNameNothingOfItsOwn) {
    std::filesystem::create_directories(folder());
    const auto outside = temp.path() / "secret";
    CloudCore::writeFileAtomically(outside, std::string("private"), 0600);
    CloudCore::writeFileAtomically(folder() / "COPY", std::string("copy"), 0600);
    std::filesystem::create_symlink(outside, folder() / "LINK");
    std::filesystem::create_directory(folder() / "DIR");
    // Runs one restore over the given manifest text and returns the paths it accepted with their
    // sizes. The area is gone when this returns, so the next call starts from the folder alone.
    auto restoring = [&](const std::string& json, bool requireFileID = false) {
        CloudCore::writeFileAtomically(manifest(), json, 0600);
        CloudCore::writeFileAtomically(folder() / "COPY", std::string("copy"), 0600);  // no manifest named it: gone
        auto area = makeArea(false, requireFileID);
        std::map<std::string, std::int64_t> out;
        for (const auto& [path, entry] : area->entries()) out[path] = entry.size;
        return out;
    };
    using Sizes = std::map<std::string, std::int64_t>;
    EXPECT_EQ(restoring("not json"), Sizes{});
    // The second entry has no file name, which makes the whole manifest unusable: the sound entry
    // for /a is not restored either.
    EXPECT_EQ(restoring(R"([{"path":"/a","file":"COPY"},{"path":"/b"}])"), Sizes{});
    // An entry whose file is missing is skipped on its own, and the one after it still counts. Its
    // size of 4 is the length of "copy".
    EXPECT_EQ(restoring(R"([{"path":"/gone","file":"MISSING"},{"path":"/a","file":"COPY"}])"), (Sizes{{"/a", 4}}));
    // A name counts only if it is a regular file directly in the folder. Refused here are a path
    // upward, an absolute path, a symbolic link, a directory, the manifest itself and "..".
    EXPECT_EQ(restoring(R"([{"path":"/x","file":"../secret"},{"path":"/y","file":")" + outside.string() +
                        R"("},{"path":"/z","file":"LINK"},{"path":"/d","file":"DIR"},{"path":"/m","file":"pending.json"},)"
                        R"({"path":"/n","file":".."}])"),
              Sizes{});
    // One copy serves one path.
    EXPECT_EQ(restoring(R"([{"path":"/a","file":"COPY"},{"path":"/b","file":"COPY"}])"), (Sizes{{"/a", 4}}));
    // A manifest that must carry file ids restores nothing without them.
    EXPECT_EQ(restoring(R"([{"path":"/a","file":"COPY"}])", true), Sizes{});
    EXPECT_EQ(restoring(R"([{"path":"/a","file":"COPY","fileID":"f1"}])", true), (Sizes{{"/a", 4}}));
    EXPECT_EQ(makeArea(false, true)->entry("/a")->fileID, "f1");
    // The file outside the folder was named by relative path, by absolute path and through the
    // link, and still has its content.
    EXPECT_EQ(CloudCore::readWholeFile(outside), "private");
}

TEST_F(StagingAreaTest, AManifestPathOffTheDriveIsNeverUploadedItsCopyKeptAndReported) {
    // Refused are a missing leading slash, the empty path, the root, empty parts, a trailing
    // slash, "." and ".." as whole parts, and a zero byte. The last string is built with an
    // explicit length, as it would otherwise end at the zero.
    const std::vector<std::string> refused = {"sibling/x", "", "/", "//a", "/a//b", "/a/", "/./a", "/a/.",
                                              "/a/../b", "/..", std::string("/a\0b", 4)};
    for (const auto& path : refused) EXPECT_FALSE(StagingArea::isDrivePath(path)) << path;
    // Dots are refused only when they make up a whole part as "." or "..", so "..a" and "..." are
    // ordinary names. Spaces are allowed as well.
    for (const auto& path : {"/a", "/a/b.txt", "/..a", "/a/...", "/ sp ace/x"})
        EXPECT_TRUE(StagingArea::isDrivePath(path)) << path;

    std::filesystem::create_directories(folder());
    std::vector<CloudCore::DriveStorage::ManifestEntry> entries;
    // Every refused path gets a file of its own with its number inside, so the checks below can
    // tell which copy was lost or changed.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::string file = "BAD" + std::to_string(i);
        CloudCore::writeFileAtomically(folder() / file, "copy " + std::to_string(i), 0600);
        entries.push_back({refused[i], file, std::nullopt});
    }
    CloudCore::writeFileAtomically(folder() / "GOOD", std::string("good"), 0600);
    entries.push_back({"/ok", "GOOD", std::nullopt});
    CloudCore::writeFileAtomically(manifest(), CloudCore::DriveStorage::encodeManifest(entries), 0600);

    for (int run = 0; run < 2; ++run) {  // and again after a restart
        auto area = makeArea();
        std::vector<std::string> restored;
        for (const auto& [path, entry] : area->entries()) restored.push_back(path);
        // The first run restores and uploads /ok, which then leaves the manifest. The second run
        // finds just the refused entries, so nothing is restored.
        EXPECT_EQ(restored, run == 0 ? std::vector<std::string>{"/ok"} : std::vector<std::string>{});
        try {
            // The refused entries make this throw in both runs, yet they don't hold back the
            // upload of /ok in the first.
            area->flushAll();
            ADD_FAILURE() << "the refused entries were not reported";
        } catch (const POSIXError& error) {
            EXPECT_EQ(error.code(), EINVAL);
            EXPECT_NE(error.description().find("\"sibling/x\" is not a path on this drive"), std::string::npos)
                << error.description();
            EXPECT_NE(error.description().find((folder() / "BAD0").string()), std::string::npos) << error.description();
        }
        const auto uploads = remote.uploads();
        // The remote lives through both runs, so a count of 1 in the second also shows that /ok
        // was not sent again.
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].path, "/ok");
        for (std::size_t i = 0; i < refused.size(); ++i)
            EXPECT_EQ(CloudCore::readWholeFile(folder() / ("BAD" + std::to_string(i))), "copy " + std::to_string(i));
        // Twelve entries were written at the start; the eleven refused ones must still be there
        // after each run.
        auto named = CloudCore::DriveStorage::decodeManifest(*CloudCore::readWholeFile(manifest())).value();
        EXPECT_EQ(named.size(), refused.size()) << "the manifest goes on naming every refused copy, and only them";
    }
}

TEST_F(StagingAreaTest, RestoreRemovesWhatNoManifestNamesWhenItAloneHoldsTheFolder) {
    std::filesystem::create_directories(folder() / "drive");
    const auto outside = temp.path() / "outside";
    CloudCore::writeFileAtomically(outside, std::string("outside"), 0600);
    // Each file holds its own name as content, which is why the restored entry for KEPT has size 4
    // below.
    auto put = [&](const std::string& name) { CloudCore::writeFileAtomically(folder() / name, name, 0600); };
    auto present = [&] {
        std::set<std::string> out;
        // The iterator doesn't follow symbolic links to directories, and LINK is listed under its
        // own name, not its target's.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder()))
            out.insert(entry.path().lexically_relative(folder()).string());
        return out;
    };
    put("KEPT");
    CloudCore::writeFileAtomically(folder() / "drive" / "INNER", std::string("inner"), 0600);
    std::filesystem::create_symlink(outside, folder() / "LINK");
    CloudCore::writeFileAtomically(manifest(), std::string(R"([{"path":"/a","file":"KEPT"}])"), 0600);
    // Copies left by a crash before the manifest named them, a sealed temporary file, a manifest
    // write that never finished.
    for (auto name : {"ORPHAN", "ORPHAN.sealed", ".pending.json.X.tmp"}) put(name);
    using Names = std::set<std::string>;
    // The subfolder, the file in it and the link stay although no manifest names them. What gets
    // removed is regular files directly in the folder.
    const Names kept = {"KEPT", "drive", "drive/INNER", "LINK", "pending.json"};
    {
        // While another area holds the folder, its copies are not this one's to judge.
        auto holder = makeArea();
        // The holder's own start has already removed the first ORPHAN, so a new one is put down
        // for the second area to leave alone.
        put("ORPHAN");
        auto second = makeArea();
        EXPECT_TRUE(present().contains("ORPHAN"));
    }
    // Both areas of the block are gone, so this one holds the folder alone and may clear it.
    // Restoring happens on construction, and the temporary area is destroyed at the end of the
    // statement.
    EXPECT_EQ(makeArea()->entry("/a")->size, 4);
    EXPECT_EQ(present(), kept);
    EXPECT_EQ(CloudCore::readWholeFile(outside), "outside");

    // A manifest that can't be read may name them: all stay.
    CloudCore::writeFileAtomically(manifest(), std::string("[{"), 0600);
    put("UNNAMED");
    makeArea();
    EXPECT_TRUE(present().contains("UNNAMED"));
    // No manifest names nothing.
    std::filesystem::remove(manifest());
    makeArea();
    // With the manifest gone, KEPT loses its protection and is removed together with UNNAMED.
    EXPECT_EQ(present(), (Names{"drive", "drive/INNER", "LINK"}));
}

TEST_F(StagingAreaTest, TheFileIdOfTheOriginGoesIntoTheManifest) {
    remote.put("/doc", pattern(10));
    remote.fileID = "drive-id-1";
    // This area requires file ids, so an entry written without one could not be restored by the
    // next area with the same option.
    auto area = makeArea(false, true);
    area->write("/doc", Bytes(1, 1), 0);
    auto entries = CloudCore::DriveStorage::decodeManifest(*CloudCore::readWholeFile(manifest())).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fileID, "drive-id-1");
    EXPECT_EQ(area->entry("/doc")->fileID, "drive-id-1");
}

TEST_F(StagingAreaTest, AManifestThatCannotBeWrittenFailsTheChangeThatWouldLeaveACopyUnnamed) {
    remote.put("/doc", pattern(10));
    auto area = makeArea();
    // A directory in the manifest's place can't be replaced by a file, which gives a failure that
    // doesn't depend on the user's permissions.
    std::filesystem::create_directory(manifest());  // every manifest write now fails
    // The first stage made a copy; the change that would turn it dirty fails and leaves it as it was.
    EXPECT_THROW(area->write("/doc", CloudCore::bytesFrom("X"), 0), POSIXError);
    EXPECT_EQ(area->read("/doc", {0, 10}).value(), Bytes(pattern(10)));
    // The fetched copy stays as a clean entry with the original bytes. Had it turned dirty, it
    // would be a change that no manifest names and a restart would lose.
    EXPECT_FALSE(area->entry("/doc")->dirty());

    // A change to the namespace can't be refused: its failed manifest is reported by flushAll.
    std::filesystem::remove(manifest());
    area->write("/doc", CloudCore::bytesFrom("X"), 0);
    std::filesystem::remove(manifest());
    std::filesystem::create_directory(manifest());
    // The re-key succeeds in memory and returns true even though the manifest can't be written.
    // The failure has to be remembered, since this return value doesn't show it.
    EXPECT_TRUE(area->rekey("/doc", "/renamed"));
    remote.move("/doc", "/renamed");
    remote.onTransfer = [](const std::string&) { throw POSIXError(ENOTCONN); };
    EXPECT_THROW(area->flushAll(), POSIXError);
    remote.onTransfer = nullptr;
    EXPECT_THROW(area->flushAll(), POSIXError);  // uploaded, but the manifest still can't be written
    std::filesystem::remove(manifest());
    // The upload is already done; this call has just the manifest to put right, and it succeeds
    // once the directory is out of the way.
    area->flushAll();
    EXPECT_EQ(remote.file("/renamed")->at(0), 'X');
}

TEST_F(StagingAreaTest, AReadOnlyAreaNeverWritesNorUploads) {
    remote.put("/doc", pattern(10));
    {
        auto area = makeArea();
        area->write("/doc", Bytes(1, 1), 0);
    }
    auto area = makeArea(true);
    auto expectReadOnly = [](const std::function<void()>& work) {
        try {
            work();
            ADD_FAILURE() << "a read-only area changed something";
        } catch (const POSIXError& error) {
            EXPECT_EQ(error.code(), EROFS);
        }
    };
    expectReadOnly([&] { area->write("/doc", Bytes(1, 2), 0); });
    expectReadOnly([&] { area->truncate("/doc", 0); });
    // A flush with a dirty entry fails with EROFS; it doesn't return quietly as though the change
    // had been uploaded.
    expectReadOnly([&] { area->flush("/doc"); });
    expectReadOnly([&] { area->flushAll(); });
    EXPECT_TRUE(remote.uploads().empty());
    // Being read-only stops changes and uploads, not reading: the restored copy is still served
    // and keeps its dirty state.
    EXPECT_TRUE(area->entry("/doc")->dirty());
    EXPECT_EQ(area->read("/doc", {0, 1}).value(), Bytes(1, 1));
}

TEST_F(StagingAreaTest, RekeyAndDropFollowFoldersButNotTheirNamesakes) {
    // /xy begins with the same characters as /x but is not inside it, so a plain prefix comparison
    // would wrongly take it along. The remote double has no folders, which lets /x hold content
    // and have paths below it.
    for (auto path : {"/x", "/x/f", "/x/sub/g", "/xy"}) remote.put(path, pattern(10));
    auto area = makeArea();
    for (auto path : {"/x", "/x/f", "/x/sub/g", "/xy"}) area->write(path, Bytes(1, 1), 0);
    auto xyFile = area->entry("/xy")->url;
    EXPECT_TRUE(area->rekey("/x", "/y/x2"));
    std::map<std::string, std::string> expected;
    for (const auto& [path, entry] : area->entries()) expected[path] = entry.url.filename().string();
    // Four entries before and after: three moved with their tails kept, as /x/sub/g became
    // /y/x2/sub/g, and /xy stayed. The manifest must name the new paths with the same copies.
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_TRUE(expected.count("/y/x2") && expected.count("/y/x2/f") && expected.count("/y/x2/sub/g") &&
                expected.count("/xy"));
    EXPECT_EQ(manifestEntries(), expected);
    // False tells the caller that nothing staged was at or below the path.
    EXPECT_FALSE(area->rekey("/nothing", "/else"));

    auto dropped = area->entry("/y/x2/sub/g")->url;
    EXPECT_TRUE(area->drop("/y/x2"));
    EXPECT_FALSE(std::filesystem::exists(dropped));
    EXPECT_TRUE(std::filesystem::exists(xyFile));
    EXPECT_EQ(manifestEntries(), (std::map<std::string, std::string>{{"/xy", xyFile.filename().string()}}));
}

// What a provider does to rename: hold, change the remote side, re-key, let go.
void renameThroughHold(StagingArea& area, Remote& remote, const std::string& from, const std::string& to) {
    // Both names are held until the function returns, so no upload of either runs between the
    // remote move and the re-key. Letting go earlier could allow an upload to put the file back
    // under its old name.
    auto hold = area.hold({from, to});
    remote.move(from, to);
    area.rekey(from, to);
}

TEST_F(StagingAreaTest, ARenameWaitsForTheUploadOfItsPathAndLeavesNoStrayFile) {
    remote.put("/a", pattern(10));
    auto area = makeArea();
    area->write("/a", CloudCore::bytesFrom("1"), 0);
    Gate gate;
    remote.onTransfer = [&](const std::string&) { gate.wait(); };
    auto flushing = std::async(std::launch::async, [&] { area->flush("/a"); });
    ASSERT_TRUE(gate.reached());
    auto renaming = std::async(std::launch::async, [&] { renameThroughHold(*area, remote, "/a", "/b"); });
    // The rename waits while the upload of its path runs (bounded look; it must still be waiting).
    EXPECT_EQ(renaming.wait_for(200ms), std::future_status::timeout);
    // A write during the wait lands in the copy; the upload in flight carries the older version.
    area->write("/a", CloudCore::bytesFrom("2"), 1);
    gate.open();
    flushing.get();
    renaming.get();
    EXPECT_FALSE(remote.file("/a"));
    // The upload finished first and put '1' under /a, and the move then took that file to /b. The
    // '2' is still local, so the entry is at version 2 with version 1 uploaded.
    EXPECT_EQ(remote.file("/b")->at(0), '1');
    auto entry = area->entry("/b").value();
    EXPECT_TRUE(entry.dirty());
    EXPECT_EQ(entry.uploadedVersion, 1);
    area->flush("/b");
    EXPECT_EQ(remote.file("/b")->at(1), '2');
    // The later flush used the new path; nothing was written back to the old one.
    EXPECT_FALSE(remote.file("/a"));
}

TEST_F(StagingAreaTest, ADeletionWaitsForTheUploadAndDropsTheEntry) {
    remote.put("/dir/a", pattern(10));
    auto area = makeArea();
    area->write("/dir/a", CloudCore::bytesFrom("1"), 0);
    Gate gate;
    remote.onTransfer = [&](const std::string&) { gate.wait(); };
    auto flushing = std::async(std::launch::async, [&] { area->flush("/dir/a"); });
    ASSERT_TRUE(gate.reached());
    auto deleting = std::async(std::launch::async, [&] {
        // Holding the folder also covers the paths below it, here /dir/a. The hold has to come
        // before the remote's mutex: the running upload needs that mutex to finish, so taking it
        // first would leave both sides waiting for each other.
        auto hold = area->hold({"/dir"});
        std::lock_guard lock(remote.mutex);
        remote.files.erase("/dir/a");
        area->drop("/dir");
    });
    // While the gate is closed the deletion must still be waiting. The look is bounded because
    // waiting longer would prove nothing more.
    EXPECT_EQ(deleting.wait_for(200ms), std::future_status::timeout);
    gate.open();
    flushing.get();
    deleting.get();
    EXPECT_FALSE(remote.file("/dir/a"));
    EXPECT_FALSE(area->entry("/dir/a"));
    EXPECT_EQ(filesInFolder(), 0u);
    EXPECT_FALSE(std::filesystem::exists(manifest()));
}

TEST_F(StagingAreaTest, AFirstStageWaitsForAHoldOnItsPath) {
    remote.put("/a", pattern(10));
    auto area = makeArea();
    // Taken before the writer starts, so the first stage is certain to meet it.
    auto hold = area->hold({"/a"});
    auto writing = std::async(std::launch::async, [&] { area->write("/a", Bytes(1, 1), 0); });
    EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
    // The writer waits before it asks the remote, so it learns nothing about /a that the rename
    // would make out of date.
    EXPECT_EQ(remote.origins.load(), 0);
    remote.move("/a", "/b");
    area->rekey("/a", "/b");
    // The writer now goes on and asks for /a, which has moved, so origin() throws ENOENT and no
    // entry is made.
    hold.release();
    // The path is gone: the write fails rather than staging a file that no longer exists.
    EXPECT_THROW(writing.get(), POSIXError);
    EXPECT_TRUE(area->entries().empty());
}

}  // namespace
