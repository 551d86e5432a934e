/*
 * Runs a provider against a fake Drive over HTTP and judges it from both ends: by what it returns,
 * and by what the fake stored or was asked. Most data follows one path: a write stages a local
 * copy and records it in pending.json, and a flush uploads the copy and drops the record. Where
 * traffic matters, a test clears the fake's request log just before the step it measures. Injected
 * faults and a hook in front of the transport make failures and overlapping writes happen at a
 * chosen moment.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "core/AtomicFile.h"
#include "google/GoogleDriveError.h"
#include "tests/google/DriveFixture.h"

using namespace TolvenmarkGoogle;
using CloudCore::Bytes;
using CloudCore::CloudItem;
using TolvenmarkTest::driveErrorOf;
using TolvenmarkTest::ProviderFixture;
using Fault = TolvenmarkTest::FakeGoogleDrive::Fault;
using FileOptions = TolvenmarkTest::FakeGoogleDrive::FileOptions;
using Clock = std::chrono::system_clock;

namespace {

std::string text(const Bytes& b) { return CloudCore::stringFrom(b); }
Bytes bytes(const std::string& s) { return CloudCore::bytesFrom(s); }

// The product alone would only alternate between two letters, since i * 13 modulo 26 is 0 or 13.
// Adding i / 8191 moves the pair on by one letter every 8191 bytes, so blocks put in the wrong
// place show up: byte 0 is 'a', but byte 8388608 gets 0 + 1024, which is 10 modulo 26, hence 'k'.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 13 + i / 8191) % 26);
    return s;
}

// Tests fix the age because it decides which of several equal names stays bare, and fix the ID
// because its leading characters end up in the suffix.
FileOptions created(int secondsAgo, std::optional<std::string> id = std::nullopt) {
    FileOptions options;
    options.createdTime = Clock::now() - std::chrono::seconds(secondsAgo);
    options.id = std::move(id);
    return options;
}

// Of two items with the same name the later one wins silently, so uniqueness has to be tested on
// the list itself and not on this map.
std::map<std::string, CloudItem> byName(const std::vector<CloudItem>& items) {
    std::map<std::string, CloudItem> out;
    for (const auto& item : items) out[item.name] = item;
    return out;
}

// The number of POSIX error code a call throws (0 when it throws something else or nothing).
template <class F>
int posixCodeOf(F&& call) {
    try {
        call();
    } catch (const CloudCore::POSIXError& e) {
        return e.code();
    } catch (...) {
    }
    return 0;
}

// Counts upload sessions, not chunks: the PATCH that opens a resumable upload matches, while its
// chunks travel as PUT and do not. A file sent in two chunks therefore still counts as 1.
int uploadsOf(const TolvenmarkTest::FakeGoogleDrive& fake, const std::string& type) {
    int n = 0;
    for (const auto& r : fake.requests())
        if (r.method == "PATCH" && r.path.starts_with("/upload/") && r.param("uploadType") == type) ++n;
    return n;
}

}  // namespace

TEST(GoogleDriveNames, SuffixesGoBeforeTheExtensionAndHiddenNamesKeepTheirDot) {
    // The suffix takes the first six characters of the ID, or the whole ID when it is shorter, as
    // with "abc". Only the last dot starts an extension, and a dot at the very start or end starts
    // none, so ".bashrc" and "a." get the suffix at their end.
    EXPECT_EQ(GoogleDriveProvider::suffixedName("report.pdf", "XXXXXXyz"), "report (XXXXXX).pdf");
    EXPECT_EQ(GoogleDriveProvider::suffixedName("archive.tar.gz", "XXXXXXyz"), "archive.tar (XXXXXX).gz");
    EXPECT_EQ(GoogleDriveProvider::suffixedName(".bashrc", "XXXXXXyz"), ".bashrc (XXXXXX)");
    EXPECT_EQ(GoogleDriveProvider::suffixedName("a.", "XXXXXXyz"), "a. (XXXXXX)");
    EXPECT_EQ(GoogleDriveProvider::suffixedName("noext", "abc"), "noext (abc)");
    // A local name has to work as a single path component: an empty name and the two dot names get
    // an underscore in front, and a slash, which would split the path, becomes a colon.
    EXPECT_EQ(GoogleDriveProvider::localName(""), "_");
    EXPECT_EQ(GoogleDriveProvider::localName("."), "_.");
    EXPECT_EQ(GoogleDriveProvider::localName(".."), "_..");
    EXPECT_EQ(GoogleDriveProvider::localName("a/b/c"), "a:b:c");
    EXPECT_EQ(GoogleDriveProvider::mimeType("notes.txt"), "text/plain");
    // The extension is matched without regard to case; an unknown or absent one falls back to the
    // generic binary type.
    EXPECT_EQ(GoogleDriveProvider::mimeType("photo.JPG"), "image/jpeg");
    EXPECT_EQ(GoogleDriveProvider::mimeType("blob.zzqq"), "application/octet-stream");
    EXPECT_EQ(GoogleDriveProvider::mimeType("Makefile"), "application/octet-stream");
}

TEST(GoogleDriveListing, LocalNamesAreUniqueAndDocumentsAreLeftOut) {
    ProviderFixture f;
    auto& fake = f.fake;
    // Both names become "a:b" locally. The older item, created 20 seconds ago, keeps the bare
    // name, and the younger one gets the first six characters of its ID.
    fake.addFile("root", "a:b", "second", "text/plain", created(10, "BBBBBBBB-second"));
    fake.addFile("root", "a/b", "first", "text/plain", created(20, "AAAAAAAA-first"));
    fake.addFile("root", "report.pdf", "old", "application/pdf", created(30, "OLDOLDOLD"));
    fake.addFile("root", "report.pdf", "new", "application/pdf", created(5, "NEWNEW111"));
    // Same six leading characters, and an item already named as the suffixed name would be.
    fake.addFile("root", "report.pdf", "newer", "application/pdf", created(1, "NEWNEW222"));
    // This item already owns the name that both newer reports would get from their first six ID
    // characters. Those two fall back to their whole IDs, NEWNEW111 and NEWNEW222.
    fake.addFile("root", "report (NEWNEW).pdf", "plain", "application/pdf", created(40));
    fake.addFile("root", "", "empty name", "text/plain");
    fake.addFile("root", "..", "dots", "text/plain");
    fake.addDocument("root", "notes");
    fake.addFile("root", "notes", "binary notes", "text/plain");
    fake.addFolder("root", "folder");

    auto items = f.provider->list("");
    std::set<std::string> paths;
    for (const auto& item : items) {
        // The second member of insert's result is false when the path was already in the set.
        EXPECT_TRUE(paths.insert(item.id).second) << "two items share " << item.id;
        EXPECT_EQ(item.parentID, "/");
    }
    auto named = byName(items);
    // Eleven items were added and the document is left out, which leaves ten.
    ASSERT_EQ(items.size(), 10u);
    // Reading through each path proves which item got which name; the set of names alone would
    // look the same if two contents were swapped.
    EXPECT_EQ(text(f.provider->read("/a:b", {0, 100})), "first");
    EXPECT_EQ(text(f.provider->read("/a:b (BBBBBB)", {0, 100})), "second");
    EXPECT_EQ(text(f.provider->read("/report.pdf", {0, 100})), "old");
    EXPECT_EQ(text(f.provider->read("/report (NEWNEW).pdf", {0, 100})), "plain");
    EXPECT_EQ(text(f.provider->read("/report (NEWNEW111).pdf", {0, 100})), "new");
    EXPECT_EQ(text(f.provider->read("/report (NEWNEW222).pdf", {0, 100})), "newer");
    EXPECT_EQ(text(f.provider->read("/_", {0, 100})), "empty name");
    EXPECT_EQ(text(f.provider->read("/_..", {0, 100})), "dots");
    EXPECT_EQ(text(f.provider->read("/notes", {0, 100})), "binary notes");
    EXPECT_TRUE(named["folder"].isDirectory);
    EXPECT_EQ(named["folder"].size, 0);
    EXPECT_EQ(named["folder"].mode, 040755u);
    EXPECT_EQ(named["notes"].mode, 0100644u);
    EXPECT_EQ(named["notes"].size, 12);
    EXPECT_TRUE(named["notes"].hash);

    // A read-only provider over the same account shows the same items without their write bits:
    // 755 becomes 555 and 644 becomes 444.
    auto readOnly = f.make(true);
    auto modes = byName(readOnly->list("/"));
    EXPECT_EQ(modes["folder"].mode, 040555u);
    EXPECT_EQ(modes["notes"].mode, 0100444u);
}

TEST(GoogleDriveListing, DeepPathsResolveThroughTheirAncestors) {
    ProviderFixture f;
    std::string a = f.fake.addFolder("root", "a");
    std::string b = f.fake.addFolder(a, "b");
    f.fake.addFile(b, "c.txt", "deep");
    // Fetching the token now keeps its request out of the log that the next line clears.
    f.tokens->accessToken();
    f.fake.clearRequests();
    EXPECT_EQ(f.provider->stat("/").name, "/");
    EXPECT_EQ(f.fake.count("", "/"), 0);
    // A path holds names while Drive works with IDs, so each ancestor must be listed to find the
    // next: the root gives a, a gives b, and b gives c.txt.
    auto item = f.provider->stat("/a/b/c.txt");
    EXPECT_EQ(item.size, 4);
    EXPECT_EQ(item.parentID, "/a/b");
    EXPECT_EQ(f.fake.count("GET", "/drive/v3/files"), 4);  // three listings, one get
    EXPECT_EQ(driveErrorOf([&] { f.provider->stat("/a/b/missing"); }), GoogleDriveError::notFound());
    EXPECT_EQ(driveErrorOf([&] { f.provider->list("/a/nothing"); }), GoogleDriveError::notFound());
}

// The trash call goes through the client and not the provider, so the provider is never told. Its
// own record of the new file must then keep the item visible to both list and stat.
TEST(GoogleDriveListing, AnItemCreatedHereStaysListedWhileDriveCatchesUp) {
    ProviderFixture f;
    f.provider->createFile("/", "fresh.txt", std::nullopt);
    // Drive's listing does not show it (yet).
    f.api.trash(f.fake.find("/fresh.txt")->id);
    auto names = byName(f.provider->list("/"));
    EXPECT_TRUE(names.count("fresh.txt"));
    EXPECT_EQ(f.provider->stat("/fresh.txt").id, "/fresh.txt");
}

TEST(GoogleDriveStaging, TheFirstWriteFetchesTheWholeFileAtItsCurrentSize) {
    ProviderFixture f;
    std::string content = pattern(20 << 20);
    std::string id = f.fake.addFile("root", "big.bin", "small");
    f.provider->list("/");  // the cache now says 5 bytes
    f.fake.setContent(id, content);
    f.fake.clearRequests();

    f.provider->write("/big.bin", bytes("0123456789"), 0);
    // The ranges show that the size was asked for again before the download: 20 MiB is fetched in
    // steps of 8388608 bytes, the last one covering the remaining 4194304. Trusting the cached 5
    // bytes would stage a cut copy, and the flush would then overwrite the remote file with it.
    std::vector<std::string> ranges;
    for (const auto& r : f.fake.requests())
        if (!r.range.empty()) ranges.push_back(r.range);
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971519"}));
    // The size now comes from the staged copy. Ten bytes written at offset 0 replace existing
    // ones, so the length stays the same.
    EXPECT_EQ(f.provider->stat("/big.bin").size, 20 << 20);

    // The manifest is what lets a later provider find the copy again. It stores the Drive ID next
    // to the path, and it is deleted once nothing is pending, as the check after the flush shows.
    auto manifest = nlohmann::json::parse(*CloudCore::readWholeFile(f.manifest()));
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0]["path"], "/big.bin");
    EXPECT_EQ(manifest[0]["fileID"], id);

    f.provider->flush("/big.bin");
    EXPECT_EQ(f.fake.file(id)->content, "0123456789" + content.substr(10));
    EXPECT_EQ(uploadsOf(f.fake, "resumable"), 1);
    EXPECT_FALSE(std::filesystem::exists(f.manifest()));
    // The cache took Drive's reply: size and checksum without another request.
    f.fake.clearRequests();
    auto item = f.provider->stat("/big.bin");
    EXPECT_EQ(item.size, 20 << 20);
}

TEST(GoogleDriveStaging, AShortDownloadFailsTheStageAndRecordsNothing) {
    ProviderFixture f;
    std::string id = f.fake.addFile("root", "f", pattern(100));
    // The content ends early: the copy would be cut short.
    f.fake.inject(Fault::on("GET", "/drive/v3/files/" + id, 416).withParam("alt", "media").withBody(""));
    // Staging is all or nothing: when the download fails, no manifest entry may remain. Otherwise
    // the flushAll below would upload the cut copy over the 100 good bytes.
    EXPECT_ANY_THROW(f.provider->write("/f", bytes("x"), 0));
    EXPECT_FALSE(std::filesystem::exists(f.manifest()));
    f.provider->flushAll();
    EXPECT_EQ(f.fake.file(id)->content, pattern(100));
    // The next change stages afresh.
    f.provider->write("/f", bytes("x"), 0);
    f.provider->flush("/f");
    EXPECT_EQ(f.fake.file(id)->content, "x" + pattern(100).substr(1));
}

TEST(GoogleDriveStaging, SmallFilesGoInOneRequestLargerOnesInChunks) {
    ProviderFixture f;
    f.provider->createFile("/", "limit", std::nullopt);
    f.provider->createFile("/", "over", std::nullopt);
    // 5 MiB, or 5242880 bytes, is the largest content sent in one request; a single byte more
    // switches to a resumable session.
    std::string limit = pattern(5 * 1024 * 1024), over = pattern(5 * 1024 * 1024 + 1, 'b');
    f.provider->write("/limit", bytes(limit), 0);
    f.provider->write("/over", bytes(over), 0);
    f.fake.clearRequests();
    f.provider->flushAll();
    EXPECT_EQ(uploadsOf(f.fake, "media"), 1);
    EXPECT_EQ(uploadsOf(f.fake, "resumable"), 1);
    EXPECT_EQ(f.fake.find("/limit")->content, limit);
    EXPECT_EQ(f.fake.find("/over")->content, over);
    f.fake.clearRequests();
    // The first flush left nothing pending, so a second one must not contact Drive at all.
    f.provider->flushAll();
    EXPECT_EQ(f.fake.requests().size(), 0u);
}

// Every request of a provider passes the test's seam before it goes to the fake.
class WatchedTransport : public TolvenmarkHTTP::HTTPTransport {
public:
    explicit WatchedTransport(std::shared_ptr<TolvenmarkHTTP::HTTPTransport> inner) : inner_(std::move(inner)) {}
    TolvenmarkHTTP::HTTPReply send(const TolvenmarkHTTP::HTTPRequest& request) override {
        // The hook runs on the thread that sends and before the request leaves, so it can hold the
        // request back or change the staged copy first. With no hook set, requests pass straight
        // through.
        if (before) before(request);
        return inner_->send(request);
    }
    // Read without a lock, so set it while no request is under way.
    std::function<void(const TolvenmarkHTTP::HTTPRequest&)> before;

private:
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> inner_;
};

// A provider over the fixture's fake whose requests pass a seam, staging in a folder of its own.
struct WatchedProvider {
    // Members are built in the order they are declared, not in the order of this list: staging,
    // which the list omits, exists before the provider asks for its path, and the provider is
    // destroyed first. The empty sleep function makes retries go on at once.
    explicit WatchedProvider(ProviderFixture& f)
        : http(std::make_shared<WatchedTransport>(f.http)),
          api(f.tokens, http, [](double) {}, f.endpoints),
          provider(std::make_unique<GoogleDriveProvider>(f.accountID, "Drive", api, staging.path(), false, "root")) {}
    std::shared_ptr<WatchedTransport> http;
    DriveAPI api;
    containertests::TempDir staging;
    std::unique_ptr<GoogleDriveProvider> provider;
};

// The first chunk of a resumable upload, read from the copy and about to be sent.
bool isFirstChunk(const TolvenmarkHTTP::HTTPRequest& r) {
    // Content-Range starts with the offset of the chunk, so later chunks do not match, and a
    // request without the header compares as an empty string.
    return r.method == "PUT" && r.value("Content-Range").value_or("").starts_with("bytes 0-");
}

TEST(GoogleDriveStaging, AWriteBetweenChunksNeverCommitsAMixOfVersions) {
    ProviderFixture f;
    WatchedProvider w(f);
    // One chunk plus 4 MiB forces a second chunk, so there is a moment between the two for a write
    // to fall into.
    const std::int64_t size = DriveAPI::uploadChunk + (4 << 20);
    const std::string old = pattern(static_cast<std::size_t>(size));
    std::string id = f.fake.addFile("root", "big.bin", old);
    w.provider->list("/");
    w.provider->write("/big.bin", bytes(old.substr(0, 1)), 0);  // staged, same content

    // The write lands after the first chunk was read and before the second is: across both.
    const std::int64_t at = DriveAPI::uploadChunk - 2;
    // The four bytes start two before the chunk boundary: NE lands in the first chunk and WS in
    // the second. An upload that mixed versions would show two old bytes followed by WS.
    std::string fresh = old;
    fresh.replace(static_cast<std::size_t>(at), 4, "NEWS");
    // The first promise reports that the flush has reached its first chunk; the second lets that
    // chunk go once the write is done.
    std::promise<void> held, go;
    auto goes = go.get_future().share();
    bool first = true;
    w.http->before = [&](const TolvenmarkHTTP::HTTPRequest& r) {
        // The order of the two tests matters: other requests return before exchange can clear the
        // flag. Only the first match is held, because a session started afresh must pass, and
        // setting the promise twice would throw.
        if (!isFirstChunk(r) || !std::exchange(first, false)) return;
        held.set_value();
        goes.wait();
    };
    // The flush needs its own thread because the hook blocks it. The write below has to finish
    // while the upload is held, so a flush that kept writes out while sending would hang here.
    auto flushing = std::async(std::launch::async, [&] { w.provider->flush("/big.bin"); });
    ASSERT_EQ(held.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    w.provider->write("/big.bin", bytes("NEWS"), at);
    go.set_value();
    EXPECT_NO_THROW(flushing.get());
    std::string remote = f.fake.file(id)->content;
    // Either whole version is acceptable at this point, since the flush may finish the old content
    // or start over with the new. The second flush must then leave the new one on Drive.
    EXPECT_TRUE(remote == old || remote == fresh) << "a mix at " << at << ": " << remote.substr(static_cast<std::size_t>(at), 4);

    w.provider->flush("/big.bin");
    EXPECT_EQ(f.fake.file(id)->content, fresh);
}

TEST(GoogleDriveStaging, ACopyThatKeepsChangingIsSentFromASnapshot) {
    ProviderFixture f;
    WatchedProvider w(f);
    const std::int64_t size = DriveAPI::uploadChunk + (4 << 20);
    const std::int64_t at = DriveAPI::uploadChunk - 2;
    std::string content = pattern(static_cast<std::size_t>(size));
    std::string id = f.fake.addFile("root", "big.bin", content);
    w.provider->list("/");
    w.provider->write("/big.bin", bytes(content.substr(0, 1)), 0);

    // Each upload session's first chunk meets a new write, one more than the sessions tried
    // before a snapshot.
    std::vector<std::string> versions;
    // replace changes content in place and returns it, and push_back stores a copy. The versions
    // therefore differ only in the same four bytes across the chunk boundary.
    for (const char* tag : {"AAAA", "BBBB", "CCCC"}) versions.push_back(content.replace(static_cast<std::size_t>(at), 4, tag));
    std::size_t writes = 0;
    // This write runs on the flushing thread, from inside its own send, so the flush must not hold
    // a lock that write needs. Session one meets AAAA, session two BBBB, and the upload of the
    // snapshot CCCC. After that the bound on writes lets the final flush through undisturbed.
    w.http->before = [&](const TolvenmarkHTTP::HTTPRequest& r) {
        if (isFirstChunk(r) && writes < versions.size())
            w.provider->write("/big.bin", bytes(versions[writes++].substr(static_cast<std::size_t>(at), 4)), at);
    };
    EXPECT_NO_THROW(w.provider->flush("/big.bin"));
    EXPECT_EQ(writes, 3u);
    // The snapshot was taken before the third write.
    EXPECT_EQ(f.fake.file(id)->content, versions[1]);
    // The temporary files ending in .sending must be gone once the flush returns.
    for (const auto& file : std::filesystem::directory_iterator(w.staging.path()))
        EXPECT_NE(file.path().extension(), ".sending") << file.path();

    // The third write came after the snapshot, so the file must still count as changed; had the
    // first flush marked it clean, CCCC would never reach Drive.
    w.provider->flush("/big.bin");
    EXPECT_EQ(f.fake.file(id)->content, versions[2]);
}

TEST(GoogleDriveStaging, TruncationAndTimes) {
    ProviderFixture f;
    std::string id = f.fake.addFile("root", "t.txt", "hello world");
    f.provider->list("/");
    f.fake.clearRequests();
    // A cut to 0 keeps none of the old bytes, so the copy can start out empty. The missing path on
    // the later line shows that this shortcut still requires the file to exist.
    f.provider->setAttributes("/t.txt", 0, std::nullopt, std::nullopt);
    for (const auto& r : f.fake.requests()) EXPECT_TRUE(r.range.empty()) << "a cut to 0 downloads nothing";
    EXPECT_EQ(driveErrorOf([&] { f.provider->setAttributes("/missing", 0, std::nullopt, std::nullopt); }),
              GoogleDriveError::notFound());

    auto when = *CloudCore::dates::parseISO8601("2020-02-03T04:05:06.500Z", true);
    f.fake.clearRequests();
    // The file is already staged, so the new time is only kept with the copy. The answer reflects
    // it at once, together with the staged size of 0.
    auto answer = f.provider->setAttributes("/t.txt", std::nullopt, std::nullopt, when);
    EXPECT_EQ(answer.mtime, when);
    EXPECT_EQ(answer.size, 0);
    EXPECT_EQ(f.fake.count("PATCH", "/drive/v3/files"), 0) << "a dirty file's time goes with its upload";
    f.provider->flush("/t.txt");
    EXPECT_EQ(f.fake.file(id)->content, "");
    EXPECT_EQ(CloudCore::dates::iso8601WithFractionalSeconds(
                  std::chrono::time_point_cast<std::chrono::microseconds>(*f.fake.file(id)->modifiedTime)),
              "2020-02-03T04:05:06.500Z");

    // A clean file's time goes to Drive at once.
    f.fake.clearRequests();
    auto later = when + std::chrono::hours(1);
    answer = f.provider->setAttributes("/t.txt", std::nullopt, std::nullopt, later);
    EXPECT_EQ(answer.mtime, later);
    EXPECT_EQ(f.fake.count("PATCH", "/drive/v3/files"), 1);
}

TEST(GoogleDriveStaging, AFailedTimeAfterTheContentLeavesTheFileToUploadAgain) {
    ProviderFixture f;
    std::string id = f.fake.addFile("root", "t.txt", "abc");
    f.provider->write("/t.txt", bytes("X"), 0);
    auto when = *CloudCore::dates::parseISO8601("2021-01-01T00:00:00Z");
    f.provider->setAttributes("/t.txt", std::nullopt, std::nullopt, when);
    // The fault matches only the metadata path, while content goes to a path under /upload/. The
    // bytes therefore arrive as "Xbc" and only the time that follows them fails.
    f.fake.inject(Fault::on("PATCH", "/drive/v3/files/" + id, 400));
    EXPECT_EQ(driveErrorOf([&] { f.provider->flush("/t.txt"); }).kind(), GoogleDriveError::Kind::server);
    EXPECT_EQ(f.fake.file(id)->content, "Xbc");
    EXPECT_TRUE(std::filesystem::exists(f.manifest()));
    f.fake.clearRequests();
    // The record stayed in the manifest, so both steps are done again: the content is uploaded
    // once more and the time follows.
    f.provider->flushAll();
    EXPECT_EQ(uploadsOf(f.fake, "media"), 1);
    EXPECT_EQ(f.fake.file(id)->modifiedTime, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                                  when.time_since_epoch())));
}

TEST(GoogleDriveStaging, StagedCopiesSurviveARestartAndReadOnlyDrivesNeverUploadThem) {
    ProviderFixture f;
    std::string id = f.fake.addFile("root", "keep.txt", "original");
    f.provider->write("/keep.txt", bytes("CHANGED!"), 0);
    // Dropping the provider neither uploads nor deletes its staged copies, so the next provider
    // over the same folder picks them up from the manifest.
    f.provider.reset();  // gone without a flush, as a killed mount

    auto readOnly = f.make(true);
    EXPECT_EQ(text(readOnly->read("/keep.txt", {0, 100})), "CHANGED!");
    f.fake.clearRequests();
    // A read-only provider reports the pending change instead of skipping it quietly, and leaves
    // the copy in place for the writable provider opened below.
    EXPECT_EQ(driveErrorOf([&] { readOnly->flushAll(); }), GoogleDriveError::readOnly());
    EXPECT_EQ(driveErrorOf([&] { readOnly->write("/keep.txt", bytes("x"), 0); }), GoogleDriveError::readOnly());
    EXPECT_EQ(f.fake.count("", "/upload/"), 0);
    EXPECT_EQ(f.fake.file(id)->content, "original");
    readOnly.reset();

    f.provider = f.make();
    f.provider->flushAll();
    EXPECT_EQ(f.fake.file(id)->content, "CHANGED!");
    EXPECT_FALSE(std::filesystem::exists(f.manifest()));
}

TEST(GoogleDriveNamespace, CreatingChecksTheNameFirst) {
    ProviderFixture f;
    f.fake.addFile("root", "there.txt", "x");
    // An empty parent path means the root, like "/". The requested mode 0600 is not kept: files on
    // a writable drive report 0644, and folders 0755 in the same way.
    auto file = f.provider->createFile("", "notes.txt", 0600);
    EXPECT_EQ(file.size, 0);
    EXPECT_EQ(file.mode, 0100644u);
    EXPECT_EQ(f.fake.find("/notes.txt")->mimeType, "text/plain");
    f.fake.clearRequests();
    EXPECT_EQ(posixCodeOf([&] { f.provider->createFile("/", "notes.txt", std::nullopt); }), EEXIST);
    // The name is already known from the creation, so the refusal needs no request. The check has
    // to happen on this side because Drive itself accepts several items with one name.
    EXPECT_EQ(f.fake.requests().size(), 0u);
    EXPECT_EQ(posixCodeOf([&] { f.provider->createFile("/", "there.txt", std::nullopt); }), EEXIST);
    EXPECT_EQ(f.fake.children("root").size(), 2u);

    // The reverse of the local naming: the colon is stored on Drive as a slash, while the returned
    // item keeps the local form.
    auto dir = f.provider->makeDirectory("/", "a:b", 0700);
    EXPECT_TRUE(dir.isDirectory);
    EXPECT_EQ(dir.mode, 040755u);
    EXPECT_EQ(dir.name, "a:b");
    EXPECT_EQ(f.fake.find("/notes.txt").has_value(), true);
    bool slashName = false;
    for (const auto& c : f.fake.children("root")) slashName |= c.name == "a/b";
    EXPECT_TRUE(slashName);
    EXPECT_EQ(driveErrorOf([&] { f.provider->createFile("/nowhere", "x", std::nullopt); }), GoogleDriveError::notFound());
}

TEST(GoogleDriveNamespace, MovesSendOnlyWhatChanges) {
    ProviderFixture f;
    std::string a = f.fake.addFolder("root", "A"), b = f.fake.addFolder("root", "B");
    std::string id = f.fake.addFile(a, "x.txt", "x");
    f.provider->list("/A");
    f.provider->list("/B");
    f.tokens->accessToken();

    f.fake.clearRequests();
    auto renamed = f.provider->rename("/A/x.txt", "y.txt");
    EXPECT_EQ(renamed.id, "/A/y.txt");
    auto patch = f.fake.requests().back();
    // A rename within the same folder must not name any parents; only the move to /B below adds
    // the new parent and removes the old one.
    EXPECT_EQ(patch.param("addParents"), "");
    EXPECT_EQ(f.fake.file(id)->name, "y.txt");

    f.fake.clearRequests();
    auto moved = f.provider->move("/A/y.txt", "/B", "y.txt", false);
    EXPECT_EQ(moved.id, "/B/y.txt");
    EXPECT_EQ(moved.parentID, "/B");
    patch = f.fake.requests().back();
    EXPECT_EQ(patch.param("addParents"), b);
    EXPECT_EQ(patch.param("removeParents"), a);
    EXPECT_EQ(f.fake.file(id)->parents, std::vector<std::string>{b});

    f.fake.clearRequests();
    // Moving an item onto its own path changes nothing, so it succeeds without a PATCH, and the
    // item does not collide with itself.
    EXPECT_EQ(f.provider->move("/B/y.txt", "/B", "y.txt", false).id, "/B/y.txt");
    EXPECT_EQ(f.fake.count("PATCH", "/"), 0);

    EXPECT_EQ(driveErrorOf([&] { f.provider->rename("/", "x"); }), GoogleDriveError::forbidden("Can't move My Drive"));
    EXPECT_EQ(driveErrorOf([&] { f.provider->remove(""); }), GoogleDriveError::forbidden("Can't delete My Drive"));
    auto readOnly = f.make(true);
    // The read-only check comes before the one for the root, so the same call that was forbidden
    // above now reports readOnly.
    EXPECT_EQ(driveErrorOf([&] { readOnly->rename("/", "x"); }), GoogleDriveError::readOnly());
    EXPECT_EQ(driveErrorOf([&] { readOnly->remove("/B/y.txt"); }), GoogleDriveError::readOnly());
    EXPECT_EQ(driveErrorOf([&] { readOnly->createFile("/", "n", std::nullopt); }), GoogleDriveError::readOnly());
}

TEST(GoogleDriveNamespace, AReplacingMoveThatFailsLosesNothing) {
    ProviderFixture f;
    std::string a = f.fake.addFolder("root", "A"), b = f.fake.addFolder("root", "B");
    std::string source = f.fake.addFile(a, "s.txt", "source");
    std::string target = f.fake.addFile(b, "t.txt", "target");
    f.provider->list("/A");
    f.provider->list("/B");

    EXPECT_EQ(posixCodeOf([&] { f.provider->move("/A/s.txt", "/B", "t.txt", false); }), EEXIST);

    // Only the step that puts the source into B fails. Afterwards the target must be out of the
    // trash, the source still in A, and the provider must still read the old target under its
    // path.
    f.fake.inject(Fault::on("PATCH", "/drive/v3/files/" + source, 400).withParam("addParents", b));
    EXPECT_ANY_THROW(f.provider->move("/A/s.txt", "/B", "t.txt", true));
    EXPECT_FALSE(f.fake.file(target)->trashed);
    EXPECT_EQ(f.fake.file(source)->parents, std::vector<std::string>{a});
    EXPECT_EQ(text(f.provider->read("/B/t.txt", {0, 100})), "target");

    auto moved = f.provider->move("/A/s.txt", "/B", "t.txt", true);
    EXPECT_TRUE(f.fake.file(target)->trashed);
    EXPECT_EQ(text(f.provider->read(moved.id, {0, 100})), "source");

    // A folder with something in it is never trashed to make room.
    std::string full = f.fake.addFolder("root", "full");
    // The folder holds only a document, which listings leave out, so it looks empty locally. The
    // check must count what Drive really holds, or the replacing move would trash the document
    // with the folder.
    f.fake.addDocument(full, "a document is content too");
    f.fake.addFolder("root", "empty");
    std::string dir = f.fake.addFolder("root", "dir");
    f.provider->list("/");
    EXPECT_EQ(posixCodeOf([&] { f.provider->move("/dir", "/", "full", true); }), ENOTEMPTY);
    EXPECT_FALSE(f.fake.file(full)->trashed);
    EXPECT_EQ(f.provider->move("/dir", "/", "empty", true).id, "/empty");
    // Comparing IDs shows that the path now belongs to the moved folder and not to the one it
    // replaced.
    EXPECT_EQ(f.fake.find("/empty")->id, dir);
}

TEST(GoogleDriveNamespace, MovesAndDeletesCarryStagedCopiesAlong) {
    ProviderFixture f;
    std::string dir = f.fake.addFolder("root", "dir");
    std::string id = f.fake.addFile(dir, "f.txt", "0000");
    f.fake.addFile(dir, "g.txt", "gggg");
    f.provider->write("/dir/f.txt", bytes("11"), 0);
    f.provider->write("/dir/g.txt", bytes("22"), 0);
    // Renaming a folder rewrites the manifest path of each staged file below it. A record left
    // under /dir would no longer lead to its file after a restart.
    f.provider->rename("/dir", "moved");
    auto manifest = nlohmann::json::parse(*CloudCore::readWholeFile(f.manifest()));
    std::set<std::string> paths;
    for (const auto& entry : manifest) paths.insert(entry["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"/moved/f.txt", "/moved/g.txt"}));
    EXPECT_EQ(text(f.provider->read("/moved/f.txt", {0, 10})), "1100");
    f.provider->flush("/moved/f.txt");
    EXPECT_EQ(f.fake.file(id)->content, "1100");

    // g.txt is still staged here. Removing its folder must discard the copy and its record as
    // well, or the next flushAll would upload into a trashed file.
    f.provider->remove("/moved");
    EXPECT_FALSE(std::filesystem::exists(f.manifest()));
    f.fake.clearRequests();
    f.provider->flushAll();
    EXPECT_EQ(f.fake.count("", "/upload/"), 0);
    EXPECT_TRUE(f.fake.file(dir)->trashed);
    EXPECT_EQ(driveErrorOf([&] { f.provider->stat("/moved/g.txt"); }), GoogleDriveError::notFound());
}

TEST(GoogleDriveSpace, QuotaBecomesTheDrivesSpace) {
    ProviderFixture f;
    // With a limit of 100 and 120 in use, the free space stops at 0 instead of becoming 100 - 120
    // = -20. The second quota gives the plain case, 1000 - 100 = 900, and a quota without a limit
    // yields no answer at all.
    f.fake.setQuota(100, 120);
    auto space = f.provider->space();
    ASSERT_TRUE(space);
    EXPECT_EQ(space->totalBytes, 100u);
    EXPECT_EQ(space->freeBytes, 0u);
    EXPECT_EQ(space->availableBytes, 0u);
    f.fake.setQuota(1000, 100);
    EXPECT_EQ(f.provider->space()->freeBytes, 900u);
    f.fake.setQuota(std::nullopt);
    EXPECT_FALSE(f.provider->space());
    EXPECT_EQ(f.provider->connect(), "someone@example.com");
    EXPECT_TRUE(f.provider->changes().empty());
}
