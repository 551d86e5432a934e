/*
 * Exercises the Google Drive client against a fake Drive that can be told to fail, and against
 * servers that answer too slowly or without end. A test usually builds a DriveFixture, puts files
 * or faults into its fake, calls the client, and then checks the result or error, the requests the
 * fake saw and the waits the fixture recorded. Faults are used up by matching requests, so they
 * are injected just before the call they are meant for. Where requests or refreshes are counted,
 * the access token is often fetched first, so that its own traffic stays out of the numbers. The
 * slow and endless servers are reached by pointing a client's endpoints at them, with one-second
 * timeouts where a call is expected to give up.
 */
#include <gtest/gtest.h>

#include <future>

#include "google/GoogleDriveError.h"
#include "tests/google/DriveFixture.h"
#include "tests/support/DrippingHTTPServer.h"

using namespace TolvenmarkGoogle;
using CloudCore::Bytes;
using TolvenmarkHTTP::HTTPTimeouts;
using TolvenmarkTest::DriveFixture;
using TolvenmarkTest::driveErrorOf;
using Fault = TolvenmarkTest::FakeGoogleDrive::Fault;

namespace {

// Makes the next `times` GETs under the files path fail with this status. Metadata reads, listings
// and downloads all fall under that path. A reason matters for 403, where it decides whether the
// client tries again.
Fault onFiles(int status, int times = 1, std::optional<std::string> reason = std::nullopt) {
    Fault fault = Fault::on("GET", "/drive/v3/files", status).repeated(times);
    if (reason) fault.withReason(*reason);
    return fault;
}

std::string text(const Bytes& b) { return CloudCore::stringFrom(b); }

// Makes test content whose bytes also depend on their 4096-byte block: byte 0 is 0 and byte 4096
// is 1. Data that is off by one such block therefore compares unequal.
Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xff);
    return b;
}

}  // namespace

// A 429, 500, 503 or a 403 for rate limiting is sent again after waits of 0.5, 1 and 2, so four
// sends at most; 501, 404 and other 403s fail at once. A 401 instead refreshes the token and
// resends without a wait, once per call. The last case mixes both: 401, refresh, three 429s with
// their waits, then a second 401 that is final, five sends in all.
TEST(DriveAPIRetries, WaitsAndGivesUpAsTheRulesSay) {
    struct Case {
        // Injected in this order and met in this order by the successive sends. No case may leave
        // it empty, since the loop reads the first entry.
        std::vector<Fault> faults;
        std::optional<GoogleDriveError> error;  // none: success
        std::vector<double> waits;
        // Counts the first send too: a 503, a 429 and then a success make 3.
        int sends;
    };
    const std::vector<Case> cases = {
        {{onFiles(429, 4)}, GoogleDriveError::rateLimited(), {0.5, 1, 2}, 4},
        {{onFiles(503), onFiles(429)}, std::nullopt, {0.5, 1}, 3},
        {{onFiles(403, 1, "userRateLimitExceeded")}, std::nullopt, {0.5}, 2},
        {{onFiles(403, 1, "insufficientFilePermissions")}, GoogleDriveError::forbidden("Injected failure"), {}, 1},
        {{onFiles(500, 4)}, GoogleDriveError::server(500, "Injected failure"), {0.5, 1, 2}, 4},
        {{onFiles(501)}, GoogleDriveError::server(501, "Injected failure"), {}, 1},
        {{onFiles(404)}, GoogleDriveError::notFound(), {}, 1},
        {{onFiles(401)}, std::nullopt, {}, 2},
        {{onFiles(401, 2)}, GoogleDriveError::authenticationFailed("Injected failure"), {}, 2},
        {{onFiles(401), onFiles(429, 3), onFiles(401)}, GoogleDriveError::authenticationFailed("Injected failure"),
         {0.5, 1, 2}, 5},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh fixture for each case keeps unused faults and recorded waits from leaking into
        // the next one.
        DriveFixture f;
        std::string id = f.fake.addFile("root", "a", "x");
        // Fetches the first token now, so that a refresh counted below can only come from a 401.
        f.tokens->accessToken();
        for (const auto& fault : cases[i].faults) f.fake.inject(fault);
        int refreshesBefore = f.fake.tokenRefreshes();
        if (cases[i].error) {
            EXPECT_EQ(driveErrorOf([&] { f.api.file(id); }), *cases[i].error) << "case " << i;
        } else {
            EXPECT_EQ(f.api.file(id).name, "a") << "case " << i;
        }
        EXPECT_EQ(f.recordedSleeps(), cases[i].waits) << "case " << i;
        EXPECT_EQ(f.fake.count("GET", "/drive/v3/files"), cases[i].sends) << "case " << i;
        // Cases that meet a 401 begin with one. Even those with two expect a single refresh,
        // because the second 401 ends the call.
        bool refreshed = cases[i].faults.front().status == 401;
        EXPECT_EQ(f.fake.tokenRefreshes() - refreshesBefore, refreshed ? 1 : 0) << "case " << i;
    }
}

// Each of the four calls fails on its first send. A reply without a readable error falls back to a
// fixed message, a success status with an unusable body becomes a server error carrying that
// status, and a dropped connection becomes a network error.
TEST(DriveAPIRetries, UnreadableBodiesAndLostRepliesAreNotRetried) {
    DriveFixture f;
    std::string id = f.fake.addFile("root", "a", "x");
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 403).withBody("<html>Forbidden</html>"));
    EXPECT_EQ(driveErrorOf([&] { f.api.file(id); }), GoogleDriveError::forbidden("Request failed"));
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody("<html>ok</html>"));
    EXPECT_EQ(driveErrorOf([&] { f.api.file(id); }),
              GoogleDriveError::server(200, "Unexpected response from Google Drive"));
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 204).withBody(""));
    EXPECT_EQ(driveErrorOf([&] { f.api.file(id); }), GoogleDriveError::server(204, "Request failed"));
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).droppingConnection());
    EXPECT_EQ(driveErrorOf([&] { f.api.file(id); }).kind(), GoogleDriveError::Kind::network);
    // Four calls and four requests: nothing was sent twice.
    EXPECT_EQ(f.fake.count("GET", "/drive/v3/files"), 4);
    EXPECT_TRUE(f.recordedSleeps().empty());
}

TEST(DriveAPI, ListsEveryPageAndEncodesPlusInQueries) {
    DriveFixture f;
    std::string folder = f.fake.addFolder("root", "big");
    // With pages of 1000, 2100 files take three requests: 1000, 1000 and 100.
    for (int i = 0; i < 2100; ++i) f.fake.addFile(folder, "f" + std::to_string(i), "");
    f.tokens->accessToken();
    // Drops the token traffic, so that the requests examined below are the listing's own.
    f.fake.clearRequests();
    auto files = f.api.children(folder);
    ASSERT_EQ(files.size(), 2100u);
    EXPECT_EQ(files.front().name, "f0");
    EXPECT_EQ(files.back().name, "f2099");
    EXPECT_EQ(files.front().byteSize(), 0);
    auto requests = f.fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first request carries no page token; the later ones must pass on the token from the
    // reply before.
    EXPECT_EQ(requests[0].param("pageToken"), "");
    EXPECT_NE(requests[1].param("pageToken"), "");
    EXPECT_NE(requests[2].param("pageToken"), "");
    EXPECT_EQ(requests[0].param("pageSize"), "1000");

    f.fake.clearRequests();
    // A bare plus in a query string is read as a space, so the id arrives intact only if the
    // client escapes it.
    EXPECT_TRUE(f.api.children("a+b").empty());
    EXPECT_EQ(f.fake.requests().at(0).param("q"), "'a+b' in parents and trashed = false");
}

TEST(DriveAPI, FilesDecodeByTheDriveRules) {
    DriveFixture f;
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200)
                      .withBody(R"({"files":[{"id":"1","name":"a","mimeType":"text/plain","size":"12345",)"
                                R"("modifiedTime":"2024-05-01T12:34:56Z","createdTime":"yesterday"},)"
                                R"({"id":"2","name":"b","mimeType":"application/vnd.google-apps.document","size":"12a"}]})"));
    // Sizes arrive as strings. A malformed size or date text does not spoil the listing: "12a"
    // ends as 0 and "yesterday" as the default date.
    auto files = f.api.children("root");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].byteSize(), 12345);
    EXPECT_EQ(CloudCore::dates::iso8601(*files[0].modifiedTime), "2024-05-01T12:34:56Z");
    EXPECT_EQ(*files[0].createdTime, CloudCore::Date{});
    EXPECT_TRUE(files[1].isGoogleNative());
    EXPECT_EQ(files[1].byteSize(), 0);

    // These replies are refused as a whole: no files member, a number where a date string belongs,
    // and a file without a name. The caller gets an error instead of a partial listing.
    for (const char* body : {R"({"nextPageToken":"x"})", R"({"files":[{"id":"1","name":"a","mimeType":"t","modifiedTime":5}]})",
                             R"({"files":[{"id":"1","mimeType":"t"}]})"}) {
        f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody(body));
        EXPECT_EQ(driveErrorOf([&] { f.api.children("root"); }),
                  GoogleDriveError::server(200, "Unexpected response from Google Drive"))
            << body;
    }
    // A server that hands out the same page token again would list for ever.
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody(R"({"files":[],"nextPageToken":"same"})").repeated(2));
    // The first reply leads to page "same" and the second names "same" again, which is where the
    // client must stop with an error.
    EXPECT_EQ(driveErrorOf([&] { f.api.children("root"); }).kind(), GoogleDriveError::Kind::server);
}

TEST(DriveAPI, DownloadsAskForTheRangeAndClipWhatComesBack) {
    DriveFixture f;
    std::string id = f.fake.addFile("root", "a", "0123456789abcdef");
    f.tokens->accessToken();
    f.fake.clearRequests();
    // An empty range is answered with no bytes and without any request.
    EXPECT_TRUE(f.api.download(id, {100, 100}).empty());
    EXPECT_EQ(f.fake.count("", "/"), 0);
    EXPECT_EQ(text(f.api.download(id, {0, 10})), "0123456789");
    // A range excludes its upper bound, while the HTTP header includes its last byte, so {0, 10}
    // becomes 0-9.
    EXPECT_EQ(f.fake.requests().back().range, "bytes=0-9");
    // The file has 16 bytes, so a range running on to 40 yields the four that are left.
    EXPECT_EQ(text(f.api.download(id, {12, 40})), "cdef");
    EXPECT_TRUE(f.api.download(id, {16, 20}).empty());  // 416
    // A 200 means the server ignored the range and sent the file from its start. The client must
    // skip the first two bytes itself, leaving "yz" of "wxyz".
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody("wxyz"));
    EXPECT_EQ(text(f.api.download(id, {2, 10})), "yz");
    // Here the range was honoured but the body is too long, so it is cut to the three bytes asked
    // for.
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 206).withBody("far too many bytes"));
    EXPECT_EQ(text(f.api.download(id, {0, 3})), "far");

    std::string document = f.fake.addDocument("root", "doc");
    // A Google document has no plain content to download, and the refusal reaches the caller as
    // forbidden.
    EXPECT_EQ(driveErrorOf([&] { f.api.download(document, {0, 10}); }).kind(), GoogleDriveError::Kind::forbidden);
}

TEST(DriveAPI, CreatesUpdatesAndTrashes) {
    DriveFixture f;
    std::string a = f.fake.addFolder("root", "A"), b = f.fake.addFolder("root", "B");
    auto folder = f.api.create("sub", a, DriveFile::folderMimeType);
    EXPECT_TRUE(folder.isFolder());
    // Drive names are not paths, so the slash and the colon must arrive unchanged.
    auto file = f.api.create("n:o/te.txt", a, "text/plain");
    EXPECT_EQ(f.fake.file(file.id)->name, "n:o/te.txt");
    EXPECT_EQ(f.fake.file(file.id)->parents, std::vector<std::string>{a});

    auto when = *CloudCore::dates::parseISO8601("2024-05-01T12:34:56.789Z", true);
    // The last two arguments are the parent to add and the parent to remove, here a move from A to
    // B.
    auto moved = f.api.update(file.id, "new", when, b, a);
    EXPECT_EQ(moved.name, "new");
    EXPECT_EQ(CloudCore::dates::iso8601WithFractionalSeconds(*moved.modifiedTime), "2024-05-01T12:34:56.789Z");
    EXPECT_EQ(f.fake.file(file.id)->parents, std::vector<std::string>{b});
    // Rename, date and move travel in one request, so the last request seen must carry both parent
    // parameters.
    auto last = f.fake.requests().back();
    EXPECT_EQ(last.param("addParents"), b);
    EXPECT_EQ(last.param("removeParents"), a);

    f.api.trash(file.id);
    EXPECT_TRUE(f.fake.file(file.id)->trashed);
    // Listings ask for trashed = false, so the file vanishes from its folder although the fake
    // still has it.
    EXPECT_TRUE(f.api.children(b).empty());
    f.api.untrash(file.id);
    EXPECT_EQ(f.api.children(b).size(), 1u);
}

TEST(DriveAPI, ChangesThatMayHaveHappenedAreLookedForBeforeTheyAreRepeated) {
    DriveFixture f;
    std::string a = f.fake.addFolder("root", "A"), b = f.fake.addFolder("root", "B");
    // The create reached Drive, but the reply was a 500, then was lost altogether.
    f.fake.inject(Fault::on("POST", "/drive/v3/files", 500).afterApplying());
    auto created = f.api.create("once.txt", a, "text/plain");
    f.fake.inject(Fault::on("POST", "/drive/v3/files").afterApplying().droppingConnection());
    auto folder = f.api.create("dir", a, DriveFile::folderMimeType);
    EXPECT_EQ(f.fake.children(a).size(), 2u);
    EXPECT_EQ(f.fake.file(created.id)->name, "once.txt");
    EXPECT_EQ(f.fake.file(folder.id)->name, "dir");
    // Two creates, two POSTs: although both replies failed, the client found what it had made and
    // did not send again, which would have left duplicates.
    EXPECT_EQ(f.fake.count("POST", "/drive/v3/files"), 2);

    // A 503 before anything happened: the look finds nothing and the create is sent again.
    f.fake.inject(Fault::on("POST", "/drive/v3/files", 503));
    f.api.create("later.txt", a, "text/plain");
    // The children go from two to three, so the repeated create added a single file.
    EXPECT_EQ(f.fake.children(a).size(), 3u);

    f.fake.inject(Fault::on("PATCH", "/drive/v3/files", 502).afterApplying());
    // The move was applied before the 502 came back. The client must notice that and return the
    // file instead of sending a second PATCH.
    auto moved = f.api.update(created.id, std::nullopt, std::nullopt, b, a);
    EXPECT_EQ(moved.id, created.id);
    EXPECT_EQ(f.fake.file(created.id)->parents, std::vector<std::string>{b});
    EXPECT_EQ(f.fake.count("PATCH", "/drive/v3/files"), 1);
}

TEST(DriveAPIUploads, SimpleAndResumableUploadsReplaceTheContent) {
    DriveFixture f;
    std::string id = f.fake.addFile("root", "a", "old");
    auto small = f.api.uploadMedia(id, CloudCore::bytesFrom("new content"));
    EXPECT_EQ(small.byteSize(), 11);
    EXPECT_EQ(f.fake.file(id)->content, "new content");

    Bytes content = pattern(20 << 20);
    std::vector<std::pair<std::int64_t, std::size_t>> asked;
    f.fake.clearRequests();
    // The upload pulls its content through this callback, by offset and length, so the caller need
    // not hand it over in one piece. Recording the calls shows how the content was cut up.
    auto big = f.api.uploadResumable(id, static_cast<std::int64_t>(content.size()), [&](std::int64_t o, std::size_t n) {
        asked.emplace_back(o, n);
        return Bytes(content.begin() + o, content.begin() + o + static_cast<std::int64_t>(n));
    });
    EXPECT_EQ(big.byteSize(), 20 << 20);
    EXPECT_EQ(f.fake.file(id)->content, text(content));
    // 20 MiB in chunks of 8 MiB gives 8, 8 and a last one of 4.
    std::vector<std::pair<std::int64_t, std::size_t>> expected = {{0, 8 << 20}, {8 << 20, 8 << 20}, {16 << 20, 4 << 20}};
    EXPECT_EQ(asked, expected);
    auto requests = f.fake.requests();
    // One request opens the upload session and three carry the chunks.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].param("uploadType"), "resumable");
    // Content-Range includes its last byte, so the first 8 MiB end at 8388607, with the total of
    // 20971520 after the slash.
    EXPECT_EQ(requests[1].contentRange, "bytes 0-8388607/20971520");

    f.fake.clearRequests();
    // The callback throws, so this passes only if an empty upload never asks for content. The
    // session is still opened and then closed by one bodiless request, which is what empties the
    // file.
    auto empty = f.api.uploadResumable(id, 0, [](std::int64_t, std::size_t) -> Bytes { throw std::logic_error("no"); });
    EXPECT_EQ(empty.byteSize(), 0);
    requests = f.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].contentRange, "bytes */0");
    EXPECT_EQ(requests[1].bodySize, 0u);
}

TEST(DriveAPIUploads, ResumableUploadsGoOnFromTheStoredRange) {
    DriveFixture f;
    std::string id = f.fake.addFile("root", "a", "");
    Bytes content = pattern((12 << 20) + 5);
    // The fake stores at most 4 MiB of each chunk, less than the client sends. The next chunk must
    // start where the stored range ends, not where the sent one did.
    f.fake.setResumableChunkLimit(4 << 20);
    std::vector<std::int64_t> offsets;
    f.api.uploadResumable(id, static_cast<std::int64_t>(content.size()), [&](std::int64_t o, std::size_t n) {
        offsets.push_back(o);
        return Bytes(content.begin() + o, content.begin() + o + static_cast<std::int64_t>(n));
    });
    EXPECT_EQ(f.fake.file(id)->content, text(content));
    // The starts move by the 4 MiB that were stored each time; the last chunk, at 12 MiB, holds
    // the remaining 5 bytes.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 4 << 20, 8 << 20, 12 << 20}));
}

TEST(DriveAPIUploads, AnUploadThatNeverAdvancesFailsWithTheServerError) {
    DriveFixture f;
    std::string id = f.fake.addFile("root", "a", "keep");
    // The fake now keeps nothing of the chunks it receives, so the client would go on for ever
    // without its limit on chunks that bring no progress.
    f.fake.setStallResumableUploads(true);
    Bytes content = pattern(6 << 20);
    int chunks = 0;
    auto error = driveErrorOf([&] {
        f.api.uploadResumable(id, static_cast<std::int64_t>(content.size()), [&](std::int64_t o, std::size_t n) {
            ++chunks;
            return Bytes(content.begin() + o, content.begin() + o + static_cast<std::int64_t>(n));
        });
    });
    EXPECT_EQ(error.kind(), GoogleDriveError::Kind::server);
    // The content is asked for once per attempt, so the number of calls equals the number of
    // attempts.
    EXPECT_EQ(chunks, DriveAPI::maxStalledChunks);
    // The old content stays until an upload is complete.
    EXPECT_EQ(f.fake.file(id)->content, "keep");

    // A chunk refused with 503 is sent again with the same bytes.
    f.fake.setStallResumableUploads(false);
    f.fake.inject(Fault::on("PUT", "/upload/", 503));
    f.api.uploadResumable(id, static_cast<std::int64_t>(content.size()), [&](std::int64_t o, std::size_t n) {
        return Bytes(content.begin() + o, content.begin() + o + static_cast<std::int64_t>(n));
    });
    EXPECT_EQ(f.fake.file(id)->content, text(content));
    // One wait for the one 503. The stalled attempts above recorded none, as the fixture's list
    // covers the whole test.
    EXPECT_EQ(f.recordedSleeps(), std::vector<double>{0.5});
}

TEST(DriveAPI, AboutReadsTheQuotaNumbers) {
    DriveFixture f;
    f.fake.setQuota(1000, 10);
    f.fake.addFile("root", "a", "12345");
    auto about = f.api.about();
    EXPECT_EQ(about.email, "someone@example.com");
    EXPECT_EQ(about.limit, 1000);
    // Usage is the 10 set above plus the 5 bytes of the added file.
    EXPECT_EQ(about.usage, 15);
    f.fake.setQuota(std::nullopt);
    EXPECT_FALSE(f.api.about().limit);
    // A limit that is not a number is taken as no limit, and a reply without a user gives no
    // email; the usage beside them is still read.
    f.fake.inject(Fault::on("GET", "/drive/v3/about", 200).withBody(R"({"storageQuota":{"usage":"10","limit":"lots"}})"));
    about = f.api.about();
    EXPECT_EQ(about.usage, 10);
    EXPECT_FALSE(about.limit);
    EXPECT_FALSE(about.email);
}

TEST(DriveAPI, RepliesOverTheirCallsBoundOrNestedTooDeepAreRefused) {
    DriveFixture f;
    const GoogleDriveError unexpected = GoogleDriveError::server(200, "Unexpected response from Google Drive");
    // Left without its closing brace, so that each reply below can add a member of its own before
    // closing it.
    std::string file = R"({"id":"x","name":"n","mimeType":"text/plain")";
    // A metadata reply of megabytes, and one whose extra member nests a hundred levels deep.
    f.fake.inject(Fault::on("GET", "/drive/v3/files/x", 200).withBody(file + R"(,"pad":")" + std::string(2 << 20, ' ') + "\"}"));
    EXPECT_EQ(driveErrorOf([&] { f.api.file("x"); }), unexpected);
    f.fake.inject(Fault::on("GET", "/drive/v3/files/x", 200).withBody(file + R"(,"pad":)" + std::string(100, '[') +
                                                                       std::string(100, ']') + "}"));
    EXPECT_EQ(driveErrorOf([&] { f.api.file("x"); }), unexpected);
    // Brackets inside strings are text, not nesting.
    f.fake.inject(Fault::on("GET", "/drive/v3/files/x", 200).withBody(file + R"(,"pad":")" + std::string(100, '[') + "\"}"));
    EXPECT_EQ(f.api.file("x").name, "n");

    // A listing page may be larger than a metadata reply, but not without bound.
    std::string page = R"({"files":[)" + file + R"(}],"pad":")";
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody(page + std::string(2 << 20, ' ') + "\"}"));
    // The same 2 MiB of padding that sank a metadata reply is accepted in a listing; 9 MiB below
    // is not, so the listing's bound lies between the two.
    EXPECT_EQ(f.api.children("root").size(), 1u);
    f.fake.inject(Fault::on("GET", "/drive/v3/files", 200).withBody(page + std::string(9 << 20, ' ') + "\"}"));
    EXPECT_EQ(driveErrorOf([&] { f.api.children("root"); }), unexpected);
    // A refused reply's body is bounded too: its status is kept.
    f.fake.inject(Fault::on("GET", "/drive/v3/files/x", 500).withBody(std::string(2 << 20, ' ')));
    // The fault is injected once, so getting this 500 back also shows that the call was not
    // repeated, unlike a 500 with a readable body.
    EXPECT_EQ(driveErrorOf([&] { f.api.file("x"); }), GoogleDriveError::server(500, "Unexpected response from Google Drive"));
}

TEST(DriveAPI, ADownloadNeverTakesMoreThanItsRange) {
    DriveFixture f;
    // A server that ignores every range and sends an endless file.
    auto byteAt = [](std::size_t offset) { return static_cast<char>('a' + offset % 23); };
    // Sends blocks without a pause and never ends the body, so a download returns only if the
    // client hangs up once it has its range.
    TolvenmarkTest::DrippingHTTPServer endless(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n", std::chrono::milliseconds(0),
        [&](std::size_t sent) {
            std::string block(1 << 16, ' ');
            // Continues from the count already sent, so the byte at an offset does not depend on
            // where the blocks are cut.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = byteAt(sent + i);
            return block;
        });
    ASSERT_TRUE(endless.ok());
    auto endpoints = f.endpoints;
    endpoints.drive = endless.baseURL() + "/drive/v3/";
    DriveAPI api(f.tokens, f.http, [](double) {}, endpoints);
    // The second range starts 3 MiB in. The client has to read past those bytes, keep the next
    // 4096 and then stop.
    for (CloudCore::ByteRange range : {CloudCore::ByteRange{0, 10}, CloudCore::ByteRange{3 << 20, (3 << 20) + 4096}}) {
        std::string expected;
        for (auto i = range.lowerBound; i < range.upperBound; ++i) expected += byteAt(static_cast<std::size_t>(i));
        EXPECT_EQ(text(api.download("big", range)), expected) << range.lowerBound;
    }
}

namespace {

// A Drive client whose calls give up after a second and whose transfers after a second of crawl,
// against a server that drips every reply; its tokens come from the fixture's fake.
struct DrippingDrive {
    // The server comes first because its address goes into the endpoints, and the client last
    // because it is built from them.
    explicit DrippingDrive(DriveFixture& f, const std::string& reply)
        : dripping(reply, std::chrono::milliseconds(100)), endpoints(f.endpoints) {
        endpoints.drive = dripping.baseURL() + "/drive/v3/";
        HTTPTimeouts timeouts{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
        api = std::make_unique<DriveAPI>(f.tokens, f.http, [](double) {}, endpoints, timeouts);
    }
    // Declared before the client, so it is destroyed after it and outlives the client's last use.
    TolvenmarkTest::DrippingHTTPServer dripping;
    GoogleEndpoints endpoints;
    std::unique_ptr<DriveAPI> api;
};

}  // namespace

TEST(DriveAPI, NoRequestOutlastsItsTimeOutAgainstADrippingServer) {
    DriveFixture f;
    // The token is fetched from the fake in advance, so the calls below spend their time on the
    // dripping server alone.
    f.tokens->accessToken();
    // Each reply, whole and valid, takes seconds to arrive.
    DrippingDrive drive(f, TolvenmarkTest::DrippingHTTPServer::replyWith(R"({"id":"x","name":"n","mimeType":"text/plain"})"));
    ASSERT_TRUE(drive.dripping.ok());
    // Bytes keep arriving, so a limit on silence alone would never trigger; the time allowed for
    // the whole call has to end it.
    EXPECT_EQ(driveErrorOf([&] { drive.api->file("x"); }).kind(), GoogleDriveError::Kind::network);
    EXPECT_EQ(driveErrorOf([&] { drive.api->download("x", {0, 10}); }).kind(), GoogleDriveError::Kind::network);
}

// Three threads ask for a token while the token endpoint crawls. All of them must come back with
// the network error; none may be left waiting for a refresh that has already failed.
TEST(GoogleTokenSource, ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt) {
    TolvenmarkTest::DrippingHTTPServer dripping(
        TolvenmarkTest::DrippingHTTPServer::replyWith(R"({"access_token":"t","expires_in":3600})"), std::chrono::milliseconds(100));
    ASSERT_TRUE(dripping.ok());
    auto http = std::make_shared<TolvenmarkHTTP::CurlHTTPTransport>();
    HTTPTimeouts timeouts{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
    // The token endpoint itself points at the dripping server here, so the refresh is the slow
    // request.
    GoogleTokenSource tokens(GoogleOAuth(TolvenmarkTest::FakeGoogleDrive::clientID, GoogleOAuth::driveScopes, http,
                                         *GoogleEndpoints::at(dripping.baseURL()), timeouts),
                             "refresh", [] { return CloudCore::now(); });
    std::vector<std::future<GoogleDriveError>> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return driveErrorOf([&] { tokens.accessToken(); }); }));
    // The callers were started with launch::async, which gives each its own thread. Deferred calls
    // would run one after another inside get() and never wait together.
    for (auto& caller : callers) EXPECT_EQ(caller.get().kind(), GoogleDriveError::Kind::network);
}
