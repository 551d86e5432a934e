/*
 * Drives DropboxProvider against the fake server and checks its answers, the requests it sends and
 * what it leaves on disk. Writes and size changes go to a local staged copy recorded in
 * pending.json; a flush uploads the copy and then drops it, and until then stat, list and read
 * prefer it to Dropbox's values. Moves and deletions must keep the cache, the staged copies and
 * the server in step, even while an upload runs. Tests queue replies with failNext, park a request
 * with holdNext until release, and clear the request log before they compare routes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "dropbox/DropboxError.h"
#include "dropbox/DropboxProvider.h"
#include "tests/dropbox/DropboxTestSupport.h"

namespace DropboxTests {
namespace {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using nlohmann::json;
using TolvenmarkDropbox::DropboxAPI;
using TolvenmarkDropbox::DropboxError;
using TolvenmarkDropbox::DropboxProvider;
using TolvenmarkTest::DropboxFakeServer;
using Kind = DropboxError::Kind;

// Gives each test a provider over a temporary directory of its own. The staged files outlive the
// provider object, so a test can reset it and call make() again to act out a restart.
class DropboxProviderTest : public FakeDropbox {
protected:
    void SetUp() override {
        // make() below dereferences api, which belongs to the base fixture, so the base is set up
        // first.
        FakeDropbox::SetUp();
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tolvenmark-dropbox-staging-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        staging = pattern;
        provider = make();
    }
    void TearDown() override {
        // The provider goes first, so that nothing is still using the directory when it is
        // deleted.
        provider.reset();
        std::filesystem::remove_all(staging);
    }

    // Providers made here share the account and the "drive" directory, which is how a later one
    // finds the copies an earlier one left. For that reason a test that acts out a restart resets
    // the old provider before it makes the new one.
    std::unique_ptr<DropboxProvider> make(bool readOnly = false, std::string root = "") {
        return std::make_unique<DropboxProvider>(accountID, "Dropbox", *api, std::filesystem::path(staging) / "drive",
                                                 readOnly, std::move(root));
    }
    std::filesystem::path manifest() const { return std::filesystem::path(staging) / "drive" / "pending.json"; }
    std::vector<std::string> pendingPaths() const {
        auto text = CloudCore::readWholeFile(manifest());
        // A missing manifest means that nothing is pending: the provider removes the file after
        // the last upload. The paths come in the manifest's order, so tests with several of them
        // compare without regard to order.
        if (!text) return {};
        std::vector<std::string> paths;
        for (auto& entry : json::parse(*text)) paths.push_back(entry["path"]);
        return paths;
    }
    // The requests to Dropbox's files and users routes (token refreshes left out).
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (auto& r : fake->requests())
            if (r.route != "oauth2/token") out.push_back(r.route);
        return out;
    }
    // The marker keeps a missing file from passing for an empty one in a comparison.
    static std::string contentOf(const std::optional<Bytes>& bytes) { return bytes ? CloudCore::stringFrom(*bytes) : "<none>"; }

    CloudCore::UUID accountID = CloudCore::UUID::random();
    std::string staging;
    std::unique_ptr<DropboxProvider> provider;
};

// ---- Paths, listing, reads ----

TEST_F(DropboxProviderTest, ListingsMapEntriesToItems) {
    fake->putFolder("/Docs");
    fake->putFile("/a.txt", CloudCore::bytesFrom("abc"), CloudCore::dates::parseISO8601("2020-01-02T03:04:05Z"));
    auto items = provider->list("");
    ASSERT_EQ(items.size(), 2u);
    // Sorting by id makes the indexes below fixed. "/Docs" comes before "/a.txt" because capitals
    // sort before small letters.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(items[1].id, "/a.txt");
    EXPECT_EQ(items[1].parentID, "/");
    EXPECT_EQ(items[1].size, 3);
    // 0100644 is a regular file that its owner may write. The same kind of file on the read-only
    // drive below has 0100444, with the write bit gone.
    EXPECT_EQ(items[1].mode, 0100644u);
    EXPECT_EQ(items[1].mtime, CloudCore::dates::parseISO8601("2020-01-02T03:04:05Z"));
    EXPECT_EQ(items[1].hash, DropboxFakeServer::contentHash(CloudCore::bytesFrom("abc")));
    EXPECT_FALSE(items[1].uid);
    EXPECT_EQ(items[0].id, "/Docs");
    EXPECT_TRUE(items[0].isDirectory);
    EXPECT_EQ(items[0].size, 0);
    EXPECT_EQ(items[0].mode, 040755u);
    // Dropbox names the top of an account with an empty path, so "/" must not be sent.
    EXPECT_EQ(fake->requests("files/list_folder").back().args["path"], "");

    // A drive rooted at a folder ("/" is the whole account, like "").
    fake->putFile("/Vault/a/b.bin", Bytes(7));
    auto rooted = make(true, "/Vault");
    // Ids are relative to the drive's root. The root is put in front for the request and taken off
    // the reply: "/a" is asked for as "/Vault/a", and "/Vault/a/b.bin" comes back as "/a/b.bin".
    items = rooted->list("/a");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "/a/b.bin");
    EXPECT_EQ(items[0].mode, 0100444u);
    EXPECT_EQ(fake->requests("files/list_folder").back().args["path"], "/Vault/a");
    // Docs, a.txt and Vault make three; what lies inside Vault is not counted, since a listing
    // covers one level.
    EXPECT_EQ(make(false, "/")->list("/").size(), 3u);

    // Sizes and times Dropbox leaves out.
    DropboxFakeServer::Fault page;
    // A fault with status 200 is no failure but a way to serve a handwritten page, here with
    // fields that a real entry would have.
    page.status = 200;
    page.body = R"({"entries": [{"name": "n"}, {"name": "s", "server_modified": "2021-01-01T00:00:00Z"}],
                    "cursor": "c", "has_more": false})";
    fake->failNext("files/list_folder", page);
    auto before = CloudCore::now();
    items = provider->list("/");
    EXPECT_EQ(items[0].size, 0);
    // An entry without a time gets the current one, so only a lower bound can be checked.
    EXPECT_GE(items[0].mtime, before);
    EXPECT_EQ(items[1].mtime, CloudCore::dates::parseISO8601("2021-01-01T00:00:00Z"));
}

TEST_F(DropboxProviderTest, EntriesThatCantBeItemsOfTheFolderAreNotServed) {
    fake->putFile("/Vault/keep.txt", CloudCore::bytesFrom("k"));
    auto rooted = make(false, "/Vault");
    json entries = json::array();
    auto entry = [&](const std::string& name, std::optional<std::string> path) {
        json e = {{".tag", "file"}, {"name", name}, {"size", 1}};
        // Without a path the provider has only the name to go by, and the entry counts as part of
        // the listed folder if that name is usable.
        if (path) e["path_display"] = *path;
        entries.push_back(e);
    };
    entry("keep.txt", "/Vault/keep.txt");
    entry("Other Case.txt", "/vault/OTHER CASE.TXT");  // Dropbox's casing may differ: still this folder
    entry("no-path.txt", std::nullopt);
    entry("sub/secret.txt", "/Vault/sub/secret.txt");
    entry("", "/Vault");
    entry(".", "/Vault/.");
    entry("..", "/Vault/..");
    // The length of 8 keeps the NUL and the four letters after it. Built from the literal alone,
    // the string would end at "nul" and be an acceptable name.
    entry(std::string("nul\0byte", 8), std::nullopt);
    // The names of this entry and the next are fine; it is their path that puts them in another
    // folder.
    entry("elsewhere.txt", "/Private/elsewhere.txt");
    entry("deeper.txt", "/Vault/x/deeper.txt");
    DropboxFakeServer::Fault page;
    page.status = 200;
    page.body = json{{"entries", entries}, {"cursor", "c"}, {"has_more", false}}.dump();
    fake->failNext("files/list_folder", page);

    // The log must reach stderr for the capture to see it. It is switched off again below because
    // the setting is global and would carry over to later tests.
    CloudCore::Log::setAlsoStderr(true);
    ::testing::internal::CaptureStderr();
    auto items = rooted->list("/");
    std::string log = ::testing::internal::GetCapturedStderr();
    CloudCore::Log::setAlsoStderr(false);

    std::vector<std::string> ids;
    for (const auto& item : items) {
        ids.push_back(item.id);
        EXPECT_EQ(item.parentID, "/");
    }
    // The listing keeps the order of the reply. The second id takes its letter case from the name,
    // not from the path, which was in capitals.
    EXPECT_EQ(ids, (std::vector<std::string>{"/keep.txt", "/Other Case.txt", "/no-path.txt"}));
    // Leaving an entry out of the result is not enough: in the cache, it could still be found by
    // its path later on.
    for (const char* id : {"/", "/sub/secret.txt", "/.", "/..", "/elsewhere.txt", "/deeper.txt"})
        EXPECT_FALSE(rooted->cachedItem(id)) << id;
    // One line for each entry left out, none for the others.
    for (const char* name : {"\"sub/secret.txt\"", "\"\"", "\".\"", "\"..\"", "\"nul\\u0000byte\"", "\"elsewhere.txt\"",
                             "\"deeper.txt\""})
        EXPECT_NE(log.find(std::string("Not serving ") + name), std::string::npos) << name << "\n" << log;
    EXPECT_EQ(log.find("keep.txt"), std::string::npos) << log;
}

TEST_F(DropboxProviderTest, StatAndReads) {
    fake->clearRequests();
    // The root is answered locally: it has no parent, and neither way of writing it leads to a
    // request.
    EXPECT_EQ(provider->stat("").name, "/");
    EXPECT_FALSE(provider->stat("/").parentID);
    EXPECT_TRUE(provider->stat("/").isDirectory);
    EXPECT_TRUE(routes().empty());
    EXPECT_EQ(dropboxErrorOf([&] { provider->stat("/missing"); })->posixCode(), ENOENT);
    // Dropbox finds "/Report" as "/REPORT" too; the drive knows it only by its own name.
    fake->putFile("/Report", CloudCore::bytesFrom("r"));
    EXPECT_EQ(*dropboxErrorOf([&] { provider->stat("/REPORT"); }), DropboxError::notFound());
    EXPECT_EQ(provider->stat("/Report").size, 1);

    Bytes content = pattern(40);
    fake->putFile("/r.bin", content);
    EXPECT_EQ(provider->read("/r.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 20));
    // The provider's range leaves its end out, while the HTTP header includes it: {10, 20} is ten
    // bytes and becomes 10-19.
    EXPECT_EQ(fake->requests("files/download").back().range, "bytes=10-19");

    // A staged copy answers reads, clamped to its size, without asking Dropbox.
    provider->setAttributes("/r.bin", 15, std::nullopt, std::nullopt);
    fake->clearRequests();
    // The copy was cut to 15 bytes, so {10, 20} yields bytes 10 to 14. A range that starts past
    // the end gives an empty result and no error.
    EXPECT_EQ(provider->read("/r.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 15));
    EXPECT_TRUE(provider->read("/r.bin", {20, 30}).empty());
    EXPECT_TRUE(routes().empty());
}

TEST_F(DropboxProviderTest, DirtyFilesShowTheirStagedSize) {
    fake->putFile("/d.txt", CloudCore::bytesFrom("remote"));
    // Listing puts the item in the cache, which the stat without a request below relies on.
    provider->list("/");
    provider->write("/d.txt", CloudCore::bytesFrom("local and longer"), 0);
    // Known and dirty: no request.
    fake->clearRequests();
    auto item = provider->stat("/d.txt");
    EXPECT_EQ(item.size, 16);
    // Dropbox's hash describes the content stored there, which the staged copy no longer matches,
    // so none is given.
    EXPECT_FALSE(item.hash);
    EXPECT_TRUE(routes().empty());
    auto items = provider->list("/");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size, 16);
    EXPECT_EQ(provider->cachedItem("/d.txt")->size, 16);

    // Dirty but not listed by Dropbox: shown when its item is known, not otherwise.
    provider->createFile("/", "new.txt", std::nullopt);
    provider->write("/new.txt", CloudCore::bytesFrom("12345"), 0);
    // This file was never created through the drive or listed, so it has a staged copy but no
    // known item to show.
    provider->write("/unknown.txt", CloudCore::bytesFrom("1"), 0);
    // The page is empty on purpose: what the listing shows next can come only from the staged
    // copies and the cached items.
    fake->failNext("files/list_folder", [&] {
        DropboxFakeServer::Fault page;
        page.status = 200;
        page.body = R"({"entries": [], "cursor": "c", "has_more": false})";
        return page;
    }());
    items = provider->list("/");
    std::map<std::string, std::int64_t> sizes;
    for (auto& shown : items) sizes[shown.id] = shown.size;
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"/d.txt", 16}, {"/new.txt", 5}}));

    // After the upload: Dropbox's values again, the copy and the manifest gone.
    EXPECT_THAT(pendingPaths(), ::testing::UnorderedElementsAre("/d.txt", "/new.txt", "/unknown.txt"));
    provider->flushAll();
    item = provider->list("/")[0];
    EXPECT_EQ(item.hash, DropboxFakeServer::contentHash(CloudCore::bytesFrom("local and longer")));
    EXPECT_FALSE(provider->stagedEntry("/d.txt"));
    EXPECT_FALSE(std::filesystem::exists(manifest()));
    // Left out of the listing does not mean forgotten: the file was in the manifest, so flushAll
    // uploaded it with the others.
    EXPECT_EQ(contentOf(fake->fileContent("/unknown.txt")), "1");
}

// ---- Staging and uploads ----

TEST_F(DropboxProviderTest, FirstStageFetchesTheCurrentContentInEightMiBRanges) {
    Bytes content = pattern(20 << 20);
    fake->putFile("/big.bin", Bytes(5));
    provider->list("/");  // the cached item says 5 bytes
    fake->putFile("/big.bin", content);  // the file grew elsewhere
    fake->clearRequests();
    provider->write("/big.bin", CloudCore::bytesFrom("0123456789"), 0);
    // The metadata request comes first because the size has to be the current one. With the cached
    // size of 5, the copy would hold 5 bytes, and uploading it would cut off the rest of the 20
    // MiB.
    EXPECT_EQ(routes(), (std::vector<std::string>{"files/get_metadata", "files/download", "files/download", "files/download"}));
    std::vector<std::string> ranges;
    for (auto& r : fake->requests("files/download")) ranges.push_back(r.range);
    // 20 MiB is two ranges of 8 MiB and one of 4 MiB, which ends at the last byte, 20971519.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971519"}));
    EXPECT_EQ(provider->stagedEntry("/big.bin")->size, 20 << 20);
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"/big.bin"});
    provider->flush("/big.bin");
    // The temporary lives until the end of the whole statement, so its iterator stays valid during
    // the copy.
    std::copy_n(CloudCore::bytesFrom("0123456789").begin(), 10, content.begin());
    EXPECT_EQ(fake->fileContent("/big.bin"), content);
}

TEST_F(DropboxProviderTest, AShortDownloadFailsTheFirstStage) {
    fake->putFile("/s.bin", Bytes(100, 7));
    DropboxFakeServer::Fault shortReply;
    // The first reply carries 40 of the 100 bytes and the one queued behind it carries none, so
    // the copy can't be completed. That has to be an error: a partial copy, once uploaded, would
    // replace the whole file.
    shortReply.status = 206;
    shortReply.contentType = "application/octet-stream";
    shortReply.body = std::string(40, '\7');
    fake->failNext("files/download", shortReply);
    DropboxFakeServer::Fault empty = shortReply;
    empty.body.clear();
    fake->failNext("files/download", empty);
    try {
        provider->write("/s.bin", Bytes(1, 1), 99);
        FAIL() << "the stage succeeded";
    } catch (const CloudCore::POSIXError& error) {
        EXPECT_EQ(error.code(), EIO);
    }
    // No half-made copy may stay behind, or a later flush would upload it.
    EXPECT_FALSE(provider->stagedEntry("/s.bin"));
    EXPECT_EQ(fake->fileContent("/s.bin"), Bytes(100, 7));
}

TEST_F(DropboxProviderTest, NewAndTruncatedFiles) {
    // Dropbox does not have it: one look, an empty copy, and the upload overwrites.
    provider->write("/fresh.txt", CloudCore::bytesFrom("hi"), 0);
    EXPECT_EQ(routes(), std::vector<std::string>{"files/get_metadata"});
    provider->flush("/fresh.txt");
    // A flush replaces what is at the path, unlike createFile, which sends "add" so that an
    // existing file is refused.
    EXPECT_EQ(fake->requests("files/upload").back().args["mode"], "overwrite");
    EXPECT_EQ(contentOf(fake->fileContent("/fresh.txt")), "hi");

    // Cut to 0 without a copy: no request at all.
    fake->putFile("/t.txt", CloudCore::bytesFrom("content"));
    fake->clearRequests();
    // A size of 0 keeps nothing of the old content, so the copy starts empty and no download is
    // needed.
    provider->setAttributes("/t.txt", 0, std::nullopt, std::nullopt);
    EXPECT_EQ(routes(), std::vector<std::string>{"files/get_metadata"});  // the answer's stat only
    provider->flush("/t.txt");
    EXPECT_EQ(contentOf(fake->fileContent("/t.txt")), "");

    // An empty write stages nothing.
    fake->clearRequests();
    provider->write("/t.txt", {}, 0);
    EXPECT_TRUE(routes().empty());
    EXPECT_FALSE(provider->stagedEntry("/t.txt"));
}

TEST_F(DropboxProviderTest, SingleUploadsUpToTheLimitAndSessionsAbove) {
    // One byte separates the two ways to upload: a file of exactly the limit goes in a single
    // request, and one byte more opens a session.
    for (std::int64_t size : {DropboxAPI::simpleUploadLimit, DropboxAPI::simpleUploadLimit + 1}) {
        std::string path = "/size-" + std::to_string(size);
        provider->createFile("/", path.substr(1), std::nullopt);
        // Setting the size fills the file with zeros, and "end" then takes the last three bytes.
        // The checks on the first and last bytes below thus show that both the fill and the tail
        // arrived.
        provider->setAttributes(path, size - 3, std::nullopt, std::nullopt);
        provider->write(path, CloudCore::bytesFrom("end"), size - 3);
        fake->clearRequests();
        provider->flush(path);
        if (size == DropboxAPI::simpleUploadLimit) {
            EXPECT_EQ(routes(), std::vector<std::string>{"files/upload"});
        } else {
            EXPECT_EQ(fake->count("files/upload"), 0);
            // 17 appended pieces and a finish that carries the size less 18 chunks leave one chunk
            // for the request that starts the session.
            EXPECT_EQ(fake->count("files/upload_session/append_v2"), 17);
            EXPECT_EQ(fake->requests("files/upload_session/finish").back().bodySize, std::size_t(size - 18 * DropboxAPI::uploadChunk));
        }
        auto stored = fake->fileContent(path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(static_cast<std::int64_t>(stored->size()), size);
        EXPECT_EQ(CloudCore::stringFrom(Bytes(stored->end() - 3, stored->end())), "end");
        EXPECT_EQ((*stored)[0], 0);
        provider->remove(path);
    }
}

TEST_F(DropboxProviderTest, AWriteBetweenSessionPiecesNeverCommitsAMixOfVersions) {
    const std::int64_t size = DropboxAPI::simpleUploadLimit + 1;
    provider->createFile("/", "big.bin", std::nullopt);
    // One byte over the limit makes the flush use a session, where the content goes out in pieces
    // and a write can come between them.
    provider->setAttributes("/big.bin", size, std::nullopt, std::nullopt);
    const Bytes old(static_cast<std::size_t>(size), 0);
    // The write lands while the first appended piece is on its way: it changes bytes already sent
    // and bytes not read yet.
    const std::int64_t at = 2 * DropboxAPI::uploadChunk - 2;
    Bytes fresh = old;
    // The position is two bytes before the end of the second chunk, so "NE" falls into that chunk
    // and "WS" into the third.
    std::copy_n("NEWS", 4, fresh.begin() + at);

    fake->holdNext("files/upload_session/append_v2");
    auto flushing = std::async(std::launch::async, [&] { provider->flush("/big.bin"); });
    ASSERT_TRUE(fake->waitHeld());
    // The write has to finish while the upload is held. If a flush locked the file until it was
    // done, the test would hang here, because the release comes after this line.
    provider->write("/big.bin", CloudCore::bytesFrom("NEWS"), at);
    fake->release();
    EXPECT_NO_THROW(flushing.get());
    auto stored = fake->fileContent("/big.bin");
    ASSERT_TRUE(stored);
    // Which version the first flush stores is left open; either is a state the file really had.
    // "NE" missing with "WS" present would be content that never existed.
    EXPECT_TRUE(*stored == old || *stored == fresh)
        << "a mix: " << CloudCore::stringFrom(Bytes(stored->begin() + at, stored->begin() + at + 4));

    // Whichever version went up first, the write must not be lost: if the old one did, the file is
    // still dirty and this flush sends the new one.
    provider->flush("/big.bin");
    EXPECT_TRUE(fake->fileContent("/big.bin") == fresh);
    EXPECT_FALSE(provider->stagedEntry("/big.bin"));
}

TEST_F(DropboxProviderTest, ModificationTimesGoWithTheUpload) {
    fake->putFile("/m.txt", CloudCore::bytesFrom("x"), CloudCore::dates::parseISO8601("2020-01-01T00:00:00Z"));
    auto when = *CloudCore::dates::parseISO8601("2024-05-06T07:08:09Z") + std::chrono::milliseconds(750);

    // Nothing staged: the time is dropped and the answer is Dropbox's item.
    fake->clearRequests();
    auto answer = provider->setAttributes("/m.txt", std::nullopt, std::nullopt, when);
    EXPECT_EQ(routes(), std::vector<std::string>{"files/get_metadata"});
    EXPECT_EQ(answer.mtime, CloudCore::dates::parseISO8601("2020-01-01T00:00:00Z"));
    EXPECT_FALSE(provider->stagedEntry("/m.txt"));

    provider->write("/m.txt", CloudCore::bytesFrom("y"), 1);
    fake->clearRequests();
    answer = provider->setAttributes("/m.txt", std::nullopt, std::nullopt, when);
    EXPECT_TRUE(routes().empty());
    EXPECT_EQ(answer.mtime, when);
    // "x" was fetched from Dropbox and "y" written at offset 1, which makes two bytes.
    EXPECT_EQ(answer.size, 2);
    EXPECT_FALSE(answer.hash);
    // A size alone answers with the current time; the upload keeps the stored one.
    auto before = CloudCore::now();
    answer = provider->setAttributes("/m.txt", 2, std::nullopt, std::nullopt);
    EXPECT_GE(answer.mtime, before);
    provider->flush("/m.txt");
    // The fraction is cut off, not rounded: 9.75 seconds become 09 and not 10. The staged answer
    // above still had the milliseconds; the cached item after the upload has whole seconds.
    EXPECT_EQ(fake->requests("files/upload").back().args["client_modified"], "2024-05-06T07:08:09Z");
    EXPECT_EQ(provider->cachedItem("/m.txt")->mtime, CloudCore::dates::truncatedToSeconds(when));
    EXPECT_EQ(provider->cachedItem("/m.txt")->hash, DropboxFakeServer::contentHash(CloudCore::bytesFrom("xy")));
}

TEST_F(DropboxProviderTest, PendingCopiesSurviveARestartAndAReadOnlyDriveNeverUploadsThem) {
    provider->write("/p1", CloudCore::bytesFrom("one"), 0);
    provider->write("/p2", CloudCore::bytesFrom("two"), 0);
    // Dropped without a flush, as at the end of a process: the next provider has only the files on
    // disk to go by.
    provider.reset();

    // Read-only now: the copies stay, and nothing is sent.
    auto readOnly = make(true);
    // A pending copy can still be read on a read-only drive, and the range is clamped to its three
    // bytes.
    EXPECT_EQ(readOnly->read("/p1", {0, 10}), CloudCore::bytesFrom("one"));
    fake->clearRequests();
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->flushAll(); }), DropboxError::readOnly());
    // Even an empty write, which stages nothing on a writable drive, is refused: the read-only
    // check comes before the shortcut.
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->write("/p1", {}, 0); }), DropboxError::readOnly());
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->setAttributes("/p1", 0, std::nullopt, std::nullopt); }), DropboxError::readOnly());
    EXPECT_TRUE(routes().empty());
    readOnly.reset();

    provider = make();
    EXPECT_EQ(provider->stagedEntry("/p2")->version, 1);
    provider->flushAll();
    EXPECT_EQ(contentOf(fake->fileContent("/p1")), "one");
    EXPECT_EQ(contentOf(fake->fileContent("/p2")), "two");
    // No time was set for these files, so the field is left out and not sent empty.
    EXPECT_FALSE(fake->requests("files/upload").back().args.contains("client_modified"));
    EXPECT_FALSE(std::filesystem::exists(manifest()));
    fake->clearRequests();
    provider->flushAll();
    EXPECT_TRUE(routes().empty());
}

TEST_F(DropboxProviderTest, AFailedUploadStaysDirty) {
    provider->write("/f.txt", CloudCore::bytesFrom("data"), 0);
    // This summary has to become its own kind of error and not a plain 409. The fault is used up
    // by the first flush, so the second one goes through, and it can do so only because the copy
    // and its manifest entry were kept.
    fake->failNext("files/upload", DropboxFakeServer::errorSummary(409, "path/insufficient_space/.."));
    EXPECT_EQ(*dropboxErrorOf([&] { provider->flush("/f.txt"); }), DropboxError::insufficientSpace());
    EXPECT_TRUE(provider->stagedEntry("/f.txt")->dirty());
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"/f.txt"});
    provider->flush("/f.txt");
    EXPECT_EQ(contentOf(fake->fileContent("/f.txt")), "data");
}

// ---- Namespace ----

TEST_F(DropboxProviderTest, CreatingFilesAndFolders) {
    auto made = provider->createFile("/", "new.txt", 0600);
    EXPECT_EQ(made.id, "/new.txt");
    EXPECT_EQ(made.size, 0);
    EXPECT_EQ(contentOf(fake->fileContent("/new.txt")), "");
    // "add" without autorename makes Dropbox refuse a taken name instead of storing the file under
    // another one. The whole object is compared, so an additional argument would fail the test
    // too.
    EXPECT_EQ(fake->requests("files/upload").back().args,
              (json{{"path", "/new.txt"}, {"mode", "add"}, {"autorename", false}, {"mute", true}}));
    // The empty file goes to Dropbox at once and leaves nothing to flush.
    EXPECT_FALSE(provider->stagedEntry("/new.txt"));

    // A name taken in another letter case, even by an empty file that an "add" would not refuse.
    fake->putFile("/Empty.txt", {});
    fake->putFile("/Full.txt", CloudCore::bytesFrom("keep"));
    fake->clearRequests();
    EXPECT_EQ(*dropboxErrorOf([&] { provider->createFile("", "empty.TXT", std::nullopt); }), DropboxError::conflict());
    EXPECT_EQ(*dropboxErrorOf([&] { provider->createFile("/", "Full.txt", std::nullopt); }), DropboxError::conflict());
    // The conflict is found by looking first, before any upload is sent.
    EXPECT_EQ(fake->count("files/upload"), 0);
    EXPECT_EQ(fake->displayPath("/empty.txt"), "/Empty.txt");
    EXPECT_EQ(contentOf(fake->fileContent("/full.txt")), "keep");

    auto folder = provider->makeDirectory("/", "Sub", 0700);
    EXPECT_TRUE(folder.isDirectory);
    EXPECT_EQ(folder.id, "/Sub");
    EXPECT_TRUE(fake->isFolder("/sub"));
    EXPECT_EQ(*dropboxErrorOf([&] { provider->mkdir("/", "sub"); }), DropboxError::conflict());
    EXPECT_EQ(provider->mkdir("/Sub", "deeper").id, "/Sub/deeper");
}

TEST_F(DropboxProviderTest, RenamesAndMoves) {
    fake->putFile("/a", CloudCore::bytesFrom("a"));
    fake->clearRequests();
    EXPECT_EQ(provider->rename("/a", "a").id, "/a");
    // Renaming a file to its own name sends no move; the one request fetches the item for the
    // answer.
    EXPECT_EQ(routes(), std::vector<std::string>{"files/get_metadata"});

    // A change of letter case only.
    fake->putFile("/Report", CloudCore::bytesFrom("r"));
    // Dropbox ignores letter case in paths, so a lookup of the new name finds the file itself.
    // That must not be taken for a conflict.
    EXPECT_EQ(provider->rename("/Report", "report").name, "report");
    EXPECT_EQ(fake->displayPath("/report"), "/report");
    // One that Dropbox refuses deletes nothing.
    fake->failNext("files/move_v2", DropboxFakeServer::errorSummary(409, "to/conflict/file/.."));
    // Replacing is allowed here, and the target that seems to be in the way is the source itself.
    // Deleting it to make room would destroy the only copy.
    EXPECT_EQ(*dropboxErrorOf([&] { provider->move("/report", "/", "REPORT", true); }), DropboxError::conflict());
    EXPECT_EQ(fake->count("files/delete_v2"), 0);

    // Into a folder over an existing file.
    fake->putFile("/b/a", CloudCore::bytesFrom("old"));
    EXPECT_EQ(*dropboxErrorOf([&] { provider->move("/a", "/b", "a", false); }), DropboxError::conflict());
    // The last argument allows replacing: the same move was refused with false just before.
    auto moved = provider->move("/a", "/b", "a", true);
    EXPECT_EQ(moved.id, "/b/a");
    EXPECT_EQ(moved.parentID, "/b");
    EXPECT_EQ(contentOf(fake->fileContent("/b/a")), "a");
    EXPECT_FALSE(fake->exists("/a"));
    EXPECT_EQ(fake->children("/b"), std::vector<std::string>{"a"});

    // A dirty file is uploaded before it moves.
    provider->write("/b/a", CloudCore::bytesFrom("A"), 0);
    // For a single file the upload goes to the old path first, so that Dropbox moves the new
    // content. Copies below a moved folder are carried along instead, as a later test shows.
    provider->move("/b/a", "/", "c", false);
    EXPECT_EQ(contentOf(fake->fileContent("/c")), "A");
    EXPECT_FALSE(provider->stagedEntry("/c"));

    // The root is never moved or deleted, and a read-only drive refuses first.
    fake->clearRequests();
    EXPECT_EQ(*dropboxErrorOf([&] { provider->move("/", "/x", "y", false); }),
              DropboxError::forbidden("Can't move the drive itself"));
    EXPECT_EQ(*dropboxErrorOf([&] { provider->remove(""); }), DropboxError::forbidden("Can't delete the drive itself"));
    auto readOnly = make(true);
    // On a writable drive this gives the forbidden error above, so the result here shows which
    // check comes first.
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->remove("/"); }), DropboxError::readOnly());
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->move("/c", "/", "d", false); }), DropboxError::readOnly());
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->createFile("/", "d", std::nullopt); }), DropboxError::readOnly());
    EXPECT_EQ(*dropboxErrorOf([&] { readOnly->mkdir("/", "d"); }), DropboxError::readOnly());
    EXPECT_TRUE(routes().empty());
}

TEST_F(DropboxProviderTest, AReplacingMoveLosesNothing) {
    fake->putFile("/src", CloudCore::bytesFrom("new"));
    fake->putFile("/dst", CloudCore::bytesFrom("old"));
    fake->putFile("/full/x", CloudCore::bytesFrom("x"));
    fake->putFolder("/empty");
    fake->putFolder("/dir");

    // Never over a folder that holds anything, nor across kinds.
    auto posixCode = [&](auto call) {
        try {
            call();
        } catch (const CloudCore::POSIXError& error) {
            return error.code();
        }
        return 0;
    };
    // The codes match those of POSIX rename: a folder onto a folder with content is ENOTEMPTY, a
    // file onto a folder is EISDIR, and a folder onto a file is ENOTDIR.
    EXPECT_EQ(posixCode([&] { provider->move("/dir", "/", "full", true); }), ENOTEMPTY);
    EXPECT_EQ(posixCode([&] { provider->move("/src", "/", "empty", true); }), EISDIR);
    EXPECT_EQ(posixCode([&] { provider->move("/dir", "/", "dst", true); }), ENOTDIR);
    EXPECT_EQ(contentOf(fake->fileContent("/full/x")), "x");
    EXPECT_TRUE(fake->isFolder("/empty"));

    // The move fails after the old target stepped aside: it comes back.
    fake->failNext("files/move_v2", DropboxFakeServer::passThrough(), 2);
    // Replies are used in the order they were queued. The moves let through before this one set
    // the old target aside; the refusal then hits the move of the source, and the one that brings
    // the target back runs normally.
    fake->failNext("files/move_v2", DropboxFakeServer::errorSummary(409, "from_lookup/malformed_path/.."));
    EXPECT_EQ(dropboxErrorOf([&] { provider->move("/src", "/", "dst", true); })->status(), 409);
    EXPECT_EQ(contentOf(fake->fileContent("/dst")), "old");
    EXPECT_EQ(contentOf(fake->fileContent("/src")), "new");
    // The complete listing also shows that no temporary name is left over from the attempt.
    EXPECT_EQ(fake->children("/"), (std::vector<std::string>{"dir", "dst", "empty", "full", "src"}));

    // It succeeds: the old target is gone, nothing is left aside.
    provider->move("/src", "/", "dst", true);
    EXPECT_EQ(contentOf(fake->fileContent("/dst")), "new");
    // A folder may take the place of an empty one; only content makes the move fail, as with
    // "/full" above.
    provider->move("/dir", "/", "empty", true);
    EXPECT_EQ(fake->children("/"), (std::vector<std::string>{"dst", "empty", "full"}));
}

TEST_F(DropboxProviderTest, MovesCarryCachedAndStagedEntries) {
    fake->putFile("/a/x", CloudCore::bytesFrom("x"));
    // "/ab" starts with the same text as "/a" but is not below it. If the slash were ignored when
    // paths are matched, moving "/a" to "/b" would turn "/ab/x" into "/bb/x".
    fake->putFile("/ab/x", CloudCore::bytesFrom("y"));
    provider->list("/a");
    provider->list("/ab");
    provider->write("/a/x", CloudCore::bytesFrom("X"), 0);
    provider->write("/ab/x", CloudCore::bytesFrom("Y"), 0);
    provider->move("/a", "/", "b", false);
    EXPECT_FALSE(provider->cachedItem("/a/x"));
    auto moved = provider->cachedItem("/b/x");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentID, "/b");
    EXPECT_FALSE(moved->uid);
    EXPECT_TRUE(provider->stagedEntry("/b/x"));
    EXPECT_TRUE(provider->stagedEntry("/ab/x"));
    // The manifest has to follow the move as well, or a restart would bring the copy back under
    // its old path.
    EXPECT_THAT(pendingPaths(), ::testing::UnorderedElementsAre("/b/x", "/ab/x"));
    provider->flushAll();
    EXPECT_EQ(contentOf(fake->fileContent("/b/x")), "X");
    // An upload sent to the path from before the move would show up here as "/a".
    EXPECT_FALSE(fake->exists("/a"));

    provider->remove("/b");
    // Removing a folder also clears the cached items below it, which would otherwise outlive their
    // files.
    EXPECT_FALSE(provider->cachedItem("/b/x"));
    EXPECT_FALSE(fake->exists("/b"));
}

TEST_F(DropboxProviderTest, AFolderMovedDuringAnUploadBelowItTakesTheNewContent) {
    fake->putFile("/dir/f", CloudCore::bytesFrom("old"));
    provider->write("/dir/f", CloudCore::bytesFrom("new"), 0);
    fake->holdNext("files/upload");
    auto flushing = std::async(std::launch::async, [&] { provider->flush("/dir/f"); });
    ASSERT_TRUE(fake->waitHeld());
    auto moving = std::async(std::launch::async, [&] { provider->move("/dir", "/", "moved", false); });
    // The move has to wait for the upload below it. If it went first, the upload, still addressed
    // to "/dir/f", would land outside "/moved" and leave the old content there.
    EXPECT_EQ(fake->count("files/move_v2"), 0);
    fake->release();
    // get() passes on an exception from its thread, so both the flush and the move have to
    // succeed.
    flushing.get();
    moving.get();
    EXPECT_EQ(contentOf(fake->fileContent("/moved/f")), "new");
    EXPECT_FALSE(fake->exists("/dir"));
    EXPECT_FALSE(provider->stagedEntry("/moved/f"));
}

TEST_F(DropboxProviderTest, AFileDeletedDuringItsUploadStaysDeleted) {
    provider->write("/gone", CloudCore::bytesFrom("data"), 0);
    fake->holdNext("files/upload");
    auto flushing = std::async(std::launch::async, [&] { provider->flush("/gone"); });
    ASSERT_TRUE(fake->waitHeld());
    // The deletion has to take effect after the held upload. In the other order, the upload would
    // arrive last and bring the file back.
    auto removing = std::async(std::launch::async, [&] { provider->remove("/gone"); });
    fake->release();
    flushing.get();
    removing.get();
    EXPECT_FALSE(fake->exists("/gone"));
    // The staged copy has to go as well, or the next flush would create the file again.
    EXPECT_FALSE(provider->stagedEntry("/gone"));
}

TEST_F(DropboxProviderTest, Space) {
    // The first number is the space used and the second the allowance. Without an allowance, or
    // with one of 0, there is no size to report, so space() returns nothing.
    fake->setSpace(10, std::nullopt);
    EXPECT_FALSE(provider->space());
    fake->setSpace(10, 0);
    EXPECT_FALSE(provider->space());
    fake->setSpace(30, 20);
    // 30 used of 20 would leave -10, so the remainder stops at 0.
    EXPECT_EQ(provider->space(), (CloudCore::CloudSpace{20, 0, 0}));
    fake->setSpace(5, 20);
    // 20 less the 5 in use leaves 15, given in both of the other fields.
    EXPECT_EQ(provider->space(), (CloudCore::CloudSpace{20, 15, 15}));
}

}  // namespace
}  // namespace DropboxTests
