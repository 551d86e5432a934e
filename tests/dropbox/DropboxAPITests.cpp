/*
 * Drives the Dropbox client against a local fake server and checks both what it sends and how
 * replies become entries or DropboxError values. A typical test queues faults with failNext, makes
 * a call, and then reads the recorded waits and requests; once the queued faults are used up, the
 * fake answers by itself. Waits are recorded instead of slept, so the retry schedule can be
 * compared exactly. State such as the waits, the request log and the access token lasts through a
 * test, which is why some steps clear it first. Replies that are endless or very slow come from a
 * DrippingHTTPServer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "core/Errors.h"
#include "tests/dropbox/DropboxTestSupport.h"
#include "tests/support/DrippingHTTPServer.h"

namespace DropboxTests {
namespace {

using CloudCore::Bytes;
using nlohmann::json;
using TolvenmarkDropbox::DropboxAPI;
using TolvenmarkDropbox::DropboxEntry;
using TolvenmarkDropbox::DropboxError;
using TolvenmarkTest::DropboxFakeServer;
using Kind = DropboxError::Kind;

// ---- The argument header ----

TEST(DropboxAPIArgHeader, SortedCompactAndPureASCII) {
    // The keys are listed out of order at both levels; nlohmann's default object keeps them sorted
    // whatever the order here.
    json arg = {{"path", "/Ärger/höhe 😀\x7f"}, {"mode", "add"}, {"autorename", false},
                {"cursor", {{"session_id", "s"}, {"offset", 8388608}}}};
    std::string header = DropboxAPI::apiArgHeader(arg);
    EXPECT_EQ(header,
              "{\"autorename\":false,\"cursor\":{\"offset\":8388608,\"session_id\":\"s\"},\"mode\":\"add\","
              "\"path\":\"/\\u00c4rger/h\\u00f6he \\ud83d\\ude00\x7f\"}");
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative and slip
    // through the comparison.
    for (char c : header) EXPECT_LE(static_cast<unsigned char>(c), 0x7F);
    // A backslash in a name stays escaped; it never turns into a character of its own.
    EXPECT_EQ(DropboxAPI::apiArgHeader(json{{"path", "/a\\u007f"}}), "{\"path\":\"/a\\\\u007f\"}");
    // Bytes that are not UTF-8 become U+FFFD instead of failing.
    EXPECT_EQ(DropboxAPI::apiArgHeader(json{{"path", std::string("/a\xff")}}), "{\"path\":\"/a\\ufffd\"}");
}

// ---- Sending ----

class DropboxAPISending : public FakeDropbox {
protected:
    // The base class has to run first, because the next step already uses fake.
    void SetUp() override {
        FakeDropbox::SetUp();
        fake->putFile("/x.txt", CloudCore::bytesFrom("hello"));
    }
    // get_metadata of /x.txt after the scripted replies.
    std::optional<DropboxError> metadataError() {
        // An empty optional means that the call got through in the end.
        return dropboxErrorOf([&] { api->metadata("/x.txt"); });
    }
};

TEST_F(DropboxAPISending, RetriesRateLimitsAndServerErrorsWithGrowingWaits) {
    // One call uses up the five faults with its first try and four retries. The waits between them
    // double from half a second.
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(429, "too_many_requests/.."), 5);
    auto error = metadataError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, DropboxError::rateLimited());
    EXPECT_EQ(waits(), (std::vector<double>{0.5, 1, 2, 4}));
    EXPECT_EQ(fake->count("files/get_metadata"), 5);

    // Waits add up over calls, so they are cleared before the next schedule is compared.
    sleeps.clear();
    // Different faults share one schedule: the 503 costs 0.5 s, the 429 after it 1 s, and the
    // third try gets the real reply for the 5 bytes of "hello".
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(503, "unavailable"));
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(429, "too_many_requests/.."));
    EXPECT_EQ(api->metadata("/x.txt").size, 5);
    EXPECT_EQ(waits(), (std::vector<double>{0.5, 1}));

    sleeps.clear();
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(500, "internal"), 5);
    error = metadataError();
    ASSERT_TRUE(error);
    // When the retries run out, a server error keeps its status and summary, whereas a 429 is
    // reported as rateLimited.
    EXPECT_EQ(*error, DropboxError::server(500, "internal"));
    EXPECT_EQ(waits().size(), 4u);
}

TEST_F(DropboxAPISending, RetryAfterDecidesTheWait) {
    struct Case {
        std::string retryAfter;
        double wait;
    };
    // A plain number is taken as seconds and capped at 30, so 120 and inf both wait 30. A date, a
    // number with a unit and a negative number are not usable, and the wait falls back to the 0.5
    // s of a first retry.
    for (const Case& c : std::vector<Case>{{"2", 2}, {"120", 30}, {"0", 0}, {"1.5", 1.5}, {"inf", 30},
                                           {"Wed, 21 Oct 2015 07:28:00 GMT", 0.5}, {"2s", 0.5}, {"-3", 0.5}}) {
        sleeps.clear();
        auto fault = DropboxFakeServer::errorSummary(429, "too_many_requests/..");
        fault.retryAfter = c.retryAfter;
        fake->failNext("files/get_metadata", fault);
        EXPECT_EQ(api->metadata("/x.txt").name, "x.txt");
        // A wait of 0 is still recorded: that row expects a list with a single zero, not an empty
        // list.
        EXPECT_EQ(waits(), std::vector<double>{c.wait}) << c.retryAfter;
    }
}

TEST_F(DropboxAPISending, StatusesWithoutRetry) {
    struct Case {
        int status;
        std::string summary;
        DropboxError expected;
    };
    // A 409 is told apart by its summary. The order of the tests shows in
    // "path/not_found/conflict/..", which names both and counts as not found. Too many write
    // operations are reported as rateLimited but, unlike a 429, are not tried again.
    const std::vector<Case> cases = {
        {404, "nothing", DropboxError::server(404, "nothing")},
        {600, "odd", DropboxError::server(600, "odd")},
        {400, "bad", DropboxError::server(400, "bad")},
        {403, "no_permission/..", DropboxError::forbidden("no_permission/..")},
        {409, "path/not_found/..", DropboxError::notFound()},
        {409, "path/not_found/conflict/..", DropboxError::notFound()},
        {409, "to/conflict/file/...", DropboxError::conflict()},
        {409, "path/insufficient_space/..", DropboxError::insufficientSpace()},
        {409, "too_many_write_operations/..", DropboxError::rateLimited()},
        {409, "path/too_many_files/.", DropboxError::rateLimited()},
        {409, "path/no_write_permission/..", DropboxError::forbidden("path/no_write_permission/..")},
        {409, "path/disallowed_name/..", DropboxError::forbidden("path/disallowed_name/..")},
        {409, "path/restricted_content/..", DropboxError::forbidden("path/restricted_content/..")},
        {409, "other/..", DropboxError::server(409, "other/..")},
    };
    for (const auto& c : cases) {
        sleeps.clear();
        // The count is taken from the request log, which would otherwise still hold the rows
        // before.
        fake->clearRequests();
        fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(c.status, c.summary));
        auto error = metadataError();
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(*error, c.expected) << c.status << " " << c.summary;
        EXPECT_TRUE(waits().empty());
        // No wait and a single request together rule out an immediate second try as well.
        EXPECT_EQ(fake->count("files/get_metadata"), 1);
    }
    // 501 and 505 are retried like 500.
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(501, "x"));
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(505, "x"));
    sleeps.clear();
    EXPECT_EQ(api->metadata("/x.txt").name, "x.txt");
    EXPECT_EQ(waits().size(), 2u);
}

TEST_F(DropboxAPISending, ErrorSummaryFallsBackToTheBodysStart) {
    DropboxFakeServer::Fault fault;
    fault.status = 400;
    fault.body = std::string(1000, 'e');
    fault.contentType = "text/plain";
    // The body is not JSON, so its first 300 characters stand in for the summary.
    fake->failNext("files/get_metadata", fault);
    EXPECT_EQ(*metadataError(), DropboxError::server(400, std::string(300, 'e')));

    fault.body = "{\"error\": {}}";
    // Valid JSON is not enough: this body holds no summary, so it is used as it stands.
    fake->failNext("files/get_metadata", fault);
    EXPECT_EQ(*metadataError(), DropboxError::server(400, "{\"error\": {}}"));

    // A character cut at the 300th byte becomes U+FFFD.
    fault.body = std::string(299, 'a') + "\xc3\xa9";
    fake->failNext("files/get_metadata", fault);
    // The a's fill bytes 1 to 299, C3 is the 300th and A9 falls off, which leaves half a character
    // to replace.
    EXPECT_EQ(*metadataError(), DropboxError::server(400, std::string(299, 'a') + "\xef\xbf\xbd"));
}

TEST_F(DropboxAPISending, OneRefreshOnUnauthorized) {
    EXPECT_EQ(api->metadata("/x.txt").name, "x.txt");
    // The first call has no access token yet and has to fetch one.
    EXPECT_EQ(fake->tokenRequests(), 1);
    // An expired token is dropped, a new one fetched and the request sent again without waiting.
    fake->expireAccessTokens();
    EXPECT_EQ(api->metadata("/x.txt").name, "x.txt");
    EXPECT_EQ(fake->tokenRequests(), 2);
    EXPECT_TRUE(waits().empty());

    // The first 401 is answered with a refresh, the second ends the call, and the error carries
    // the summary of the second.
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(401, "invalid_access_token/first"));
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(401, "invalid_access_token/second"));
    EXPECT_EQ(*metadataError(), DropboxError::authenticationFailed("invalid_access_token/second"));

    // The refresh does not reset the retry budget, and a later 401 still ends the call.
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(401, "a"));
    // In order, the first 401 leads to a refresh without a wait, the two 503s wait 0.5 s and 1 s,
    // and the last 401 ends the call because the one refresh is spent.
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(503, "b"), 2);
    fake->failNext("files/get_metadata", DropboxFakeServer::errorSummary(401, "c"));
    sleeps.clear();
    EXPECT_EQ(*metadataError(), DropboxError::authenticationFailed("c"));
    EXPECT_EQ(waits(), (std::vector<double>{0.5, 1}));
}

TEST_F(DropboxAPISending, TransportFailuresAreNetworkErrorsWithoutRetry) {
    DropboxFakeServer::Fault dropped;
    dropped.status = 200;
    dropped.body = std::string(1000, '{');
    dropped.drop = true;
    fake->failNext("files/get_metadata", dropped);
    auto error = metadataError();
    ASSERT_TRUE(error);
    // The reply announced status 200, yet the error is a network one: what counts is that the
    // exchange broke off.
    EXPECT_EQ(error->kind(), Kind::network);
    // The mount is then shown as offline, not as being in error.
    EXPECT_EQ(error->mountState(), CloudCore::MountStatus::State::offline);
    EXPECT_EQ(fake->count("files/get_metadata"), 1);

    // Nothing listens: the refresh itself fails to connect.
    std::string base = fake->baseURL();
    // The address had to be read before this, as it belongs to the fake. From here on fake is
    // empty and must not be used again in this test.
    fake.reset();
    // Builds an OAuth client of its own on the old address, so that the refresh is what runs into
    // the closed port.
    error = dropboxErrorOf([&] { TolvenmarkDropbox::DropboxOAuth(DropboxFakeServer::appKey, http, *TolvenmarkDropbox::DropboxEndpoints::at(base)).refresh("r"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::network);
    EXPECT_THAT(error->description(), ::testing::StartsWith("Can't reach Dropbox: "));
}

TEST_F(DropboxAPISending, UndecodableRepliesAreServerErrors) {
    DropboxFakeServer::Fault reply;
    reply.status = 200;
    // The bodies break one rule each: no JSON, no name, an unknown tag, a fraction in a date, a
    // size given as text and a negative size. The status of 200 is kept in the error.
    for (std::string body : {"not json", "{}", "{\"name\": \"x\", \".tag\": \"symlink\"}",
                             "{\"name\": \"x\", \"server_modified\": \"2024-05-06T07:08:09.5Z\"}",
                             "{\"name\": \"x\", \"size\": \"12\"}", "{\"name\": \"x\", \"size\": -1}"}) {
        reply.body = body;
        fake->failNext("files/get_metadata", reply);
        EXPECT_EQ(*metadataError(), DropboxError::server(200, "Unexpected response from Dropbox")) << body;
    }
}

// ---- Requests ----

using DropboxAPIRequests = FakeDropbox;

TEST_F(DropboxAPIRequests, ListingFollowsCursorsAndLeavesDeletedEntriesOut) {
    // File i holds i bytes, so the size of an entry can be checked against its name.
    for (int i = 0; i < 5; ++i) fake->putFile("/f/" + std::to_string(i), Bytes(i));
    fake->setPageLimit(2);
    auto entries = api->listFolder("/f");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4].name, "4");
    EXPECT_EQ(entries[4].size, 4);
    // Five entries at two to a page: the first request gives 2, and the two that continue it give
    // 2 and 1.
    EXPECT_EQ(fake->count("files/list_folder/continue"), 2);
    auto first = fake->requests("files/list_folder").at(0);
    // The client asks for 2000 entries whatever the server then puts on a page.
    EXPECT_EQ(first.args, (json{{"path", "/f"}, {"limit", 2000}, {"include_non_downloadable_files", false}}));

    DropboxFakeServer::Fault page;
    page.status = 200;
    page.body = R"({"entries": [{"name": "a", "size": 3}, {".tag": "deleted", "name": "gone"}],
                    "cursor": "c1", "has_more": true})";
    // The first entry of this page has no .tag and is expected to count as a file; the deleted one
    // is dropped.
    fake->failNext("files/list_folder", page);
    page.body = R"({"entries": [{".tag": "folder", "name": "b"}], "cursor": "c2", "has_more": false})";
    fake->failNext("files/list_folder/continue", page);
    entries = api->listFolder("");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, DropboxEntry::Kind::file);
    EXPECT_EQ(entries[1].kind, DropboxEntry::Kind::folder);
    // The cursor c2 came with has_more false, so the last request to continue is still the one for
    // c1.
    EXPECT_EQ(fake->requests("files/list_folder/continue").back().args, (json{{"cursor", "c1"}}));

    // A server that hands out the same cursor again would page for ever: the listing fails.
    page.body = R"({"entries": [{"name": "a"}], "cursor": "same", "has_more": true})";
    // The first page may hand out this cursor; getting it again in reply to itself is what ends
    // the listing.
    fake->failNext("files/list_folder", page);
    fake->failNext("files/list_folder/continue", page);
    EXPECT_EQ(*dropboxErrorOf([&] { api->listFolder("/f"); }), DropboxError::server(200, "Unexpected response from Dropbox"));
    EXPECT_EQ(fake->requests("files/list_folder/continue").back().args, (json{{"cursor", "same"}}));

    // The fake, like Dropbox, refuses "/" for the root: the client never sends it.
    EXPECT_EQ(dropboxErrorOf([&] { api->listFolder("/"); })->status(), 400);
    // A missing folder is an error and not an empty listing.
    EXPECT_EQ(*dropboxErrorOf([&] { api->listFolder("/missing"); }), DropboxError::notFound());
}

TEST_F(DropboxAPIRequests, EntryDates) {
    DropboxFakeServer::Fault reply;
    reply.status = 200;
    reply.body = R"({"name": "x", "client_modified": "2024-01-02T03:04:05Z", "server_modified": "2024-02-02T03:04:05+01:00"})";
    fake->failNext("files/get_metadata", reply);
    auto entry = api->metadata("/x");
    // Both dates are present here, and modified gives the client's.
    EXPECT_EQ(CloudCore::dates::iso8601(*entry.modified()), "2024-01-02T03:04:05Z");
    // 03:04:05 at an offset of +01:00 is 02:04:05 in UTC.
    EXPECT_EQ(CloudCore::dates::iso8601(*entry.serverModified), "2024-02-02T02:04:05Z");
    entry.clientModified.reset();
    // Without the client's date, modified falls back on the server's.
    EXPECT_EQ(entry.modified(), entry.serverModified);
}

TEST_F(DropboxAPIRequests, DownloadRanges) {
    Bytes content = pattern(100);
    fake->putFile("/d.bin", content);
    EXPECT_EQ(api->download("/d.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 20));
    // ByteRange leaves its upper bound out, while an HTTP range includes its last byte, so {10,
    // 20} goes out as 10-19.
    EXPECT_EQ(fake->requests("files/download").back().range, "bytes=10-19");
    EXPECT_EQ(fake->requests("files/download").back().contentType, "");
    // A range that runs past the end gives the 10 bytes there are and no error.
    EXPECT_EQ(api->download("/d.bin", {90, 200}), Bytes(content.begin() + 90, content.end()));
    EXPECT_TRUE(api->download("/d.bin", {100, 110}).empty());  // 416
    fake->clearRequests();
    // An empty range is answered without a request. It could not be put into a header anyway: {5,
    // 5} would become 5-4.
    EXPECT_TRUE(api->download("/d.bin", {5, 5}).empty());
    EXPECT_EQ(fake->count("files/download"), 0);

    // A server that ignores the range: the asked bytes are cut out of the whole body.
    DropboxFakeServer::Fault whole;
    whole.status = 200;
    whole.contentType = "application/octet-stream";
    whole.body = std::string(content.begin(), content.end());
    // With status 200 the body starts at byte 0 of the file, so the first 10 bytes have to be
    // skipped.
    fake->failNext("files/download", whole);
    EXPECT_EQ(api->download("/d.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 20));
    whole.body = whole.body.substr(0, 15);
    fake->failNext("files/download", whole);
    // The body now ends at byte 15, so 5 of the 10 bytes asked for are left.
    EXPECT_EQ(api->download("/d.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 15));

    // A partial reply longer than the range asked for: only the asked bytes are kept.
    DropboxFakeServer::Fault partial = whole;
    partial.status = 206;
    partial.body = std::string(content.begin() + 10, content.begin() + 40);
    fake->failNext("files/download", partial);
    // With status 206 the body already starts at byte 10, so nothing is skipped: of the 30 bytes
    // sent, the first 10 are kept.
    EXPECT_EQ(api->download("/d.bin", {10, 20}), Bytes(content.begin() + 10, content.begin() + 20));
}

TEST_F(DropboxAPIRequests, UploadArguments) {
    // 12.7 seconds past the minute goes as 12.
    auto when = CloudCore::dates::parseISO8601("2024-05-06T07:08:12Z").value() + std::chrono::milliseconds(700);
    // The third argument decides the mode: false sends "add", which does not replace other
    // content, and true sends "overwrite".
    auto entry = api->upload("/Ünïcode/a.txt", CloudCore::bytesFrom("abc"), false, when);
    EXPECT_EQ(entry.size, 3);
    auto sent = fake->requests("files/upload").back();
    EXPECT_EQ(sent.args, (json{{"path", "/Ünïcode/a.txt"}, {"mode", "add"}, {"autorename", false}, {"mute", true},
                               {"client_modified", "2024-05-06T07:08:12Z"}}));
    // Encoding the recorded arguments again must give the very text that was sent, which ties the
    // request to the header rules tested above.
    EXPECT_EQ(sent.argHeader, DropboxAPI::apiArgHeader(sent.args));
    EXPECT_EQ(sent.contentType, "application/octet-stream");
    // The path is looked up in another case on purpose, as the fake treats both spellings as one
    // file.
    EXPECT_EQ(fake->clientModified("/ünïcode/A.TXT"), CloudCore::dates::truncatedToSeconds(when));

    // "add" onto different content conflicts; onto the same content it does not.
    EXPECT_EQ(*dropboxErrorOf([&] { api->upload("/Ünïcode/a.txt", CloudCore::bytesFrom("xyz"), false, std::nullopt); }),
              DropboxError::conflict());
    EXPECT_NO_THROW(api->upload("/Ünïcode/a.txt", CloudCore::bytesFrom("abc"), false, std::nullopt));
    api->upload("/Ünïcode/a.txt", CloudCore::bytesFrom("xyz"), true, std::nullopt);
    // Without a date the key is left out, not sent as null.
    EXPECT_FALSE(fake->requests("files/upload").back().args.contains("client_modified"));
    EXPECT_EQ(fake->requests("files/upload").back().args["mode"], "overwrite");
    EXPECT_EQ(fake->fileContent("/ünïcode/a.txt"), CloudCore::bytesFrom("xyz"));

    DropboxFakeServer::Fault empty;
    empty.status = 200;
    empty.body = "null";
    // The body null is valid JSON that holds no entry, and it gets a message of its own, apart
    // from the one for unexpected replies.
    fake->failNext("files/upload", empty);
    EXPECT_EQ(*dropboxErrorOf([&] { api->upload("/b", {}, true, std::nullopt); }), DropboxError::server(200, "Empty response"));
}

TEST_F(DropboxAPIRequests, UploadSessionsInPiecesOfEightMiB) {
    constexpr std::int64_t chunk = DropboxAPI::uploadChunk;
    struct Case {
        std::int64_t size;
        std::vector<std::string> routes;
        std::vector<std::size_t> bodies;
    };
    // The start request carries the first piece and the finish request the last. A file of exactly
    // one piece therefore finishes with an empty body, and one byte more finishes with 1. 20 MiB
    // is 8 + 8 + 4, which needs one append in between.
    const std::vector<Case> cases = {
        {chunk, {"files/upload_session/start", "files/upload_session/finish"}, {std::size_t(chunk), 0}},
        {chunk + 1, {"files/upload_session/start", "files/upload_session/finish"}, {std::size_t(chunk), 1}},
        {20 << 20,
         {"files/upload_session/start", "files/upload_session/append_v2", "files/upload_session/finish"},
         {std::size_t(chunk), std::size_t(chunk), 4 << 20}},
    };
    for (const auto& c : cases) {
        Bytes content = pattern(static_cast<std::size_t>(c.size), static_cast<unsigned>(c.size));
        fake->clearRequests();
        auto when = CloudCore::dates::parseISO8601("2024-05-06T07:08:09Z");
        // The client asks for each piece by offset and length while it uploads, so content must
        // stay alive and unchanged until the call returns.
        auto entry = api->uploadSession("/big.bin", c.size, when, [&](std::int64_t offset, std::int64_t length) {
            return Bytes(content.begin() + offset, content.begin() + offset + length);
        });
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ(fake->fileContent("/big.bin"), content);
        auto sent = fake->requests();
        // The first row also has to fetch an access token, and that request is not part of the
        // session.
        std::erase_if(sent, [](const auto& r) { return r.route == "oauth2/token"; });
        ASSERT_EQ(sent.size(), c.routes.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].route, c.routes[i]);
            EXPECT_EQ(sent[i].bodySize, c.bodies[i]);
        }
        // The offset tells how much was sent before the finish: 20 MiB - 4 MiB = 16 MiB in the
        // last row, and the full size in the first, whose last body is empty.
        EXPECT_EQ(sent.back().args["cursor"]["offset"], c.size - static_cast<std::int64_t>(c.bodies.back()));
        EXPECT_EQ(sent.back().args["commit"],
                  (json{{"path", "/big.bin"}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true},
                        {"client_modified", "2024-05-06T07:08:09Z"}}));
    }
}

TEST_F(DropboxAPIRequests, ASessionWhoseSourceComesUpShortFails) {
    // A copy that shrank mid-upload would otherwise send empty appends for ever.
    int calls = 0;
    try {
        // The size promises three full pieces, but the source gives 10 bytes for the second.
        api->uploadSession("/short.bin", 3 * DropboxAPI::uploadChunk, std::nullopt, [&](std::int64_t offset, std::int64_t length) {
            ++calls;
            return offset == 0 ? Bytes(static_cast<std::size_t>(length)) : Bytes(10);
        });
        // Reached when the upload returns normally; without this line the catch block would be
        // skipped and the missing error go unnoticed.
        FAIL() << "no error";
    } catch (const CloudCore::POSIXError& error) {
        EXPECT_EQ(error.code(), EIO);
    }
    // The short piece ends the upload at once: the source is not asked again for the rest.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(fake->exists("/short.bin"));
    // The session was not finished, so the piece already sent does not become a file.
    EXPECT_EQ(fake->count("files/upload_session/finish"), 0);
}

TEST_F(DropboxAPIRequests, FoldersMovesDeletionsSpaceAndAccount) {
    DropboxFakeServer::Fault made;
    made.status = 200;
    made.body = R"({"metadata": {".tag": "file", "name": "New", "path_display": "/New", "size": 5,
                    "server_modified": "2024-01-01T00:00:00Z"}})";
    // The scripted reply calls the new folder a file and gives it a size and a date.
    fake->failNext("files/create_folder_v2", made);
    auto folder = api->createFolder("/New");
    // The entry is a folder with the optional fields empty all the same, so createFolder does not
    // take them from the reply.
    EXPECT_EQ(folder, (DropboxEntry{DropboxEntry::Kind::folder, "New", "/New", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    folder = api->createFolder("/Real");
    EXPECT_TRUE(fake->isFolder("/real"));
    EXPECT_EQ(fake->requests("files/create_folder_v2").back().args, (json{{"path", "/Real"}, {"autorename", false}}));
    // Paths are compared without regard to case, so /REAL is the folder made as /Real.
    EXPECT_EQ(*dropboxErrorOf([&] { api->createFolder("/REAL"); }), DropboxError::conflict());

    fake->putFile("/Real/a", CloudCore::bytesFrom("a"));
    auto moved = api->move("/Real", "/Other");
    EXPECT_EQ(moved.name, "Other");
    EXPECT_EQ(fake->requests("files/move_v2").back().args, (json{{"from_path", "/Real"}, {"to_path", "/Other"}, {"autorename", false}}));
    // Moving the folder took the file inside along.
    EXPECT_EQ(fake->fileContent("/other/a"), CloudCore::bytesFrom("a"));
    api->remove("/Other");
    EXPECT_FALSE(fake->exists("/other/a"));
    // Removing what is already gone is reported and not passed over in silence.
    EXPECT_EQ(*dropboxErrorOf([&] { api->remove("/Other"); }), DropboxError::notFound());

    // Calls without arguments carry neither a body nor a Content-Type (the fake refuses a form one).
    fake->setSpace(100, std::nullopt);
    auto usage = api->spaceUsage();
    EXPECT_EQ(usage.used, 100);
    // No quota is an empty optional, which a caller can tell apart from a quota of 0.
    EXPECT_FALSE(usage.allocated);
    EXPECT_EQ(fake->requests("users/get_space_usage").back().contentType, "");
    fake->setSpace(100, 1000);
    EXPECT_EQ(api->spaceUsage().allocated, 1000);

    fake->setAccount("me@example.com", std::nullopt);
    auto account = api->currentAccount();
    EXPECT_EQ(account.email, "me@example.com");
    EXPECT_FALSE(account.name);
}

}  // namespace
}  // namespace DropboxTests

namespace DropboxTests {
namespace {

TEST_F(DropboxAPISending, RepliesOverTheirCallsBoundOrNestedTooDeepAreRefused) {
    const DropboxError unexpected = DropboxError::server(200, "Unexpected response from Dropbox");
    DropboxFakeServer::Fault reply;
    reply.status = 200;
    // Left without its closing brace, so that the replies below can add a member before they close
    // it.
    const std::string entry = R"({".tag":"file","name":"x.txt","size":5)";
    // A metadata reply of megabytes, and one whose extra member nests a hundred levels deep.
    reply.body = entry + R"(,"pad":")" + std::string(2 << 20, ' ') + "\"}";
    // The reply is valid and has the fields of an entry, so its 2 MiB of padding must be the
    // reason for the refusal.
    fake->failNext("files/get_metadata", reply);
    EXPECT_EQ(*metadataError(), unexpected);
    reply.body = entry + R"(,"pad":)" + std::string(100, '[') + std::string(100, ']') + "}";
    // The brackets balance and sit in a member that an entry does not use, so the depth is checked
    // for the reply as a whole.
    fake->failNext("files/get_metadata", reply);
    EXPECT_EQ(*metadataError(), unexpected);
    // Brackets inside strings are text, not nesting.
    reply.body = entry + R"(,"pad":")" + std::string(100, '{') + "\"}";
    // A check that counted brackets without following the quotes would refuse this reply.
    fake->failNext("files/get_metadata", reply);
    EXPECT_EQ(api->metadata("/x.txt").size, 5);

    // A listing page may be larger than a metadata reply, but not without bound.
    const std::string page = R"({"entries":[)" + entry + R"(}],"cursor":"c","has_more":false,"pad":")";
    // 2 MiB of padding pass for a listing and 9 MiB do not, so its bound lies between the two,
    // above the one for metadata.
    reply.body = page + std::string(2 << 20, ' ') + "\"}";
    fake->failNext("files/list_folder", reply);
    EXPECT_EQ(api->listFolder("").size(), 1u);
    reply.body = page + std::string(9 << 20, ' ') + "\"}";
    fake->failNext("files/list_folder", reply);
    EXPECT_EQ(*dropboxErrorOf([&] { api->listFolder(""); }), unexpected);

    // A refused reply's body is bounded too: its status is kept.
    reply.status = 500;
    reply.body = std::string(2 << 20, ' ');
    // One fault is queued, so a second try would have succeeded. The error shows that an oversized
    // 500 ends the call, unlike the plain 500 tested above.
    fake->failNext("files/get_metadata", reply);
    EXPECT_EQ(*metadataError(), DropboxError::server(500, "Unexpected response from Dropbox"));
    // And a token reply.
    reply.status = 200;
    reply.body = R"({"access_token":"t","pad":")" + std::string(2 << 20, ' ') + "\"}";
    fake->failNext("oauth2/token", reply);
    // The refresh is called directly, since a request to the API could make do with a token it
    // already has.
    EXPECT_EQ(*dropboxErrorOf([&] { oauth->refresh(fake->refreshToken()); }), unexpected);
}

TEST_F(DropboxAPIRequests, DownloadsNeverTakeMoreThanTheirRangeWhereverItLies) {
    // A server that ignores every range and sends an endless file.
    auto byteAt = [](std::size_t offset) { return static_cast<std::uint8_t>(offset % 251); };
    TolvenmarkTest::DrippingHTTPServer endless(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n", std::chrono::milliseconds(0),
        [&](std::size_t sent) {
            // The offset in sent carries the pattern on from block to block. A block has 65,536
            // bytes, which is no multiple of 251, so bytes taken from the wrong block would not
            // match.
            std::string block(1 << 16, ' ');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(byteAt(sent + i));
            return block;
        });
    ASSERT_TRUE(endless.ok());
    auto elsewhere = endpoints;
    // The downloads alone are sent to the endless server; access tokens still come from the
    // fixture's source.
    elsewhere.contentBase = endless.baseURL() + "/2/";
    DropboxAPI endlessAPI(tokens, http, [](double) {}, elsewhere);
    // The last range lies past the 64 MiB a reply could once hold.
    for (CloudCore::ByteRange range : {CloudCore::ByteRange{0, 10}, CloudCore::ByteRange{70 << 20, (70 << 20) + 4096}}) {
        Bytes expected;
        for (auto i = range.lowerBound; i < range.upperBound; ++i) expected.push_back(byteAt(static_cast<std::size_t>(i)));
        // The second range starts at 70 << 20 = 73,400,320, and the server begins at byte 0, so
        // the client has to pass over all of that and keep 4,096 bytes. It must also stop reading
        // by itself, because the body has no end.
        EXPECT_EQ(endlessAPI.download("/big", range), expected) << range.lowerBound;
    }
}

// Calls that give up after a second and transfers after a second of crawl, against a server that
// drips every reply, whole and valid, over seconds.
TEST_F(DropboxAPISending, NoRequestOutlastsItsTimeOutAgainstADrippingServer) {
    TolvenmarkHTTP::HTTPTimeouts timeouts{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
    // A little arrives every 100 ms, so a time-out that counts silence alone would not fire; the
    // limit has to look at the total time or the speed.
    TolvenmarkTest::DrippingHTTPServer dripping(
        TolvenmarkTest::DrippingHTTPServer::replyWith(R"({".tag":"file","name":"x.txt","size":5})"), std::chrono::milliseconds(100));
    ASSERT_TRUE(dripping.ok());
    auto slow = endpoints;
    // Calls and transfers both go to the slow server, while the token source keeps its own
    // endpoints and is not slowed down.
    slow.rpcBase = slow.contentBase = dripping.baseURL() + "/2/";
    DropboxAPI stuck(tokens, http, [](double) {}, slow, timeouts);
    // The reply would be valid if it were waited for, so the error can come only from giving up.
    EXPECT_EQ(dropboxErrorOf([&] { stuck.metadata("/x.txt"); })->kind(), Kind::network);
    EXPECT_EQ(dropboxErrorOf([&] { stuck.download("/x.txt", {0, 5}); })->kind(), Kind::network);
}

TEST(DropboxTokenSourceDeadline, ARefreshStuckOnADrippingServerFailsEveryoneWaitingForIt) {
    TolvenmarkTest::DrippingHTTPServer dripping(
        TolvenmarkTest::DrippingHTTPServer::replyWith(R"({"access_token":"t","expires_in":14400})"), std::chrono::milliseconds(100));
    ASSERT_TRUE(dripping.ok());
    auto http = std::make_shared<TolvenmarkHTTP::CurlHTTPTransport>();
    TolvenmarkHTTP::HTTPTimeouts timeouts{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
    // Here the token endpoint itself drips, so the time-outs have to be given to the OAuth client.
    TolvenmarkDropbox::DropboxTokenSource tokens(
        TolvenmarkDropbox::DropboxOAuth("key", http, *TolvenmarkDropbox::DropboxEndpoints::at(dripping.baseURL()),
                                        CloudCore::now, timeouts),
        "refresh");
    // Declared after tokens and therefore destroyed first. A future from std::async waits for its
    // thread when destroyed, so no caller outlives the token source it refers to.
    std::vector<std::future<std::optional<DropboxError>>> callers;
    // The async policy gives each caller a thread, so that they overlap and can wait for the same
    // refresh; deferred ones would run one after another inside get.
    for (int i = 0; i < 3; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return dropboxErrorOf([&] { tokens.accessToken(); }); }));
    for (auto& caller : callers) {
        // All three must come back with the error. If a failed refresh told just the caller that
        // started it, this get would hang for the others.
        auto error = caller.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::network);
    }
}

TEST(DropboxEndpointsOverride, ReachesOnlyThisMachine) {
    using TolvenmarkDropbox::DropboxEndpoints;
    for (const char* base : {"http://localhost:9", "https://[::1]:8443/", "http://127.3.2.1"}) {
        ::setenv(DropboxEndpoints::overrideVariable, base, 1);
        EXPECT_EQ(DropboxEndpoints::fromEnvironment(), *DropboxEndpoints::at(base)) << base;
    }
    // The host has to be taken from the parsed URL and compared whole: one of these merely begins
    // like a loopback address, and in another localhost is the user name before the real host.
    // Addresses of a private network belong to other machines, and a loopback host does not make
    // up for the wrong scheme.
    for (const char* base : {"http://example.com", "https://example.com", "http://192.168.1.10:8080", "https://10.1.2.3",
                             "http://127.0.0.1.example.com", "http://localhost@example.com", "ftp://127.0.0.1"}) {
        EXPECT_FALSE(DropboxEndpoints::at(base)) << base;
        ::setenv(DropboxEndpoints::overrideVariable, base, 1);
        // at refuses with an empty optional, but fromEnvironment has to throw: falling back
        // quietly would send requests meant for a test server to the standard endpoints.
        auto error = dropboxErrorOf([] { DropboxEndpoints::fromEnvironment(); });
        ASSERT_TRUE(error) << base;
        EXPECT_EQ(error->kind(), Kind::invalidConfiguration);
        // Searching backwards from position 0 can match at the very start alone, so this checks a
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(error->description().rfind("TOLVENMARK_DROPBOX_BASE_URL must be an http or https origin of this machine", 0), 0u)
            << error->description();
    }
    ::unsetenv(DropboxEndpoints::overrideVariable);
    // The variable belongs to the whole process, so it had to be removed before the standard
    // endpoints could be expected again.
    EXPECT_EQ(DropboxEndpoints::fromEnvironment(), DropboxEndpoints::standard());
}

}  // namespace
}  // namespace DropboxTests
