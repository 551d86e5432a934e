#include "tests/support/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace TolvenmarkTest {

namespace {

// httplib listens with a queue of 5; more clients connecting at once would wait for the kernel's
// SYN retry (a second). Listening again on the socket deepens its queue.
void deepenListenQueue(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            ::listen(fd, SOMAXCONN);
            return;
        }
    }
}

}  // namespace

LoopbackHTTPServer::LoopbackHTTPServer() {
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Replies go out as headers and body in separate writes; Nagle would hold the body back.
    server.set_tcp_nodelay(true);
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no loopback port for the test server");
    deepenListenQueue(port_);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    server.stop();
    thread_.join();
}

std::string LoopbackHTTPServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace TolvenmarkTest
