#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TolvenmarkTest {

// A loopback server that answers every request with one whole HTTP reply sent a byte at a time,
// `interval` apart: a server that never goes quiet, yet takes (reply length × interval) to
// answer. With an `endless` body it then goes on sending, at full speed, the blocks it makes
// (each given the count of body bytes sent before it), until the client leaves. Each connection
// is served on a thread of its own; the destructor ends them all.
class DrippingHTTPServer {
public:
    using Body = std::function<std::string(std::size_t sent)>;
    DrippingHTTPServer(std::string reply, std::chrono::milliseconds interval, Body endless = {});
    ~DrippingHTTPServer();
    DrippingHTTPServer(const DrippingHTTPServer&) = delete;
    DrippingHTTPServer& operator=(const DrippingHTTPServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    // Connections accepted so far.
    int connections() const { return connections_; }

    // A 200 reply with the body and its length.
    static std::string replyWith(const std::string& body, const std::string& contentType = "application/json");

private:
    void serve(int client);

    std::string reply_;
    std::chrono::milliseconds interval_;
    Body endless_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace TolvenmarkTest
