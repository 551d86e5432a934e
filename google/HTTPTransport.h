#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/Errors.h"

namespace TolvenmarkGoogle {

// Header fields in the order they were set or received. Names compare case-insensitively.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, looked up case-insensitively.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name);

// One request, owned by its caller.
struct HTTPRequest {
    std::string url;
    std::string method = "GET";
    HTTPHeaderFields headers;
    std::optional<CloudCore::Bytes> body;
    // An idle limit: the exchange fails when no byte moves for this long (connecting included),
    // however long the whole transfer takes.
    std::chrono::seconds timeout{60};
    // The largest reply body accepted; a longer one fails the exchange rather than filling memory.
    std::size_t maxResponseBytes = 64u << 20;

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

// The one seam through which every HTTP exchange of the Google Drive and Dropbox clients passes.
// send() performs one request and returns the reply; every HTTP status, 4xx and 5xx included, is
// a result, judged by the caller. It throws HTTPTransportError for a failed exchange and
// GoogleDriveError::network("Not an HTTP response") when the reply is not HTTP. It may be called
// from any number of threads at once; it neither retries nor keeps anything between calls.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual HTTPReply send(const HTTPRequest& request) = 0;
};

}  // namespace TolvenmarkGoogle
