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
#include "tests/support/LoopbackHTTPServer.h"
#include "tests/support/SSHDServer.h"

using namespace TolvenmarkGoogle;
using TolvenmarkHTTP::CurlHTTPTransport;

namespace {

using LoopbackServer = TolvenmarkTest::LoopbackHTTPServer;

// Answers one connection with bytes that are not HTTP.
class GarbageServer {
public:
    GarbageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            const char reply[] = "SSH-2.0-not-a-web-server\r\n";
            (void)!::write(client, reply, sizeof reply - 1);
            ::close(client);
        });
    }
    ~GarbageServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

HTTPRequest get(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    return request;
}

}  // namespace

TEST(HTTPTransport, RefusedStatusesAreResultsWithTheirBodyAndHeaders) {
    LoopbackServer fake;
    for (int status : {404, 429, 503}) {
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
        EXPECT_EQ(reply.response.value("x-upload-THING"), "v" + std::to_string(status));
        EXPECT_EQ(reply.response.value("content-type"), "application/json");
        EXPECT_FALSE(reply.response.value("Location"));
    }
}

TEST(HTTPTransport, SendsMethodHeadersAndBodyAsGivenWithoutAddedFields) {
    LoopbackServer fake;
    std::mutex lock;
    std::vector<httplib::Request> seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        seen.push_back(req);
        res.status = 308;  // no Location: a result, never followed
    };
    fake.server.Post("/p", record);
    fake.server.Put("/p", record);
    fake.server.Patch("/p", record);
    CurlHTTPTransport transport;

    HTTPRequest empty = get(fake.url("/p"));
    empty.method = "POST";
    EXPECT_EQ(transport.send(empty).response.statusCode, 308);

    HTTPRequest large = get(fake.url("/p"));
    large.method = "PUT";
    large.body = CloudCore::Bytes(3 << 20, 0x5a);
    large.setValue("bytes 0-3145727/3145728", "Content-Range");
    large.setValue("application/octet-stream", "content-type");
    large.setValue("application/ignored", "Content-Type");  // replaces, whatever the case
    transport.send(large);

    HTTPRequest emptyPut = get(fake.url("/p"));
    emptyPut.method = "PATCH";
    emptyPut.body = CloudCore::Bytes{};
    transport.send(emptyPut);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_FALSE(seen[0].has_header("Content-Type"));
    EXPECT_EQ(seen[0].get_header_value("Content-Length"), "0");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_FALSE(seen[1].has_header("Expect"));
    EXPECT_EQ(seen[1].get_header_value("Content-Type"), "application/ignored");
    EXPECT_EQ(seen[1].get_header_value("Content-Range"), "bytes 0-3145727/3145728");
    EXPECT_EQ(seen[1].body, std::string(3 << 20, 'Z'));
    EXPECT_EQ(seen[2].method, "PATCH");
    EXPECT_EQ(seen[2].get_header_value("Content-Length"), "0");
}

TEST(HTTPTransport, ARepliesThatIsNotHTTPIsTheNetworkError) {
    CurlHTTPTransport transport;
    EXPECT_EQ(([&] {
                  try {
                      transport.send(get("file:///etc/hostname"));
                  } catch (const GoogleDriveError& e) {
                      return e;
                  }
                  return GoogleDriveError::notFound();
              }()),
              GoogleDriveError::network("Not an HTTP response"));

    GarbageServer garbage;
    try {
        transport.send(get("http://127.0.0.1:" + std::to_string(garbage.port()) + "/"));
        FAIL() << "a reply that is not HTTP was accepted";
    } catch (const GoogleDriveError& e) {
        EXPECT_EQ(e, GoogleDriveError::network("Not an HTTP response"));
        EXPECT_EQ(e.description(), "Can't reach Google Drive: Not an HTTP response");
    }
}

TEST(HTTPTransport, FailedExchangesThrowWithAReadableDescription) {
    LoopbackServer fake;
    // Promises 1000 bytes, sends 10, then drops the connection.
    fake.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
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
    request.timeout = std::chrono::seconds(1);
    EXPECT_THROW(transport.send(request), HTTPTransportError);
}

TEST(HTTPTransport, ManyThreadsShareTheTransportAndReuseConnections) {
    LoopbackServer fake;
    std::mutex lock;
    std::set<int> ports;
    fake.server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard guard(lock);
            ports.insert(req.remote_port);
        }
        res.set_content(req.get_param_value("i"), "text/plain");
    });
    fake.server.set_keep_alive_max_count(1000);
    EXPECT_EQ(CurlHTTPTransport::shared(), CurlHTTPTransport::shared());
    // Ends before the server, closing its kept-alive connections.
    auto transport = std::make_shared<CurlHTTPTransport>();
    constexpr int threads = 8, perThread = 25;
    std::vector<std::future<bool>> results;
    for (int t = 0; t < threads; ++t) {
        results.push_back(std::async(std::launch::async, [&, t] {
            bool ok = true;
            for (int i = 0; i < perThread; ++i) {
                std::string value = std::to_string(t * 1000 + i);
                auto reply = transport->send(get(fake.url("/n?i=" + value)));
                ok = ok && reply.response.statusCode == 200 && CloudCore::stringFrom(reply.body) == value;
            }
            return ok;
        }));
    }
    for (auto& result : results) EXPECT_TRUE(result.get());
    // Each request on a connection of its own would have used 200 ports.
    EXPECT_LE(ports.size(), static_cast<size_t>(3 * threads)) << ports.size();
}
