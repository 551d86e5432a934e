#pragma once
#include <httplib.h>

#include <string>
#include <thread>

namespace TolvenmarkTest {

// An httplib server on a free loopback port, serving on its own threads from construction to
// destruction. It takes many connections at once: a deep listen queue, and a server thread per
// kept-alive client connection, so idle connections block nobody.
class LoopbackHTTPServer {
public:
    LoopbackHTTPServer();
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path = "") const;

    // Routes are added here before the first request that needs them.
    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace TolvenmarkTest
