// The volume driven through its file-system interface, without a mount: registry and attribute
// rules, error mapping, status reporting, freshness, enumeration and set-attributes rules.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/DriveStorage.h"
#include "core/accounts/SFTPProviderError.h"
#include "tests/volume/VolumeFixture.h"

namespace TolvenmarkTests {
namespace {

using CloudCore::CloudItem;
using CloudCore::MountStatus;
using TolvenmarkFS::FSItem;

// Builds a record from a path alone: "/d/f" gives parent "/d" and name "f", while "/a" gives
// parent "/" because its only slash is at position 0. The id must contain a slash; without one the
// whole string would become both parent and name. Mode and owner keep their defaults unless a test
// sets them.
CloudItem fileRecord(const std::string& id, std::int64_t size = 0, double mtime = 0, bool directory = false) {
    CloudItem r;
    r.id = id;
    auto slash = id.rfind('/');
    r.parentID = slash == 0 ? std::string("/") : id.substr(0, slash);
    r.name = id.substr(slash + 1);
    r.size = size;
    r.mtime = CloudCore::dates::fromSecondsSince1970(mtime);
    r.isDirectory = directory;
    return r;
}

// Waits (generously bounded) until the predicate holds; whether it did.
template <class Predicate>
bool eventually(Predicate predicate) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts. The predicate may run many times and should have no side effects.
    return predicate();
}

// Stands in for the host's directory buffer. Once it holds capacity entries it answers false,
// which is how a page ends; the refused entry is not recorded, so it must turn up again on the
// next page. The next value of an entry is the cookie that resumes after it.
struct RecordingPacker : TolvenmarkFS::FSDirectoryEntryPacker {
    struct Entry {
        std::string name;
        FSItem::ItemType type;
        FSItem::Identifier id;
        std::uint64_t next;
        bool hasAttributes;
    };
    std::vector<Entry> entries;
    std::size_t capacity = SIZE_MAX;
    bool packEntry(const FSFileName& name, FSItem::ItemType type, FSItem::Identifier id,
                   TolvenmarkFS::FSDirectoryCookie next, const TolvenmarkFS::FSItemAttributes* attributes,
                   std::shared_ptr<FSItem>) override {
        if (entries.size() >= capacity) return false;
        // Only the presence of attributes is kept, since the tests check whether they were
        // supplied on request and not what they hold.
        entries.push_back({name.data(), type, id, next, attributes != nullptr});
        return true;
    }
};

// ---- Registry ----

TEST_F(VolumeTest, RegistryHandsOutIdentifiersAndReusesReclaimedOnesForTheSamePath) {
    auto root = volume->rootItem;
    EXPECT_EQ(root->identifier, 2u);
    // The root holds 2, so the first two new paths receive 3 and 4 in the order they are asked
    // for.
    auto a = volume->item(fileRecord("/a"), *root);
    auto b = volume->item(fileRecord("/b"), *root);
    EXPECT_EQ(a->identifier, 3u);
    EXPECT_EQ(b->identifier, 4u);
    // Asking for "/" gives back the root node itself and uses up no identifier, which is why "/c"
    // gets 5 further down.
    EXPECT_EQ(volume->item(fileRecord("/", 0, 0, true), *root), root);
    // Same path: same item, record untouched until update.
    auto again = volume->item(fileRecord("/a", 99), *root);
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->storedCloudItem().size, 0);
    EXPECT_EQ(a->storedParentIdentifier(), 2u);

    // Reclaiming drops the node but remembers its identifier under its path. A host that kept the
    // number can then still match it when the same path comes back.
    volume->reclaimItem(a);
    EXPECT_EQ(volume->reclaimedIdentifier("/a"), 3u);
    auto c = volume->item(fileRecord("/c"), *root);
    // The remembered 3 belongs to "/a" only. Handing it to "/c" would let one number stand for two
    // different files.
    EXPECT_EQ(c->identifier, 5u);
    auto a2 = volume->item(fileRecord("/a"), *root);
    EXPECT_NE(a2, a);
    EXPECT_EQ(a2->identifier, 3u);
    // Reuse consumes the memory: once a2 carries 3 again, the path is no longer on the reclaimed
    // list.
    EXPECT_FALSE(volume->reclaimedIdentifier("/a"));

    // The root and an item whose path now belongs to another item record nothing.
    volume->reclaimItem(root);
    volume->reclaimItem(a);
    EXPECT_EQ(volume->reclaimedCount(), 0u);
    EXPECT_EQ(volume->registeredItem("/a"), a2);
}

// The memory of reclaimed identifiers is bounded by emptying it whole, not by dropping the oldest
// entry. Exactly reclaimedLimit entries fit; the next one clears them and is then stored itself,
// leaving a count of 1.
TEST_F(VolumeTest, ReclaimedIdentifiersAreEmptiedAtTheLimit) {
    auto root = volume->rootItem;
    for (std::size_t i = 0; i < TolvenmarkVolume::reclaimedLimit; ++i)
        volume->reclaimItem(volume->item(fileRecord("/f" + std::to_string(i)), *root));
    EXPECT_EQ(volume->reclaimedCount(), TolvenmarkVolume::reclaimedLimit);
    volume->reclaimItem(volume->item(fileRecord("/last"), *root));
    EXPECT_EQ(volume->reclaimedCount(), 1u);
    EXPECT_TRUE(volume->reclaimedIdentifier("/last"));
}

// Paths are compared byte for byte, so two names that look alike on screen are separate files with
// separate nodes and cached contents. The folder below must lie on a file system that also keeps
// both names apart, or the second write would replace the first.
TEST_F(VolumeTest, NamesThatDifferOnlyInNormalisationAreTwoItemsAlsoAfterAMove) {
    const std::string composed = "caf\xC3\xA9";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    auto root = volume->rootItem;
    std::filesystem::create_directories(remote("dir"));
    writeFile(remote("dir/" + composed), "composed");
    writeFile(remote("dir/" + decomposed), "decomposed!");
    auto dir = mustLookup(root, "dir");
    auto c = mustLookup(dir, composed);
    auto d = mustLookup(dir, decomposed);
    ASSERT_TRUE(c && d);
    EXPECT_NE(c, d);
    EXPECT_NE(c->identifier, d->identifier);
    EXPECT_EQ(read(c, 0, 20).first, "composed");
    EXPECT_EQ(read(d, 0, 20).first, "decomposed!");
    // A refresh matches the new listing against registered nodes by path. Folding the two
    // spellings together here would drop one node or give it the other's record.
    volume->refresh("/dir");
    EXPECT_EQ(volume->registeredItem("/dir/" + composed), c);
    EXPECT_EQ(volume->registeredItem("/dir/" + decomposed), d);

    // Moving the folder carries each child to a path built from its own bytes.
    ASSERT_FALSE(rename(dir, root, "moved"));
    for (const auto& [name, item] : {std::pair{composed, c}, std::pair{decomposed, d}}) {
        EXPECT_EQ(volume->registeredItem("/moved/" + name), item);
        EXPECT_EQ(item->storedCloudItem().id, "/moved/" + name);
        // The folder's own node still works after the move: looking up through it uses the new
        // path and finds the same child nodes.
        EXPECT_EQ(mustLookup(dir, name), item);
    }
    EXPECT_EQ(read(c, 0, 20).first, "composed");
    EXPECT_EQ(read(d, 0, 20).first, "decomposed!");
}

// The return value of update tells whether cached contents may be out of date, so size and
// modification time count and the mode does not. The record is replaced in either case: the new
// mode is stored although the answer is false.
TEST_F(VolumeTest, UpdateReportsContentChangesOnly) {
    auto item = volume->item(fileRecord("/f", 10, 5), *volume->rootItem);
    auto renamedMode = fileRecord("/f", 10, 5);
    renamedMode.mode = 0100600;
    EXPECT_FALSE(item->update(renamedMode));
    EXPECT_EQ(item->storedCloudItem().mode, 0100600u);
    EXPECT_TRUE(item->update(fileRecord("/f", 11, 5)));
    // The size stays at 11 here and only the time moves from 5 to 6, so a rewrite of equal length
    // is noticed too.
    EXPECT_TRUE(item->update(fileRecord("/f", 11, 6)));
}

// ---- Attributes ----

TEST_F(VolumeTest, AttributesFollowTheRecord) {
    // Allocation is the size rounded up to whole 4096-byte units: 1 needs one unit, 4096 exactly
    // one, 4097 two, which is 8192. A negative size counts as 0, and a directory keeps its size
    // but allocates nothing.
    struct Case {
        std::int64_t size;
        bool directory;
        std::uint64_t expectSize, expectAlloc;
    } cases[] = {{-5, false, 0, 0}, {1, false, 1, 4096}, {4096, false, 4096, 4096},
                 {4097, false, 4097, 8192}, {5000, true, 5000, 0}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a path of its own. The registry would return the earlier node for a
        // repeated path and leave its record untouched, so the new size would not be seen.
        auto item = volume->item(fileRecord("/s" + std::to_string(n++), c.size, 0, c.directory), *volume->rootItem);
        auto a = volume->attributes(*item);
        EXPECT_EQ(a.size(), c.expectSize);
        EXPECT_EQ(a.allocSize(), c.expectAlloc);
        EXPECT_EQ(a.linkCount(), c.directory ? 2u : 1u);
        EXPECT_EQ(a.type(), c.directory ? FSItem::ItemType::directory : FSItem::ItemType::file);
        EXPECT_EQ(a.fileID(), item->identifier);
        EXPECT_EQ(a.parentID(), 2u);
    }
    auto timed = volume->item(fileRecord("/t1", 0, 1.5), *volume->rootItem);
    auto a = volume->attributes(*timed);
    EXPECT_EQ(a.modifyTime().tv_sec, 1);
    EXPECT_EQ(a.modifyTime().tv_nsec, 500000000);
    EXPECT_EQ(a.accessTime().tv_sec, 1);
    // Times before 1970 round down to the whole second, because the nanosecond part may not be
    // negative: -0.25 becomes -1 s plus 750000000 ns.
    auto before = volume->item(fileRecord("/t2", 0, -0.25), *volume->rootItem);
    a = volume->attributes(*before);
    EXPECT_EQ(a.modifyTime().tv_sec, -1);
    EXPECT_EQ(a.modifyTime().tv_nsec, 750000000);
    // Default modes; an explicit mode is kept; the mounting user owns what has no owner.
    EXPECT_EQ(a.mode(), 0100644u);
    EXPECT_EQ(a.uid(), static_cast<std::uint32_t>(::getuid()));
    auto withMode = fileRecord("/m");
    withMode.mode = 0100600;
    EXPECT_EQ(volume->attributes(*volume->item(withMode, *volume->rootItem)).mode(), 0100600u);
    // A server's link keeps its own mode word; the type comes from the record's kind alone.
    auto linkToFile = fileRecord("/lf");
    // Only the file type bits are replaced and the permission bits stay: 0120777 becomes 0100777
    // for a file, and 0120755 becomes 040755 for a folder below.
    linkToFile.mode = 0120777;
    EXPECT_EQ(volume->attributes(*volume->item(linkToFile, *volume->rootItem)).mode(), 0100777u);
    auto linkToFolder = fileRecord("/ld", 0, 0, true);
    linkToFolder.mode = 0120755;
    auto folderAttributes = volume->attributes(*volume->item(linkToFolder, *volume->rootItem));
    EXPECT_EQ(folderAttributes.mode(), 040755u);
    EXPECT_EQ(folderAttributes.type(), FSItem::ItemType::directory);

    // From here volume is a read-only one. The default modes lose their write bits, 0644 to 0444
    // and the root to 0555, while a mode the record states is passed through unchanged, as the
    // 0600 below shows.
    makeVolume(true);
    auto ro = volume->item(fileRecord("/r"), *volume->rootItem);
    EXPECT_EQ(volume->attributes(*ro).mode(), 0100444u);
    EXPECT_EQ(volume->attributes(*volume->rootItem).mode(), 040555u);
    EXPECT_EQ(volume->attributes(*volume->item(withMode, *volume->rootItem)).mode(), 0100600u);
}

TEST_F(VolumeTest, ForeignItemsAreRefused) {
    // An item that is not one of the volume's own nodes. Each call must recognise this before
    // using it as one, and the answers differ: attributes fail with ENOENT, the list of extended
    // attributes is empty without an error, and reading one gives ENODATA.
    struct Foreign : FSItem {
        Identifier itemIdentifier() const override { return 99; }
    };
    auto foreign = std::make_shared<Foreign>();
    Waiter<std::optional<TolvenmarkFS::FSItemAttributes>, std::optional<FSError>> w;
    volume->getAttributes({}, foreign, w.reply());
    EXPECT_EQ(std::get<1>(w.get())->code, ENOENT);
    Waiter<std::optional<std::vector<FSFileName>>, std::optional<FSError>> list;
    volume->listXattrsOfItem(foreign, list.reply());
    auto [names, error] = list.get();
    EXPECT_FALSE(error);
    EXPECT_TRUE(names && names->empty());
    Waiter<std::optional<CloudCore::Bytes>, std::optional<FSError>> get;
    volume->getXattrNamed(FSFileName("user.x"), foreign, get.reply());
    EXPECT_EQ(std::get<1>(get.get())->code, ENODATA);
}

// ---- Error mapping ----

TEST_F(VolumeTest, ErrorsMapToPOSIXCodes) {
    // The mapping takes an exception_ptr so that it can be used on whatever a catch-all caught.
    // Errors that carry a POSIX code keep it, and their description goes along for display.
    auto provider = TolvenmarkVolume::posixError(std::make_exception_ptr(TolvenmarkSFTP::SFTPProviderError::notConnected()));
    EXPECT_EQ(provider.code, ENOTCONN);
    EXPECT_EQ(provider.localizedDescription, TolvenmarkSFTP::SFTPProviderError::notConnected().description());
    auto posix = TolvenmarkVolume::posixError(std::make_exception_ptr(CloudCore::POSIXError(ENOSPC)));
    EXPECT_EQ(posix.code, ENOSPC);
    EXPECT_TRUE(posix.localizedDescription);
    // An exception of a kind the mapping does not know becomes EIO and carries no description, so
    // its internal text does not reach the user.
    auto other = TolvenmarkVolume::posixError(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_EQ(other.code, EIO);
    EXPECT_FALSE(other.localizedDescription);
    auto store = TolvenmarkVolume::posixError(std::make_exception_ptr(CloudCore::MetadataStoreError::notOpen()));
    EXPECT_EQ(store.code, EIO);
}

// ---- Status reporting ----

TEST_F(VolumeTest, StatusIsWrittenOnlyWhenTheStateChanges) {
    // Reads the same state directory the volume writes to, so the test sees what another process
    // would see.
    CloudCore::MountStatusStore store(stateDir.path);
    writeFile(remote("f"), "hello");
    auto f = mustLookup(volume->rootItem, "f");
    ASSERT_TRUE(store.read(accountID));
    EXPECT_EQ(store.read(accountID)->state, MountStatus::State::connected);
    // With the file deleted, a further write would make it appear again. Three successful reads in
    // the state already reported must therefore leave it absent.
    std::filesystem::remove(store.fileURL(accountID));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(f, 0, 5).first, "hello");
    EXPECT_FALSE(store.read(accountID)) << "same state written again";

    // Trouble with the connection, such as a timeout, turns the state to offline. An EACCES or an
    // unknown exception says nothing about the connection, so the next two reports leave the state
    // as it is.
    volume->reportFailure(std::make_exception_ptr(TolvenmarkSFTP::SFTPProviderError::timedOut()));
    EXPECT_EQ(store.read(accountID)->state, MountStatus::State::offline);
    volume->reportFailure(std::make_exception_ptr(CloudCore::POSIXError(EACCES)));
    volume->reportFailure(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_EQ(store.read(accountID)->state, MountStatus::State::offline);
    // A changed host key is a state of its own and stores the key the server presented, the second
    // argument, not the one that was expected.
    volume->reportFailure(std::make_exception_ptr(TolvenmarkSFTP::SFTPProviderError::hostKeyMismatch("old", "new")));
    auto record = store.read(accountID);
    EXPECT_EQ(record->state, MountStatus::State::hostKeyMismatch);
    EXPECT_EQ(record->serverHostKey, "new");
    // Going back to connected first makes the next failure a change of state. ENOTCONN as a plain
    // POSIX error counts as a lost connection as well, just like the provider's own errors.
    volume->reportStatus(MountStatus::State::connected);
    volume->reportFailure(std::make_exception_ptr(CloudCore::POSIXError(ENOTCONN)));
    record = store.read(accountID);
    EXPECT_EQ(record->state, MountStatus::State::offline);
    EXPECT_EQ(record->message, "Lost the connection to the server.");
}

// Deciding the new state and writing it must happen in the same order for all threads. Otherwise a
// thread could decide first but write last, leaving on disk a state the volume has already moved
// past, and later reports of the current state would not correct it since they are no change.
TEST_F(VolumeTest, ConcurrentReportsLeaveTheLastDecidedStateOnDisk) {
    CloudCore::MountStatusStore store(stateDir.path);
    std::vector<std::thread> threads;
    // Eight threads make 50 reports each, alternating between the two states. The parity of i + t
    // starts neighbouring threads on opposite states, so they keep overturning each other. The
    // thread number is captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                volume->reportStatus((i + t) % 2 ? MountStatus::State::offline : MountStatus::State::connected);
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(store.read(accountID));
    EXPECT_EQ(store.read(accountID)->state, volume->lastReportedStatus());
}

// ---- Freshness ----

TEST_F(VolumeTest, LookupListsANeverListedDirectoryOnceAndAFreshOneNotAtAll) {
    writeFile(remote("a"), "1");
    EXPECT_TRUE(mustLookup(volume->rootItem, "a"));
    // The root had not been listed before, so one listing both answers this lookup and fills the
    // cache for the next ones.
    EXPECT_EQ(provider->calls(Op::list), 1);
    auto [missing, error] = lookup(volume->rootItem, "nope");
    EXPECT_EQ(error->code, ENOENT);
    // Listed within the last seconds: the provider is asked for the name alone.
    EXPECT_EQ(provider->calls(Op::list), 1);
    EXPECT_EQ(provider->calls(Op::stat), 1);
    // This file appears after the listing and is missing from the cache. The single stat finds it,
    // so a fresh cache cannot hide a new name behind ENOENT.
    writeFile(remote("late"), "l");
    EXPECT_TRUE(mustLookup(volume->rootItem, "late"));
    EXPECT_EQ(provider->calls(Op::list), 1);
    EXPECT_TRUE(volume->watchedAt("/"));
    // Listed 10 s ago: a miss lists once more (the name may be new), then answers.
    auto base = CloudCore::now();
    // The clock is moved forward instead of sleeping. Base is captured by value because the volume
    // keeps the function beyond this statement.
    volume->setClockForTesting([base] { return base + std::chrono::seconds(10); });
    writeFile(remote("new"), "n");
    EXPECT_TRUE(mustLookup(volume->rootItem, "new"));
    // The miss was settled by the new listing alone: the count of stats stays at 2, from "nope"
    // and "late".
    EXPECT_EQ(provider->calls(Op::list), 2);
    EXPECT_EQ(provider->calls(Op::stat), 2);
    volume->setClockForTesting(nullptr);

    // A brand-new directory listed inside ensureFresh is not listed twice.
    std::filesystem::create_directory(remote("d"));
    auto d = mustLookup(volume->rootItem, "d");
    provider->resetCalls();
    // The first lookup in "/d" has to list it. The name is missing from that brand-new listing,
    // which must not set off the second listing that a miss in an older one does.
    EXPECT_EQ(lookup(d, "x").second->code, ENOENT);
    EXPECT_EQ(provider->calls(Op::list), 1);
}

TEST_F(VolumeTest, ReadingAFolderListsItsSubfoldersAheadWhereListingIsCheap) {
    for (std::string d : {"a", "b", "c"}) {
        std::filesystem::create_directory(remote(d));
        writeFile(remote(d + "/f" + d), d);
    }
    writeFile(remote("top"), "t");
    auto enumerate = [&](std::shared_ptr<TolvenmarkItem> dir) {
        auto packer = std::make_shared<RecordingPacker>();
        Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w;
        volume->enumerateDirectory(dir, 0, 0, nullptr, packer, w.reply());
        auto [verifier, error] = w.get();
        EXPECT_FALSE(error);
        std::vector<std::string> names;
        for (const auto& e : packer->entries) names.push_back(e.name);
        return names;
    };
    // Where listing is dear (the default), reading a folder lists nothing below it.
    enumerate(volume->rootItem);
    // One listing for the root and one for "/a" make 2. The missing sync time of "/b" then shows
    // that nothing was listed ahead.
    EXPECT_EQ(enumerate(mustLookup(volume->rootItem, "a")), std::vector<std::string>{"fa"});
    EXPECT_EQ(provider->calls(Op::list), 2);
    EXPECT_FALSE(metadata->syncedAt("/b"));

    // Where it is cheap, reading the folder again lists the subfolders never listed ("/b", "/c")
    // in the background. "/b" is held in its listing while the test asks for it: the request
    // waits for that listing instead of making a second one.
    provider->setListsCheaply(true);
    provider->resetCalls();
    // Two signals steer the hook: entered tells the test that the listing of "/b" has begun, and
    // gate lets that listing go on.
    std::promise<void> gate, entered;
    // A shared future can be copied into the hook and waited on by more than one call, which a
    // plain future does not allow.
    auto opened = gate.get_future().share();
    auto inListing = entered.get_future();
    std::atomic<bool> once{false};
    provider->setHook(Op::list, [&, opened](const std::string& id) {
        // Only "/b" is held back. The listing of "/c" runs freely and must finish whatever happens
        // to its neighbour.
        if (id != "/b") return;
        // A promise may be fulfilled only once and a second set_value would throw, so the flag
        // lets just the first call signal.
        if (!once.exchange(true)) entered.set_value();
        opened.wait();
    });
    auto b = mustLookup(volume->rootItem, "b");
    enumerate(volume->rootItem);
    ASSERT_EQ(inListing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "/b is listed ahead";
    // This request blocks until the gate opens, so it needs a thread of its own; on the test's
    // thread it would wait for a gate that only the test can open.
    auto asked = std::async(std::launch::async, [&] { return enumerate(b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request reaches the listing it waits on
    gate.set_value();
    EXPECT_EQ(asked.get(), std::vector<std::string>{"fb"});
    ASSERT_TRUE(eventually([&] { return metadata->syncedAt("/c").has_value(); })) << "/c is listed ahead";
    EXPECT_EQ(provider->calls(Op::list), 2) << "/b and /c once each, the fresh root and /a not at all";
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    provider->clearHooks();
    // Folders already listed are served without the provider.
    EXPECT_EQ(enumerate(mustLookup(volume->rootItem, "c")), std::vector<std::string>{"fc"});
    EXPECT_EQ(provider->calls(Op::list), 2);
}

TEST_F(VolumeTest, StaleListingsAreRefreshedAndFailuresServeTheCache) {
    writeFile(remote("a"), "1");
    mustLookup(volume->rootItem, "a");
    auto base = CloudCore::now();
    // 45 s later: answered from the cache, one background refresh.
    volume->setClockForTesting([&] { return base + std::chrono::seconds(45); });
    provider->resetCalls();
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    // Holding the refresh back proves that lookups do not wait for it: if one did, the test would
    // stop at the next line, because the gate opens only afterwards.
    provider->setHook(Op::list, [gateFuture](const std::string&) { gateFuture.wait(); });
    EXPECT_TRUE(mustLookup(volume->rootItem, "a"));
    EXPECT_TRUE(mustLookup(volume->rootItem, "a"));
    EXPECT_TRUE(volume->isRefreshInFlight("/"));
    gate.set_value();
    ASSERT_TRUE(eventually([&] { return !volume->isRefreshInFlight("/"); })) << "the background refresh ended";
    // Both stale lookups ran while the one refresh was under way, and the second did not start
    // another.
    EXPECT_EQ(provider->calls(Op::list), 1);

    // More than 600 s old and the provider fails: the cached listing answers.
    provider->setHook(Op::list, [](const std::string&) { throw CloudCore::POSIXError(ENOTCONN); });
    volume->setClockForTesting([&] { return base + std::chrono::seconds(700); });
    EXPECT_TRUE(mustLookup(volume->rootItem, "a"));
    // A directory never listed fails with the provider's error.
    std::filesystem::create_directory(remote("d"));
    // The hook is lifted for this lookup so that the new folder can be found at all, then set
    // again so that only the first listing of "/d" fails.
    provider->clearHooks();
    auto d = mustLookup(volume->rootItem, "d");
    provider->setHook(Op::list, [](const std::string&) { throw CloudCore::POSIXError(ENOTCONN); });
    auto packer = std::make_shared<RecordingPacker>();
    Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w;
    volume->enumerateDirectory(d, 0, 0, nullptr, packer, w.reply());
    auto [verifier, error] = w.get();
    // With no cached listing to fall back on there is nothing to page through, so the verifier is
    // 0 and no entry can be offered.
    EXPECT_EQ(verifier, 0u);
    EXPECT_EQ(error->code, ENOTCONN);
}

// A refresh compares the new listing with the nodes registered directly under that directory:
// changed ones take the new record and lose their cached contents, vanished ones are dropped, and
// a changed kind counts as vanished plus new.
TEST_F(VolumeTest, RefreshReconcilesChangedRemovedAndRetypedItems) {
    writeFile(remote("f"), "abc");
    writeFile(remote("g"), "x");
    writeFile(remote("h"), "x");
    std::filesystem::create_directory(remote("sub"));
    writeFile(remote("sub/g"), "x");
    auto f = mustLookup(volume->rootItem, "f");
    auto g = mustLookup(volume->rootItem, "g");
    auto h = mustLookup(volume->rootItem, "h");
    auto sub = mustLookup(volume->rootItem, "sub");
    auto subg = mustLookup(sub, "g");
    // This read puts the old contents in the cache. Without it the later read would fetch from the
    // server anyway and prove nothing.
    EXPECT_EQ(read(f, 0, 3).first, "abc");

    writeFile(remote("f"), "abcdef");
    std::filesystem::remove(remote("g"));
    std::filesystem::remove(remote("h"));
    std::filesystem::create_directory(remote("h"));
    volume->refresh("/");
    EXPECT_EQ(f->storedCloudItem().size, 6);
    EXPECT_EQ(read(f, 0, 10).first, "abcdef") << "changed file's blocks dropped";
    EXPECT_FALSE(volume->registeredItem("/g"));
    // "/sub/g" has the same name as the removed "/g". It survives because the refresh of "/"
    // touches only the direct children of "/".
    EXPECT_EQ(volume->registeredItem("/sub/g"), subg) << "another directory's child stays";
    // A file replaced by a directory is a new item with a new identifier.
    EXPECT_FALSE(volume->registeredItem("/h"));
    auto h2 = mustLookup(volume->rootItem, "h");
    EXPECT_NE(h2->identifier, h->identifier);
    EXPECT_TRUE(h2->isDirectory());
    EXPECT_FALSE(h->isDirectory()) << "the old node keeps its type";
}

TEST_F(VolumeTest, EnumerationPagesByCookieAndRefusesOldVerifiers) {
    // Entries come out without regard to case, as A, b, c, d, E. In plain byte order E would
    // follow A directly and the pages below would be cut differently.
    for (auto name : {"b", "A", "c", "d"}) writeFile(remote(name), "x");
    std::filesystem::create_directory(remote("E"));
    auto packer = std::make_shared<RecordingPacker>();
    packer->capacity = 2;
    Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w1;
    // Cookie 0 starts a new enumeration, so the verifier passed with it is not checked; 12345
    // matches nothing and is still accepted.
    volume->enumerateDirectory(volume->rootItem, 0, 12345, nullptr, packer, w1.reply());
    auto [verifier, error] = w1.get();
    ASSERT_FALSE(error);
    EXPECT_GE(verifier, 1u);
    ASSERT_EQ(packer->entries.size(), 2u);
    EXPECT_EQ(packer->entries[0].name, "A");
    // A cookie counts the entries already delivered: 1 after "A", 2 after "b". Passing 2 back
    // resumes with the third entry, "c".
    EXPECT_EQ(packer->entries[0].next, 1u);
    EXPECT_EQ(packer->entries[1].name, "b");
    EXPECT_EQ(packer->entries[1].next, 2u);
    EXPECT_FALSE(packer->entries[0].hasAttributes);
    // A name made between the pages, before the cookie's position, shifts no entry: the pages of
    // one enumeration are cut from one list.
    ASSERT_FALSE(create(volume->rootItem, "a0", false).second);

    auto page2 = std::make_shared<RecordingPacker>();
    Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w2;
    volume->enumerateDirectory(volume->rootItem, 2, verifier, std::make_shared<TolvenmarkFS::FSItemGetAttributesRequest>(),
                               page2, w2.reply());
    EXPECT_FALSE(std::get<1>(w2.get()));
    ASSERT_EQ(page2->entries.size(), 3u);
    EXPECT_EQ(page2->entries[0].name, "c");
    EXPECT_EQ(page2->entries[2].name, "E");
    EXPECT_EQ(page2->entries[2].type, FSItem::ItemType::directory);
    // Attributes are packed only when the caller passes a request for them. The first page passed
    // none and got none.
    EXPECT_TRUE(page2->entries[0].hasAttributes);

    // After the listing was replaced, the old verifier is refused with the invalid-cookie error.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    volume->refresh("/");
    auto page3 = std::make_shared<RecordingPacker>();
    Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w3;
    volume->enumerateDirectory(volume->rootItem, 2, verifier, nullptr, page3, w3.reply());
    auto [newVerifier, refused] = w3.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain, FSError::Domain::fileSystem);
    EXPECT_EQ(refused->code, FSError::invalidDirectoryCookie);
    // The refusal still answers with a verifier that differs from the old one, and with no
    // entries, so the host does not mix two listings and can begin again.
    EXPECT_NE(newVerifier, verifier);
    EXPECT_TRUE(page3->entries.empty());
}

TEST_F(VolumeTest, ALaterPageOfAFolderRemovedOrMovedThroughTheMountIsRefused) {
    // Later pages are cut from the copy the first page kept, but not once the folder is gone from
    // its path: the listing it was cut from is no longer the folder's, and the page is refused.
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "removed");
        const std::string name = moved ? "m" : "r";
        std::filesystem::create_directory(remote(name));
        for (auto file : {"a", "b"}) writeFile(remote(name + "/" + file), "x");
        auto dir = mustLookup(volume->rootItem, name);
        auto first = std::make_shared<RecordingPacker>();
        // Room for one entry out of two, so that a second page is still outstanding when the
        // folder is moved or removed.
        first->capacity = 1;
        Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w1;
        volume->enumerateDirectory(dir, 0, 0, nullptr, first, w1.reply());
        auto [verifier, error] = w1.get();
        ASSERT_FALSE(error);
        ASSERT_EQ(first->entries.size(), 1u);
        if (moved) {
            ASSERT_FALSE(rename(dir, volume->rootItem, name + "2"));
        } else {
            // The folder has to be emptied first, since removing one that still has children is
            // refused.
            for (auto file : {"a", "b"}) ASSERT_FALSE(remove(mustLookup(dir, file)));
            ASSERT_FALSE(remove(dir));
        }
        auto later = std::make_shared<RecordingPacker>();
        Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w2;
        // The request comes through the same node and with the verifier just handed out. Only the
        // change of path can therefore cause the refusal.
        volume->enumerateDirectory(dir, 1, verifier, nullptr, later, w2.reply());
        auto [current, refused] = w2.get();
        // A removed folder is gone from the server too; a moved one has a listing of its own at
        // its new path, which the host's next page asks for.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, moved ? FSError::invalidDirectoryCookie : ENOENT);
        if (moved) {
            EXPECT_NE(current, verifier);
        }
        EXPECT_TRUE(later->entries.empty());
    }
}

TEST_F(VolumeTest, ListingsShowServerChangesAsTheirAgeAllows) {
    // Up to 30 s a stored listing is served as it is; older, it is served and refreshed behind the
    // answer, so the next listing shows the server's changes; past 600 s the listing itself waits
    // for the server's.
    struct Case {
        int age;
        bool firstShowsChange;
        bool refreshedBehind;
    };
    // One age from each range: 10 s is under 30, 45 s lies between 30 and 600, and 700 s is past
    // both.
    const Case cases[] = {{10, false, false}, {45, false, true}, {700, true, false}};
    auto listing = [&](const std::shared_ptr<TolvenmarkItem>& dir) {
        auto packer = std::make_shared<RecordingPacker>();
        Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w;
        volume->enumerateDirectory(dir, 0, 0, std::make_shared<TolvenmarkFS::FSItemGetAttributesRequest>(), packer,
                                   w.reply());
        EXPECT_FALSE(std::get<1>(w.get()));
        std::vector<std::string> shown;
        // A trailing slash marks folders, so that a file replaced by a folder of the same name
        // shows up in the comparison of names.
        for (const auto& e : packer->entries)
            shown.push_back(e.name + (e.type == FSItem::ItemType::directory ? "/" : ""));
        return std::make_pair(shown, packer->entries);
    };
    const std::vector<std::string> before{"gone", "keep", "retyped"};
    const std::vector<std::string> after{"keep", "new", "retyped/"};
    for (const auto& c : cases) {
        SCOPED_TRACE("listing age " + std::to_string(c.age) + " s");
        // Each case starts on the real clock and uses a folder of its own, so no case inherits the
        // listing age of the one before.
        volume->setClockForTesting(nullptr);
        const std::string name = "d" + std::to_string(c.age);
        std::filesystem::create_directory(remote(name));
        for (auto file : {"gone", "keep", "retyped"}) writeFile(remote(name + "/" + file), "x");
        auto dir = mustLookup(volume->rootItem, name);
        auto [first, firstEntries] = listing(dir);
        ASSERT_EQ(first, before);
        const auto oldRetyped = firstEntries[2].id;

        // These changes go straight to the server's folder, past the volume: one name removed, one
        // added and one changed from file to folder. The cache cannot know of them until it lists
        // again.
        std::filesystem::remove(remote(name + "/gone"));
        writeFile(remote(name + "/new"), "n");
        std::filesystem::remove(remote(name + "/retyped"));
        std::filesystem::create_directory(remote(name + "/retyped"));
        auto base = CloudCore::now();
        volume->setClockForTesting([base, age = c.age] { return base + std::chrono::seconds(age); });
        provider->resetCalls();
        auto [shown, entries] = listing(dir);
        EXPECT_EQ(shown, c.firstShowsChange ? after : before);
        if (c.refreshedBehind) {
            ASSERT_TRUE(eventually([&] { return !volume->isRefreshInFlight("/" + name); }));
            volume->setClockForTesting(nullptr);  // the listing is new now
            // By now the refresh has stored a new listing, and on the real clock it counts as
            // fresh. This answer comes from the cache and adds no call to the count below.
            std::tie(shown, entries) = listing(dir);
            EXPECT_EQ(shown, after);
        }
        // No listing at 10 s and exactly one at 45 s and 700 s, whether it ran behind the answer
        // or before it.
        EXPECT_EQ(provider->calls(Op::list), c.firstShowsChange || c.refreshedBehind ? 1 : 0);
        if (shown == after) {
            // Index 2 is the retyped entry in both listings. At 10 s the old listing is still
            // shown, so there is no new identifier to compare.
            EXPECT_NE(entries[2].id, oldRetyped) << "a file that became a folder is a new item";
        }
    }
    volume->setClockForTesting(nullptr);
}

// ---- Set attributes ----

TEST_F(VolumeTest, SetAttributesRules) {
    using A = FSItem::Attribute;
    writeFile(remote("f"), "0123456789");
    auto f = mustLookup(volume->rootItem, "f");
    // Runs one request and returns the new attributes, the error and the set of attributes the
    // volume marked as consumed. The host learns from that set which of its wishes were taken up.
    auto call = [&](std::shared_ptr<TolvenmarkItem> item, auto&& fill) {
        auto request = std::make_shared<TolvenmarkFS::FSItemSetAttributesRequest>();
        fill(*request);
        Waiter<std::optional<TolvenmarkFS::FSItemAttributes>, std::optional<FSError>> w;
        volume->setAttributes(request, item, w.reply());
        auto [attributes, error] = w.get();
        return std::make_tuple(attributes, error, request->consumedAttributes());
    };
    provider->resetCalls();
    // Access time and owner are accepted without being passed on. They are reported as consumed,
    // so the host does not treat them as failed, and the provider is not asked.
    auto [a1, e1, c1] = call(f, [](auto& r) { r.setAccessTime({5, 0}); r.setUid(0); });
    EXPECT_FALSE(e1);
    EXPECT_EQ(c1, A::accessTime | A::uid);
    EXPECT_EQ(provider->calls(Op::setAttributes), 0);

    // Fills the cache with all ten bytes, so that the read after the truncation shows whether the
    // old blocks were dropped.
    EXPECT_EQ(read(f, 0, 10).first, "0123456789");
    auto [a2, e2, c2] = call(f, [](auto& r) { r.setSize(4); });
    ASSERT_FALSE(e2);
    EXPECT_EQ(a2->size(), 4u);
    EXPECT_EQ(c2, A::size);
    EXPECT_EQ(read(f, 0, 10).first, "0123") << "cached blocks dropped";
    // The stored metadata must shrink along with the file; otherwise a later answer from the cache
    // would bring back the old size.
    EXPECT_EQ(metadata->item("/f")->size, 4);

    auto [a3, e3, c3] = call(volume->rootItem, [](auto& r) { r.setSize(0); });
    EXPECT_EQ(e3->code, EISDIR);

    provider->setHook(Op::setAttributes, [](const std::string&) { throw CloudCore::POSIXError(EPERM); });
    auto [a4, e4, c4] = call(f, [](auto& r) { r.setMode(0600); });
    EXPECT_EQ(e4->code, EPERM);
    // When the provider refuses, nothing is marked as consumed, so the host cannot take the change
    // as made.
    EXPECT_EQ(c4, 0u);

    // A modification time no date can hold is refused before the provider is asked.
    provider->clearHooks();
    provider->resetCalls();
    // Tried in both directions, far in the future and far in the past, because a check of one
    // bound would miss the other.
    for (time_t seconds : {time_t(9'000'000'000'000'000), time_t(-9'000'000'000'000'000)}) {
        auto [a6, e6, c6] = call(f, [seconds](auto& r) { r.setModifyTime({seconds, 0}); });
        ASSERT_TRUE(e6) << seconds;
        EXPECT_EQ(e6->code, EINVAL);
    }
    EXPECT_EQ(provider->calls(Op::setAttributes), 0);
    auto [a7, e7, c7] = call(f, [](auto& r) { r.setModifyTime({981173106, 500000000}); });
    ASSERT_FALSE(e7);
    EXPECT_EQ(a7->modifyTime().tv_sec, 981173106);
    EXPECT_EQ(c7, A::modifyTime);

    makeVolume(true);
    // Setting the access time succeeded above without a call to the provider. On a read-only
    // volume even that is refused, so the check comes before looking at the individual attributes.
    auto [a5, e5, c5] = call(volume->rootItem, [](auto& r) { r.setAccessTime({1, 0}); });
    EXPECT_EQ(e5->code, EROFS);
}

// ---- Lifecycle and statistics ----

TEST_F(VolumeTest, StatisticsWithAndWithoutAFigure) {
    provider->setSpace(std::nullopt);
    auto stats = volume->volumeStatistics();
    // Without a figure the volume claims 1 TiB, 2 to the power of 40, with half of it free.
    // Reporting zero free bytes would make a writable volume look full.
    EXPECT_EQ(stats.totalBytes(), 1099511627776ull);
    EXPECT_EQ(stats.freeBytes(), 549755813888ull);
    EXPECT_EQ(stats.usedBytes(), 549755813888ull);
    EXPECT_EQ(stats.fileSystemTypeName(), "tolvenmarkfs");
    // The figures are total, free and available. Free is larger than total here, and used must
    // come out as 0 instead of 1000 - 2000 wrapping round to a huge unsigned number.
    volume->storeSpace({1000, 2000, 1500});
    stats = volume->volumeStatistics();
    EXPECT_EQ(stats.usedBytes(), 0u);
    EXPECT_EQ(stats.availableBytes(), 1500u);

    makeVolume(true);
    provider->setSpace(std::nullopt);
    stats = volume->volumeStatistics();
    // A read-only volume without a figure reports nothing free, while the assumed used half stays
    // the same.
    EXPECT_EQ(stats.freeBytes(), 0u);
    EXPECT_EQ(stats.availableBytes(), 0u);
    EXPECT_EQ(stats.usedBytes(), 549755813888ull);
    volume->storeSpace({1000, 400, 300});
    stats = volume->volumeStatistics();
    EXPECT_EQ(stats.freeBytes(), 400u);
    // With a real figure the free bytes are shown as they are, but available is forced to 0 from
    // the given 300, because nothing can be written through this mount.
    EXPECT_EQ(stats.availableBytes(), 0u);
    EXPECT_TRUE(volume->supportedVolumeCapabilities().doesNotSupportSettingFilePermissions());
}

TEST_F(VolumeTest, ActivationStoresTheFirstFigureAndUnmountClearsTheStatus) {
    provider->setSpace(CloudCore::CloudSpace{100, 60, 50});
    Waiter<std::shared_ptr<FSItem>, std::optional<FSError>> w;
    volume->activateWithOptions({}, w.reply());
    auto [root, error] = w.get();
    EXPECT_EQ(root, volume->rootItem);
    // The first figure is already stored when the activation replies, so statistics asked for
    // right after mounting use it.
    EXPECT_EQ(volume->cachedSpace(), (CloudCore::CloudSpace{100, 60, 50}));
    EXPECT_TRUE(volume->isPolling());

    volume->reportStatus(MountStatus::State::connected);
    CloudCore::MountStatusStore store(stateDir.path);
    EXPECT_TRUE(store.read(accountID));
    // The last flush fails on purpose. Unmounting must still reply, stop the polling, disconnect
    // once and remove the status, or a mount with a failed upload could not be ended cleanly.
    provider->setHook(Op::flushAll, [](const std::string&) { throw CloudCore::POSIXError(EIO); });
    Waiter<> unmounted;
    volume->unmountWithReplyHandler(unmounted.reply());
    unmounted.get();
    EXPECT_FALSE(volume->isPolling());
    EXPECT_EQ(provider->calls(Op::disconnect), 1);
    EXPECT_FALSE(store.read(accountID));
}

TEST_F(VolumeTest, ActivationGivesUpOnASlowSpaceQuery) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    provider->setHook(Op::space, [gate](const std::string&) { gate.wait(); });
    auto start = std::chrono::steady_clock::now();
    // The query gets 200 ms and is then given up with no figure. The bound of 5 s below is wide,
    // so that a slow machine does not fail the test.
    auto space = volume->fetchSpace(std::chrono::milliseconds(200));
    EXPECT_FALSE(space);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Lets the query that is still held in the hook finish. The hook owns a copy of the shared
    // future, so it does not depend on this test's variables.
    release.set_value();
}

TEST_F(VolumeTest, PollFlushRecordsAndClearsUploadProblems) {
    CloudCore::DriveStorage storage(stateDir.path);
    provider->setHook(Op::flushAll, [](const std::string&) { throw CloudCore::POSIXError(EIO, "upload refused"); });
    // The flush does not throw to its caller. The failure is kept as the account's upload problem
    // together with the provider's message, and the next successful flush removes it.
    volume->flushPendingUploads();
    ASSERT_TRUE(storage.uploadProblem(accountID));
    EXPECT_EQ(storage.uploadProblem(accountID)->message, "upload refused");
    provider->clearHooks();
    volume->flushPendingUploads();
    EXPECT_FALSE(storage.uploadProblem(accountID));
}

// ---- Namespace bookkeeping ----

TEST_F(VolumeTest, RenameMovesTheSubtreeKeepingIdentifiers) {
    std::filesystem::create_directories(remote("a/x"));
    writeFile(remote("a/x/y"), "data");
    // "/ab" begins with the same characters as "/a" but does not lie inside it. Moving by bare
    // text prefix would turn "/ab/c" into "/bb/c"; the match must end at a slash.
    std::filesystem::create_directories(remote("ab"));
    writeFile(remote("ab/c"), "c");
    auto a = mustLookup(volume->rootItem, "a");
    auto x = mustLookup(a, "x");
    auto y = mustLookup(x, "y");
    auto ab = mustLookup(volume->rootItem, "ab");
    auto abc = mustLookup(ab, "c");
    // Stored under the old path of a nested file, to show that extended attributes move along with
    // the whole subtree and not only with the folder that was renamed.
    metadata->setXattr("/a/x/y", "user.k", CloudCore::Bytes{1, 2});

    ASSERT_FALSE(rename(a, volume->rootItem, "b"));
    EXPECT_EQ(volume->registeredItem("/b"), a);
    EXPECT_EQ(volume->registeredItem("/b/x"), x);
    EXPECT_EQ(volume->registeredItem("/b/x/y"), y);
    EXPECT_EQ(y->storedCloudItem().parentID, "/b/x");
    EXPECT_FALSE(volume->registeredItem("/a"));
    EXPECT_FALSE(volume->registeredItem("/a/x/y"));
    // The watch on the old path has to go as well, or polling would keep asking the server for a
    // folder that is no longer there.
    EXPECT_FALSE(volume->watchedAt("/a"));
    EXPECT_EQ(volume->registeredItem("/ab/c"), abc);
    EXPECT_EQ(metadata->xattr("/b/x/y", "user.k"), (CloudCore::Bytes{1, 2}));
    EXPECT_EQ(read(y, 0, 10).first, "data");
}

TEST_F(VolumeTest, RenameOverAnItemForgetsItAndRemoveDropsTheSubtree) {
    writeFile(remote("f"), "new");
    writeFile(remote("g"), "old");
    auto f = mustLookup(volume->rootItem, "f");
    auto g = mustLookup(volume->rootItem, "g");
    // The last argument names the node being replaced. Afterwards "/g" belongs to the node of the
    // old "/f", and the replaced node must no longer answer for that path.
    ASSERT_FALSE(rename(f, volume->rootItem, "g", g));
    EXPECT_EQ(volume->registeredItem("/g"), f);
    EXPECT_EQ(readFile(remote("g")), "new");

    // Without an item to replace, an existing target is refused.
    writeFile(remote("h"), "h");
    auto h = mustLookup(volume->rootItem, "h");
    EXPECT_EQ(rename(h, volume->rootItem, "g")->code, EEXIST);

    std::filesystem::create_directories(remote("d/e"));
    auto d = mustLookup(volume->rootItem, "d");
    auto e = mustLookup(d, "e");
    // After this "/d/e" has no registered node, only a remembered identifier. That makes it
    // possible to check that removing "/d" also clears this memory for the paths below it.
    volume->reclaimItem(e);
    EXPECT_TRUE(volume->reclaimedIdentifier("/d/e"));
    EXPECT_EQ(remove(d)->code, ENOTEMPTY);
    // Removed on the server directly, so the volume has not heard of it and still succeeds in
    // removing "/d".
    std::filesystem::remove(remote("d/e"));
    ASSERT_FALSE(remove(d));
    EXPECT_FALSE(volume->registeredItem("/d"));
    EXPECT_FALSE(volume->reclaimedIdentifier("/d/e"));
    EXPECT_FALSE(metadata->item("/d"));
}

TEST_F(VolumeTest, CreateRegistersListsAndConsumesTheMode) {
    provider->resetCalls();
    TolvenmarkFS::FSItemAttributes::Mask consumed = 0;
    auto [dir, e1] = create(volume->rootItem, "newdir", true, 0700, &consumed);
    ASSERT_FALSE(e1);
    EXPECT_EQ(consumed, FSItem::Attribute::mode) << "the mode went to the provider";
    EXPECT_TRUE(dir->isDirectory());
    EXPECT_EQ(std::filesystem::status(remote("newdir")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Listed and empty: enumerating asks nothing of the provider.
    auto packer = std::make_shared<RecordingPacker>();
    Waiter<TolvenmarkFS::FSDirectoryVerifier, std::optional<FSError>> w;
    volume->enumerateDirectory(dir, 0, 0, nullptr, packer, w.reply());
    EXPECT_FALSE(std::get<1>(w.get()));
    // A folder just created is known to be empty, so it is stored as already listed and the first
    // enumeration costs no round trip.
    EXPECT_EQ(provider->calls(Op::list), 0);

    // Starts with all bits set, so a creation that left the mask alone could not pass the check
    // for 0.
    consumed = ~TolvenmarkFS::FSItemAttributes::Mask(0);
    auto [file, e2] = create(dir, "f", false, std::nullopt, &consumed);
    ASSERT_FALSE(e2);
    EXPECT_EQ(consumed, 0u) << "nothing asked, nothing consumed";
    auto [mine, e3] = create(dir, "mine", false, 0600, &consumed);
    ASSERT_FALSE(e3);
    EXPECT_EQ(consumed, FSItem::Attribute::mode);
    EXPECT_EQ(std::filesystem::status(remote("newdir/mine")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A failed creation consumes nothing.
    EXPECT_EQ(create(dir, "mine", false, 0600, &consumed).second->code, EEXIST);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(file->storedParentIdentifier(), dir->identifier);
    EXPECT_EQ(create(dir, "f", false).second->code, EEXIST);
    // An empty name fails with ENOENT before anything is created.
    EXPECT_EQ(create(dir, "", false).second->code, ENOENT);

    Waiter<std::shared_ptr<FSItem>, std::optional<FSFileName>, std::optional<FSError>> link;
    volume->createItemNamed(FSFileName("l"), FSItem::ItemType::symlink, dir, nullptr, link.reply());
    EXPECT_EQ(std::get<2>(link.get())->code, ENOTSUP);

    makeVolume(true);
    EXPECT_EQ(create(volume->rootItem, "x", false).second->code, EROFS);
    Waiter<std::optional<FSFileName>, std::optional<FSError>> readLink;
    volume->readSymbolicLink(volume->rootItem, readLink.reply());
    EXPECT_EQ(std::get<1>(readLink.get())->code, ENOTSUP);
}

// ---- Contents ----

TEST_F(VolumeTest, WritesGrowTheRecordAndFailuresChangeNothing) {
    writeFile(remote("f"), std::string(50, 'a'));
    auto f = mustLookup(volume->rootItem, "f");
    // The file has 50 bytes and the write starts at 100, past its end. The size becomes 100 + 10 =
    // 110.
    auto [n, error] = write(f, "0123456789", 100);
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(error);
    EXPECT_EQ(f->storedCloudItem().size, 110);
    // A write that ends inside the file leaves the size at 110. The read that follows must see the
    // new "xx" followed by old bytes.
    write(f, "xx", 0);
    EXPECT_EQ(f->storedCloudItem().size, 110);
    EXPECT_EQ(read(f, 0, 4).first, "xxaa");
    // A read that reaches past the end is cut short: 100 bytes are asked for and the 10 that exist
    // are returned. One that starts past the end gives an empty result.
    EXPECT_EQ(read(f, 100, 100).first, "0123456789");
    EXPECT_EQ(read(f, 500, 10).first, "");

    auto before = f->storedCloudItem();
    provider->setHook(Op::write, [](const std::string&) { throw CloudCore::POSIXError(ENOSPC); });
    auto [n2, error2] = write(f, "zz", 0);
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(error2->code, ENOSPC);
    // The whole record is compared, so a refused write may change neither size nor time.
    EXPECT_EQ(f->storedCloudItem(), before);
    EXPECT_EQ(read(volume->rootItem, 0, 1).second->code, EISDIR);

    makeVolume(true);
    EXPECT_EQ(write(volume->rootItem, "x", 0).second->code, EROFS);
}

// Three times as many reads as the pool has threads are started together. If a read kept its pool
// thread while waiting for other work on the same pool, they could occupy every thread and the
// waits below would not end.
TEST_F(VolumeTest, ReadersMoreThanThreadsDoNotStarveThePool) {
    std::string big(1 << 20, 'q');
    writeFile(remote("big"), big);
    auto f = mustLookup(volume->rootItem, "big");
    std::vector<Waiter<std::size_t, std::optional<FSError>>> waiters(CloudCore::ThreadPool::shared().size() * 3);
    std::vector<std::shared_ptr<TolvenmarkFS::FSMutableFileDataBuffer>> buffers;
    provider->setHook(Op::read, [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        buffers.push_back(std::make_shared<TolvenmarkFS::FSMutableFileDataBuffer>(4096));
        // The reads cycle through 16 offsets 64 KiB apart, which spans the 1 MiB file exactly; the
        // last, at 983040, still has its full 4096 bytes. With more than 16 readers several ask
        // for the same place at once.
        volume->readFromFile(f, static_cast<std::int64_t>((i % 16) * 65536), 4096, buffers.back(), waiters[i].reply());
    }
    for (auto& w : waiters) {
        auto [n, error] = w.get();
        EXPECT_EQ(n, 4096u);
        EXPECT_FALSE(error);
    }
}

TEST_F(VolumeTest, CloseUploadsOnlyWhenNoWriteAccessRemains) {
    makeVolume(false, true);
    EXPECT_FALSE(volume->isOpenCloseInhibited());
    writeFile(remote("f"), "x");
    auto f = mustLookup(volume->rootItem, "f");
    Waiter<std::optional<FSError>> keep;
    // The mode passed to close is the access that remains. Write access is still held here, so
    // further writes may follow and nothing is uploaded yet.
    volume->closeItem(f, TolvenmarkFS::FSVolumeOpenModeWrite, keep.reply());
    EXPECT_FALSE(std::get<0>(keep.get()));
    EXPECT_EQ(provider->calls(Op::flush), 0);

    provider->setHook(Op::flush, [](const std::string&) {
        throw TolvenmarkSFTP::SFTPProviderError::connectionFailed("down");
    });
    Waiter<std::optional<FSError>> last;
    // No access remains, so this close uploads. The failure reaches the caller as the provider's
    // own code and is also recorded as an upload problem, since many programs do not look at the
    // result of a close.
    volume->closeItem(f, 0, last.reply());
    auto error = std::get<0>(last.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, TolvenmarkSFTP::SFTPProviderError::connectionFailed("down").posixCode());
    EXPECT_TRUE(CloudCore::DriveStorage(stateDir.path).uploadProblem(accountID));

    makeVolume(true);
    EXPECT_TRUE(volume->isOpenCloseInhibited());
    Waiter<std::optional<TolvenmarkFS::FSOpenItemResult>, std::optional<FSError>> open;
    volume->openItem(volume->rootItem, TolvenmarkFS::FSVolumeOpenModeWrite, 1, {}, open.reply());
    EXPECT_EQ(std::get<1>(open.get())->code, EROFS);
}

// ---- Extended attributes ----

TEST_F(VolumeTest, XattrPolicies) {
    auto root = volume->rootItem;
    // The policies as the calls below use them: 0 sets in any case, 1 only creates, 2 only
    // replaces and 3 deletes. The helper returns the error code, or 0 on success.
    auto set = [&](const std::string& name, std::optional<std::string> value, TolvenmarkFS::FSSetXattrPolicy policy) {
        Waiter<std::optional<FSError>> w;
        std::optional<CloudCore::Bytes> bytes;
        if (value) bytes = CloudCore::Bytes(value->begin(), value->end());
        volume->setXattrNamed(FSFileName(name), bytes, root, policy, w.reply());
        auto error = std::get<0>(w.get());
        return error ? error->code : 0;
    };
    auto get = [&](const std::string& name) {
        Waiter<std::optional<CloudCore::Bytes>, std::optional<FSError>> w;
        volume->getXattrNamed(FSFileName(name), root, w.reply());
        return w.get();
    };
    EXPECT_EQ(set("user.a", "1", 1), 0);
    EXPECT_EQ(set("user.a", "2", 1), EEXIST);
    EXPECT_EQ(set("user.b", "2", 2), ENODATA);
    EXPECT_EQ(set("user.b", std::nullopt, 3), ENODATA);
    // Setting without a value is not a deletion: it stores an empty value, which reads back as
    // zero bytes and not as ENODATA.
    EXPECT_EQ(set("user.c", std::nullopt, 0), 0);
    EXPECT_EQ(std::get<0>(get("user.c")), CloudCore::Bytes{});
    // One byte over the limit of 1 MiB. The size is checked before the policy, so even a delete
    // request with such a value gets E2BIG; exactly 1048576 bytes pass on the next line.
    EXPECT_EQ(set("user.big", std::string(1048577, 'x'), 3), E2BIG);
    EXPECT_EQ(set("user.big", std::string(1048576, 'x'), 0), 0);
    EXPECT_EQ(set("user.a", std::nullopt, 3), 0);
    EXPECT_EQ(std::get<1>(get("user.a"))->code, ENODATA);
    Waiter<std::optional<std::vector<FSFileName>>, std::optional<FSError>> list;
    volume->listXattrsOfItem(root, list.reply());
    auto names = std::get<0>(list.get());
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    // "user.a" was deleted and "user.b" was not stored at any point. The rest come sorted by name,
    // although "user.c" was set first.
    EXPECT_EQ((*names)[0].data(), "user.big");
    EXPECT_EQ((*names)[1].data(), "user.c");
}

}  // namespace
}  // namespace TolvenmarkTests

namespace TolvenmarkTests {
namespace {

// ---- Kernel cache ----

struct ScriptedInvalidator : TolvenmarkFS::FSKernelCacheInvalidator {
    // The volume may call from its own queue while the test looks at the record, so both sides
    // take this lock.
    std::mutex mutex;
    // Each call is kept as item identifier, mode, coherency and action, in that order; the tests
    // pick the fields by position.
    std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int64_t>> calls;
    int refusals = 0;  // refuse this many calls per item
    std::map<std::uint64_t, int> refused;
    std::optional<TolvenmarkFS::FSError> setCacheState(const TolvenmarkFS::FSItem& item, std::int64_t mode,
                                                       std::int64_t coherency, std::int64_t action) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(item.itemIdentifier(), mode, coherency, action);
        // The count goes up on each call for the item, not only on refused ones. With refusals at
        // 1 the first call sees 0 and is refused, the second sees 1 and succeeds.
        if (refused[item.itemIdentifier()]++ < refusals) return TolvenmarkFS::FSError::posix(EIO);
        return std::nullopt;
    }
};

TEST_F(VolumeTest, KernelCacheWorkRunsChangedThenRemovedWithFallbackAttempts) {
    auto invalidator = std::make_shared<ScriptedInvalidator>();
    invalidator->refusals = 1;
    volume->setKernelCacheInvalidator(invalidator);
    writeFile(remote("a"), "1");
    writeFile(remote("b"), "1");
    writeFile(remote("c"), "1");
    auto a = mustLookup(volume->rootItem, "a");
    auto b = mustLookup(volume->rootItem, "b");
    auto c = mustLookup(volume->rootItem, "c");
    // The new contents are longer, so the refresh sees a changed size and does not depend on how
    // finely the modification time is stored.
    writeFile(remote("a"), "22");
    writeFile(remote("b"), "22");
    std::filesystem::remove(remote("c"));
    volume->refresh("/");
    // The refresh only queues the work for the kernel. Draining waits until it is done, so the
    // record is complete before it is checked.
    volume->drainKernelCacheQueue();
    std::lock_guard lock(invalidator->mutex);
    // Three items with one refused and one successful attempt each make 6 calls.
    ASSERT_EQ(invalidator->calls.size(), 6u);
    // Per item: a refused first attempt (1, 1), then the second (0, 0) succeeds.
    std::vector<std::pair<std::uint64_t, std::int64_t>> order;
    for (std::size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(std::get<1>(invalidator->calls[i]), 1);
        EXPECT_EQ(std::get<2>(invalidator->calls[i]), 1);
        EXPECT_EQ(std::get<1>(invalidator->calls[i + 1]), 0);
        EXPECT_EQ(std::get<2>(invalidator->calls[i + 1]), 0);
        order.emplace_back(std::get<0>(invalidator->calls[i]), std::get<3>(invalidator->calls[i]));
    }
    // The order of the two changed items is not promised, so they are compared as a set. What
    // counts is that both come before the removed one.
    std::set<std::uint64_t> changed{order[0].first, order[1].first};
    EXPECT_EQ(changed, (std::set<std::uint64_t>{a->identifier, b->identifier}));
    // Action 2 goes with changed items and action 4 with the removed one.
    EXPECT_EQ(order[0].second, 2);
    EXPECT_EQ(order[1].second, 2);
    EXPECT_EQ(order[2], std::make_pair(c->identifier, std::int64_t{4}));
}

TEST_F(VolumeTest, KernelCacheFailuresGiveUpAfterThreeAttempts) {
    auto invalidator = std::make_shared<ScriptedInvalidator>();
    // More refusals than there are attempts, so none succeeds. The third attempt uses (2, 1), and
    // after it the item is dropped instead of being retried for ever.
    invalidator->refusals = 100;
    volume->setKernelCacheInvalidator(invalidator);
    writeFile(remote("a"), "1");
    mustLookup(volume->rootItem, "a");
    std::filesystem::remove(remote("a"));
    volume->refresh("/");
    volume->drainKernelCacheQueue();
    std::lock_guard lock(invalidator->mutex);
    ASSERT_EQ(invalidator->calls.size(), 3u);
    EXPECT_EQ(std::get<1>(invalidator->calls[2]), 2);
    EXPECT_EQ(std::get<2>(invalidator->calls[2]), 1);
}

// ---- Polling ----

TEST_F(VolumeTest, PollRefreshesStaleWatchedDirectoriesThenFlushes) {
    writeFile(remote("a"), "1");
    std::filesystem::create_directory(remote("fresh"));
    mustLookup(volume->rootItem, "a");
    auto fresh = mustLookup(volume->rootItem, "fresh");
    // The name does not matter: the lookup makes the volume list "/fresh" and watch it, which the
    // assertions below rely on.
    lookup(fresh, "nothing-here");
    ASSERT_TRUE(volume->watchedAt("/"));
    ASSERT_TRUE(volume->watchedAt("/fresh"));
    auto base = CloudCore::now();
    // By this clock "/" was listed 40 s ago (stale for the poll) and "/fresh" 10 s ago (not).
    volume->setClockForTesting([base] { return base + std::chrono::seconds(40); });
    // Stamped 30 s after base, which is 10 s ago by the shifted clock, while "/" keeps its listing
    // from about base.
    metadata->replaceChildren("/fresh", {}, base + std::chrono::seconds(30));
    volume->setPollTickForTesting(std::chrono::milliseconds(2));
    provider->resetCalls();
    // The provider counts a call before it runs the hook, so the test waits for the hook's own record;
    // the record is shared with the hooks, which the polling thread may still be running when this ends.
    struct Seen {
        // -1 means that no flush has happened yet. It has to differ from 0, which would be a flush
        // without a listing before it.
        std::atomic<int> listedRoot{0}, listedFresh{0}, listsBeforeFlush{-1};
    };
    auto seen = std::make_shared<Seen>();
    provider->setHook(Op::list, [seen](const std::string& dir) { ++(dir == "/" ? seen->listedRoot : seen->listedFresh); });
    provider->setHook(Op::flushAll, [seen](const std::string&) {
        int none = -1;
        // Only the first flush changes the value, because the exchange needs to find -1. Later
        // rounds of the poll leave it alone, so the number stays that of the first round.
        seen->listsBeforeFlush.compare_exchange_strong(none, seen->listedRoot.load() + seen->listedFresh.load());
    });
    volume->startPolling();
    EXPECT_TRUE(eventually([&] { return seen->listsBeforeFlush.load() != -1; }));
    volume->stopPolling();
    EXPECT_EQ(seen->listsBeforeFlush.load(), 1) << "the stale directory was refreshed before the flush";
    EXPECT_GE(seen->listedRoot.load(), 1);
    EXPECT_EQ(seen->listedFresh.load(), 0) << "a recently listed directory is left alone";
}

TEST_F(VolumeTest, PollFlushesAtOnceOnARetryRequest) {
    // A watched directory the poll would refresh: the retry's flush must not refresh it first.
    writeFile(remote("a"), "1");
    mustLookup(volume->rootItem, "a");
    ASSERT_TRUE(volume->watchedAt("/"));
    auto base = CloudCore::now();
    volume->setClockForTesting([base] { return base + std::chrono::seconds(40); });
    // Short enough to keep the test quick. The watched directory is 40 s old by the clock, so a
    // full poll would list it and show up in the count.
    volume->setPollTickForTesting(std::chrono::milliseconds(50));
    CloudCore::DriveStorage storage(stateDir.path);
    provider->resetCalls();
    // As above: the hook's own record, shared with the hook, is what the test waits for.
    auto listsBeforeFlush = std::make_shared<std::atomic<int>>(-1);
    // The hook is stored inside the provider. A shared pointer captured there would make the
    // provider keep itself alive, so the hook holds a weak one and locks it for each use.
    std::weak_ptr<LocalFolderProvider> counter = provider;
    provider->setHook(Op::flushAll, [listsBeforeFlush, counter](const std::string&) {
        int none = -1;
        if (auto p = counter.lock()) listsBeforeFlush->compare_exchange_strong(none, p->calls(Op::list));
    });
    // Asked before the first tick: the first flush is the retry's, well before a full poll is due.
    storage.requestRetry(accountID);
    volume->startPolling();
    EXPECT_TRUE(eventually([&] { return listsBeforeFlush->load() != -1; }));
    volume->stopPolling();
    EXPECT_FALSE(storage.takeRetryRequest(accountID)) << "the marker was taken";
    EXPECT_EQ(listsBeforeFlush->load(), 0) << "the retry flushed without polling the watched directory";
}

TEST_F(VolumeTest, AReleasedVolumeEndsItsBackgroundWork) {
    volume->setPollTickForTesting(std::chrono::milliseconds(2));
    volume->startPolling();
    // A weak pointer observes the volume without keeping it alive.
    std::weak_ptr<TolvenmarkVolume> weak = volume;
    // Drops the test's reference while polling is still running, with no call to stopPolling. The
    // background work may hold the volume for the length of a step but not for good, so the wait
    // below allows it a little time to let go.
    volume.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace TolvenmarkTests
