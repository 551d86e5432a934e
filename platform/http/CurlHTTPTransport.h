#pragma once
#include <memory>

#include "platform/http/HTTPTransport.h"

namespace TolvenmarkHTTP {

// The HTTP transport of the process, over libcurl: https, and plain http only to this machine; the
// system's trust store; no redirects followed (every status is a result for the caller to judge);
// no "Expect: 100-continue"; no default form content type on a POST. The request's time-out bounds
// a call as a whole and a transfer's stalls (see HTTPRequest); reply bodies are held to the
// request's bound, and a ranged download to its range.
//
// Thread safety: send() may run on many threads at once. Idle easy handles are pooled, so a
// handle's live connections are reused by later requests; DNS answers and TLS sessions are
// shared between all handles through one share handle guarded by one lock per kind of data.
// (libcurl does not support sharing one connection cache between concurrent threads, so
// connections stay with their handle.)
class CurlHTTPTransport : public HTTPTransport {
public:
    CurlHTTPTransport();
    ~CurlHTTPTransport() override;
    CurlHTTPTransport(const CurlHTTPTransport&) = delete;
    CurlHTTPTransport& operator=(const CurlHTTPTransport&) = delete;

    HTTPReply send(const HTTPRequest& request) override;

    // The one instance the process shares between all drives.
    static std::shared_ptr<HTTPTransport> shared();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace TolvenmarkHTTP
