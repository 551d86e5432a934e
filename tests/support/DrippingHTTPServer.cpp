/*
 * Accepts loopback connections on one thread and gives each a thread of its own, which reads the
 * request header, trickles out the reply and then, if a block maker was given, streams its blocks.
 * The stop flag ties the threads together: the polling loops look at it at least every 50 ms. The
 * destructor must end the accepting first, then wake and join the connection threads, and close
 * the sockets last.
 */
#include "tests/support/DrippingHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TolvenmarkTest {

DrippingHTTPServer::DrippingHTTPServer(std::string reply, std::chrono::milliseconds interval, Body endless)
    : reply_(std::move(reply)), interval_(interval), endless_(std::move(endless)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address names port 0, so the kernel picks a free one and getsockname reads it back.
    // After a failure fd_ is -1, no thread starts and ok() is false.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            std::lock_guard guard(lock_);
            clients_.push_back(client);
            threads_.emplace_back([this, client] { serve(client); });
        }
    });
}

DrippingHTTPServer::~DrippingHTTPServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard guard(lock_);
        // A thread blocked in recv or send on this socket returns once it is shut down, so the
        // joins below can end. The descriptors stay open until then, because a closed number could
        // be given to another socket.
        for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (int client : clients_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
}

std::string DrippingHTTPServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DrippingHTTPServer::replyWith(const std::string& body, const std::string& contentType) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void DrippingHTTPServer::serve(int client) {
    // The request is read until its header ends; a body, if any, is left unread.
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    for (char byte : reply_) {
        if (stopping_) return;
        if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1) return;
        // Waits in short steps so that the destructor never waits long.
        auto until = std::chrono::steady_clock::now() + interval_;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    for (std::size_t sent = 0; endless_ && !stopping_;) {
        std::string block = endless_(sent);
        // A client that has left, or a short send, ends the thread. MSG_NOSIGNAL turns a broken
        // pipe into an error return instead of a SIGPIPE.
        if (::send(client, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) return;
        sent += block.size();
    }
}

}  // namespace TolvenmarkTest
