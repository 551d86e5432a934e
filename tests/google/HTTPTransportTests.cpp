/*
 * Drives CurlHTTPTransport against small servers on the loopback interface and checks what send()
 * returns or throws. An HTTP reply of any status tested here comes back as a result, while a
 * broken, refused, silent, oversized or non-HTTP exchange ends in an exception. Most tests
 * register handlers on a LoopbackServer, build a request with get(), adjust its fields and compare
 * the outcome. Handlers run on the server's threads, so the records they share with a test body
 * are guarded by a mutex. The last test needs no server: it feeds a table of base URLs to
 * loopbackOrigin().
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "google/GoogleDriveError.h"
#include "platform/http/CurlHTTPTransport.h"
#include "tests/support/DrippingHTTPServer.h"
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/SSHDServer.h"

using namespace TolvenmarkGoogle;
using namespace TolvenmarkHTTP;

namespace {

using LoopbackServer = TolvenmarkTest::LoopbackHTTPServer;

// Answers one connection with bytes that are not HTTP.
class GarbageServer {
public:
    GarbageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 in the zeroed address, so bind lets the kernel pick a free one and test
        // runs on the same machine do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // getsockname overwrites the address with the one really bound; that is the only way to
        // learn the port the kernel chose.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        // The socket is already listening when the thread starts, so a client may connect as soon
        // as the constructor returns.
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            // A negative result also covers the case where no client ever came: the destructor's
            // shutdown wakes the blocked accept and the thread ends.
            if (client < 0) return;
            // The request is read before the reply is sent, because closing a socket with unread
            // input can reset the connection and lose the reply on its way.
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            // The array includes a terminating NUL, which the write leaves out with sizeof reply -
            // 1.
            const char reply[] = "SSH-2.0-not-a-web-server\r\n";
            (void)!::write(client, reply, sizeof reply - 1);
            ::close(client);
        });
    }
    ~GarbageServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // A std::thread destroyed while still joinable terminates the process, so the join has to
        // happen here, after the shutdown that releases accept.
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sets only the URL and leaves every other field at its default; tests then change the method,
// body, range or limits on the returned copy.
HTTPRequest get(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    return request;
}

}  // namespace

TEST(HTTPTransport, RefusedStatusesAreResultsWithTheirBodyAndHeaders) {
    LoopbackServer fake;
    for (int status : {404, 429, 503}) {
        // The status is captured by value because the handler runs long after this loop's variable
        // is gone.
        fake.server.Get("/s" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("X-Upload-Thing", "v" + std::to_string(status));
            res.set_content("{\"error\":1}", "application/json");
        });
    }
    CurlHTTPTransport transport;
    for (int status : {404, 429, 503}) {
        auto reply = transport.send(get(fake.url("/s" + std::to_string(status))));
        EXPECT_EQ(reply.response.statusCode, status);
        EXPECT_EQ(CloudCore::stringFrom(reply.body), "{\"error\":1}");
        // The header was set as "X-Upload-Thing"; looking it up in another spelling shows that
        // names are matched without regard to case.
        EXPECT_EQ(reply.response.value("x-upload-THING"), "v" + std::to_string(status));
        EXPECT_EQ(reply.response.value("content-type"), "application/json");
        // A header the server did not send must come back as no value.
        EXPECT_FALSE(reply.response.value("Location"));
    }
}

TEST(HTTPTransport, SendsMethodHeadersAndBodyAsGivenWithoutAddedFields) {
    LoopbackServer fake;
    std::mutex lock;
    std::vector<httplib::Request> seen;
    // The request is copied, since httplib's reference is good only while the handler runs and the
    // checks come after the replies.
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        seen.push_back(req);
        res.status = 308;  // no Location: a result, never followed
    };
    fake.server.Post("/p", record);
    fake.server.Put("/p", record);
    fake.server.Patch("/p", record);
    CurlHTTPTransport transport;

    // This request has no body set at all, while the PATCH further down has one that is set but
    // empty. Both must reach the server with a Content-Length of 0.
    HTTPRequest empty = get(fake.url("/p"));
    empty.method = "POST";
    EXPECT_EQ(transport.send(empty).response.statusCode, 308);

    HTTPRequest large = get(fake.url("/p"));
    large.method = "PUT";
    // 3 << 20 is 3145728 bytes, so the last byte in the Content-Range below is 3145727. The value
    // 0x5a is the letter Z, which the check on the received body spells out.
    large.body = CloudCore::Bytes(3 << 20, 0x5a);
    large.setValue("bytes 0-3145727/3145728", "Content-Range");
    large.setValue("application/octet-stream", "content-type");
    large.setValue("application/ignored", "Content-Type");  // replaces, whatever the case
    transport.send(large);

    HTTPRequest emptyPut = get(fake.url("/p"));
    emptyPut.method = "PATCH";
    emptyPut.body = CloudCore::Bytes{};
    transport.send(emptyPut);

    // An assertion that stops the test, because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    // libcurl gives a POST a form content type of its own unless told not to, so the absence of
    // the field has to be checked.
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    EXPECT_EQ(seen[0].get_header_value("Content-Length"), "0");
    EXPECT_EQ(seen[1].method, "PUT");
    // libcurl asks for a 100-continue before sending a large body; that field must not appear
    // either.
    EXPECT_FALSE(seen[1].has_header("Expect"));
    // The value set last wins although the two names differ in case, so the server sees one
    // content type.
    EXPECT_EQ(seen[1].get_header_value("Content-Type"), "application/ignored");
    EXPECT_EQ(seen[1].get_header_value("Content-Range"), "bytes 0-3145727/3145728");
    EXPECT_EQ(seen[1].body, std::string(3 << 20, 'Z'));
    EXPECT_EQ(seen[2].method, "PATCH");
    EXPECT_EQ(seen[2].get_header_value("Content-Length"), "0");
}

TEST(HTTPTransport, ARepliesThatIsNotHTTPIsTheNetworkError) {
    CurlHTTPTransport transport;
    // The lambda turns the thrown error into a value that can be compared. A file URL is something
    // curl may be able to read without any HTTP status, and it must still end as a network error.
    EXPECT_EQ(([&] {
                  try {
                      transport.send(get("file:///etc/hostname"));
                  } catch (const GoogleDriveError& e) {
                      return e;
                  }
                  // Reached when nothing was thrown; the comparison then fails, as this is a
                  // different error from the expected one.
                  return GoogleDriveError::notFound();
              }()),
              GoogleDriveError::network("Not an HTTP response"));

    GarbageServer garbage;
    try {
        transport.send(get("http://127.0.0.1:" + std::to_string(garbage.port()) + "/"));
        FAIL() << "a reply that is not HTTP was accepted";
    } catch (const GoogleDriveError& e) {
        EXPECT_EQ(e, GoogleDriveError::network("Not an HTTP response"));
        // The readable text puts a fixed prefix before the message that was given to network().
        EXPECT_EQ(e.description(), "Can't reach Google Drive: Not an HTTP response");
    }
}

TEST(HTTPTransport, FailedExchangesThrowWithAReadableDescription) {
    LoopbackServer fake;
    // Promises 1000 bytes, sends 10, then drops the connection.
    fake.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // httplib calls the provider again with the offset reached so far: at 0 it writes ten
        // bytes, and at 10 it returns false, which makes the server abandon the reply.
        res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            sink.write("0123456789", 10);
            return true;
        });
    });
    fake.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2048, 'x'), "application/octet-stream");
    });
    CurlHTTPTransport transport;
    EXPECT_THROW(transport.send(get(fake.url("/cut"))), HTTPTransportError);

    HTTPRequest capped = get(fake.url("/big"));
    // The body is 2048 bytes, twice the bound. The transport must throw here rather than hand back
    // the first 1024 bytes as if they were the reply.
    capped.maxResponseBytes = 1024;
    EXPECT_THROW(transport.send(capped), HTTPTransportError);

    // Nothing listens on a port whose listener was just closed.
    int closedPort;
    {
        LoopbackServer gone;
        closedPort = gone.port();
    }
    try {
        transport.send(get("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
        FAIL() << "a refused connection was not reported";
    } catch (const HTTPTransportError& e) {
        EXPECT_FALSE(e.description().empty());
    }
}

TEST(HTTPTransport, AServerThatGoesQuietFailsAfterTheIdleLimit) {
    TolvenmarkTest::SilentServer silent;
    ASSERT_TRUE(silent.ok());
    CurlHTTPTransport transport;
    HTTPRequest request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    // Nothing else ends this exchange, so the limit also sets how long the test takes.
    request.timeout = std::chrono::seconds(1);
    EXPECT_THROW(transport.send(request), HTTPTransportError);
}

TEST(HTTPTransport, ManyThreadsShareTheTransportAndReuseConnections) {
    LoopbackServer fake;
    std::mutex lock;
    // The client's port tells connections apart, so the size of this set is the number of
    // different ones the server saw.
    std::set<int> ports;
    fake.server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard guard(lock);
            ports.insert(req.remote_port);
        }
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    // httplib closes a kept-alive connection after a set number of requests. With 1000 allowed and
    // 200 sent, that count never forces a new connection.
    fake.server.set_keep_alive_max_count(1000);
    EXPECT_EQ(CurlHTTPTransport::shared(), CurlHTTPTransport::shared());
    // Ends before the server, closing its kept-alive connections.
    auto transport = std::make_shared<CurlHTTPTransport>();
    // Eight threads of 25 make 200 requests, while the bound at the end is 3 * 8 = 24 ports.
    // Connections have to be reused, but not strictly one per thread.
    constexpr int threads = 8, perThread = 25;
    std::vector<std::future<bool>> results;
    for (int t = 0; t < threads; ++t) {
        results.push_back(std::async(std::launch::async, [&, t] {
            bool ok = true;
            for (int i = 0; i < perThread; ++i) {
                // Values never repeat because i stays below 1000: thread 3 at step 7 sends 3007. A
                // reply handed to the wrong thread would therefore show up as a mismatch.
                std::string value = std::to_string(t * 1000 + i);
                auto reply = transport->send(get(fake.url("/n?i=" + value)));
                ok = ok && reply.response.statusCode == 200 && CloudCore::stringFrom(reply.body) == value;
            }
            return ok;
        }));
    }
    // get() waits for the worker and rethrows here anything send() threw on its thread.
    for (auto& result : results) EXPECT_TRUE(result.get());
    // Each request on a connection of its own would have used 200 ports.
    EXPECT_LE(ports.size(), static_cast<size_t>(3 * threads)) << ports.size();
}

TEST(HTTPTransport, PlainHTTPGoesOnlyToThisMachine) {
    // The names end in .invalid, a domain reserved so that it never resolves. They vary the port,
    // the case of the scheme and the user part, and one merely begins like a loopback address.
    CurlHTTPTransport transport;
    // Refused before any name is looked up or any connection made.
    for (const char* url : {"http://tolvenmark.invalid/", "http://tolvenmark.invalid:8080/x", "HTTP://tolvenmark.invalid/",
                            "http://user@tolvenmark.invalid/", "http://127.0.0.1.tolvenmark.invalid/"}) {
        try {
            transport.send(get(url));
            FAIL() << url;
        } catch (const HTTPTransportError& e) {
            // A failed name lookup could throw the same type, so the text is what proves that the
            // request was refused by rule.
            EXPECT_NE(e.description().find("only https leaves this machine"), std::string::npos) << url << ": " << e.description();
        }
    }
    LoopbackServer fake;
    fake.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // The counterpart of the refusals: the same scheme works when the host is this machine,
    // whether given by address or by name.
    for (std::string host : {"127.0.0.1", "localhost"})
        EXPECT_EQ(transport.send(get("http://" + host + ":" + std::to_string(fake.port()) + "/ok")).response.statusCode, 200) << host;
}

TEST(HTTPTransport, ACallEndsAtItsTimeOutAndATransferWhenItCrawls) {
    // About nine seconds for the whole reply, a byte at a time: never quiet for long.
    TolvenmarkTest::DrippingHTTPServer dripping(TolvenmarkTest::DrippingHTTPServer::replyWith("0123456789"),
                                               std::chrono::milliseconds(100));
    ASSERT_TRUE(dripping.ok());
    CurlHTTPTransport transport;
    // Both kinds of request get the same one-second timeout. A byte arrives every 100 ms, so a
    // limit that starts afresh with each byte would never expire, and neither kind may depend on
    // such a limit alone.
    for (bool transfer : {false, true}) {
        HTTPRequest request = get(dripping.baseURL() + "/");
        request.timeout = std::chrono::seconds(1);
        request.isTransfer = transfer;
        EXPECT_THROW(transport.send(request), HTTPTransportError) << (transfer ? "transfer" : "call");
    }
}

TEST(HTTPTransport, ARangedReplyKeepsOnlyTheRangeAndOtherRepliesStayBounded) {
    LoopbackServer fake;
    // Each offset has a predictable letter, so a slice shows where it was cut. Offset 1000000
    // leaves 14 after division by 26, which makes the expected ten bytes "opqrstuvwx".
    auto byteAt = [](std::size_t offset) { return static_cast<char>('a' + offset % 26); };
    // The whole file, without end: a server that ignores the range.
    fake.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        // The stream's own count of what it sent, whatever offset the library passes.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/octet-stream", [&, sent](size_t, httplib::DataSink& sink) {
            std::string chunk(65536, ' ');
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(*sent + i);
            *sent += chunk.size();
            // Once the client hangs up the write fails, and returning that result is what ends
            // this otherwise endless stream.
            return sink.write(chunk.data(), chunk.size());
        });
    });
    fake.server.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
        res.status = 206;
        res.set_content(std::string(4096, 'p'), "application/octet-stream");
    });
    fake.server.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(std::string(4096, 'e'), "application/json");
    });
    CurlHTTPTransport transport;

    HTTPRequest whole = get(fake.url("/endless"));
    // The bound of 16 holds the ten wanted bytes but not the million before them, so skipped bytes
    // must not count toward it.
    whole.maxResponseBytes = 16;
    // The end is exclusive: 1000000 to 1000010 is ten bytes.
    whole.range = CloudCore::ByteRange{1000000, 1000010};
    auto reply = transport.send(whole);
    EXPECT_EQ(reply.response.statusCode, 200);
    std::string expected;
    for (std::size_t i = 1000000; i < 1000010; ++i) expected += byteAt(i);
    EXPECT_EQ(CloudCore::stringFrom(reply.body), expected);

    HTTPRequest partial = get(fake.url("/partial"));
    // The server sends 4096 bytes whatever was asked; 15 - 5 = 10 of them may remain.
    partial.range = CloudCore::ByteRange{5, 15};
    EXPECT_EQ(CloudCore::stringFrom(transport.send(partial).body), std::string(10, 'p'));

    // An error's body is no part of the range: the reply bound holds for it.
    HTTPRequest refused = get(fake.url("/refused"));
    // The range is 1 MiB wide and would hold the 4096-byte body, so only the 1024-byte bound can
    // refuse it.
    refused.range = CloudCore::ByteRange{0, 1 << 20};
    refused.maxResponseBytes = 1024;
    try {
        transport.send(refused);
        FAIL() << "an error body over the bound was taken";
    } catch (const HTTPReplyTooLarge& e) {
        // The exception keeps the status, so a caller still learns that the answer was a 404.
        EXPECT_EQ(e.status(), 404);
    }
}

TEST(HTTPTransport, LoopbackOriginsAreTheOnlyOverrides) {
    struct Case {
        const char* base;
        // The origin expected back, or no value when the base must be refused.
        std::optional<std::string> origin;
    };
    // An accepted base loses one trailing slash and keeps its spelling, as LocalHost shows. An
    // IPv4 host must be four plain decimal parts starting with 127, so the short form 127.1 and
    // the leading zero in 0127 are refused. A port must be digits within range, and a path, query
    // or user part rules the base out.
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"https://127.0.0.1", "https://127.0.0.1"},
        {"http://127.255.3.4:1", "http://127.255.3.4:1"},
        {"http://localhost:9", "http://localhost:9"},
        {"https://LocalHost", "https://LocalHost"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"https://[::1]", "https://[::1]"},
        {"http://example.com", std::nullopt},
        {"https://example.com:443", std::nullopt},
        {"http://10.0.0.1", std::nullopt},
        {"http://192.168.1.1:80", std::nullopt},
        {"http://128.0.0.1", std::nullopt},
        {"http://0.0.0.0:80", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://localhost.example.com", std::nullopt},
        {"http://127.1", std::nullopt},
        {"http://0127.0.0.1", std::nullopt},
        {"http://127.0.0.256", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:80x", std::nullopt},
        {"http://[::2]", std::nullopt},
        {"http://[::ffff:127.0.0.1]", std::nullopt},
        {"http://::1", std::nullopt},
        {"http://user@127.0.0.1", std::nullopt},
        {"http://127.0.0.1@example.com", std::nullopt},
        {"http://127.0.0.1/path", std::nullopt},
        {"http://127.0.0.1?x", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"127.0.0.1:80", std::nullopt},
        {"", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loopbackOrigin(c.base), c.origin) << c.base;
}
