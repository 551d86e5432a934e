#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Errors.h"

namespace TolvenmarkHTTP {

// Header fields in the order they were set or received. Names compare case-insensitively.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, looked up case-insensitively.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name);

// One request, owned by its caller.
struct HTTPRequest {
    // What a reply body may hold when the request says nothing else: a metadata reply, a token.
    static constexpr std::size_t defaultMaxResponseBytes = 1u << 20;
    // The speed below which a transfer counts as stalled, in bytes a second.
    static constexpr long transferMinimumSpeed = 1024;

    std::string url;
    std::string method = "GET";
    HTTPHeaderFields headers;
    std::optional<CloudCore::Bytes> body;
    // The time limit. A call (the default) must be over within it as a whole, from connecting to
    // the last byte of the reply, however steadily the server trickles its bytes. A transfer
    // moves file content, whose time grows with its size: it has no overall limit, and fails
    // instead when it moves fewer than transferMinimumSpeed bytes a second for this long (or
    // can't connect within it).
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    bool isTransfer = false;
    // The largest reply body accepted; a longer one fails the exchange with HTTPReplyTooLarge
    // before it fills memory.
    std::size_t maxResponseBytes = defaultMaxResponseBytes;
    // For a request of a byte range of a file (its "Range" header set by the caller): the range.
    // Of a 206 or 200 reply only the range's bytes are kept: of a 206 its first range.count()
    // bytes, of a 200 (a server that ignored the range and sends the whole file) the bytes from
    // range.lowerBound on, those before it dropped as they arrive. The exchange ends once the
    // range is complete, so the body never holds more than was asked, wherever the range lies.
    // Other replies (an error's body) are bounded by maxResponseBytes.
    std::optional<CloudCore::ByteRange> range;

    // Sets a header field, replacing any field of the same name.
    void setValue(std::string value, std::string_view field);
    std::optional<std::string> value(std::string_view field) const { return headerValue(headers, field); }
};

// The HTTP response of a finished exchange: its status and its header fields.
struct HTTPResponse {
    int statusCode = 0;
    HTTPHeaderFields headers;
    std::optional<std::string> value(std::string_view field) const { return headerValue(headers, field); }
};

// The whole reply: the body (only after the exchange has finished) and the response.
struct HTTPReply {
    CloudCore::Bytes body;
    HTTPResponse response;
};

// A failure of the exchange itself (no connection, time-out, a broken reply), with a
// human-readable description. Never carries header values or bodies.
class HTTPTransportError : public CloudCore::Error {
public:
    explicit HTTPTransportError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

// A reply whose body is larger than its request accepts (HTTPRequest::maxResponseBytes): the
// server's answer is no answer the caller can use, whatever its status.
class HTTPReplyTooLarge : public HTTPTransportError {
public:
    HTTPReplyTooLarge(int status, std::size_t limit);
    // The reply's status code.
    int status() const { return status_; }

private:
    int status_;
};

// How long the clients' requests may take: the services' own figures by default. Tests shorten
// them, so that a stuck server fails a test in seconds.
struct HTTPTimeouts {
    // The whole of a request that moves no file content: metadata, listings, tokens.
    std::chrono::milliseconds call{std::chrono::seconds(60)};
    // The stall limit of a download or an upload.
    std::chrono::milliseconds transfer{std::chrono::seconds(60)};
    // The stall limit of one chunk of a resumable upload.
    std::chrono::milliseconds uploadChunk{std::chrono::seconds(300)};
};

// True for a host name that can only be this machine: "localhost" (any case), an IPv4 address of
// 127.0.0.0/8 in dotted decimal, or "[::1]" (brackets optional).
bool isLoopbackHost(std::string_view host);

// The origin "http(s)://host[:port]" of a base URL that names this machine (a loopback host as
// above), without a trailing "/"; nothing for any other text: another host, a path, a query, user
// information, a port that is not a number up to 65535, or another scheme.
std::optional<std::string> loopbackOrigin(std::string_view base);

// The one seam through which every HTTP exchange of the Google Drive and Dropbox clients passes.
// send() performs one request and returns the reply; every HTTP status, 4xx and 5xx included, is
// a result, judged by the caller. It throws HTTPTransportError for a failed exchange (HTTPReplyTooLarge
// for a reply over the request's bound) and GoogleDriveError::network("Not an HTTP response") when
// the reply is not HTTP. Plain http goes only to this machine (a loopback host); any other host is
// reached over https or not at all. It may be called
// from any number of threads at once; it neither retries nor keeps anything between calls.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual HTTPReply send(const HTTPRequest& request) = 0;
};

}  // namespace TolvenmarkHTTP
