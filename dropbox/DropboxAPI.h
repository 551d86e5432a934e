#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
#include "dropbox/DropboxEndpoints.h"
#include "dropbox/DropboxEntry.h"
#include "dropbox/DropboxError.h"
#include "dropbox/DropboxTokenSource.h"
#include "platform/http/HTTPTransport.h"

namespace TolvenmarkDropbox {

// The client of the Dropbox HTTP API v2. Two kinds of request: RPC requests post a JSON body to
// the RPC endpoint; content requests post bytes to the content endpoint with their arguments in
// the "Dropbox-API-Arg" header (sorted keys, every character above 0x7F escaped as \uXXXX).
//
// Every request goes through send(): a fresh bearer token for each attempt; on 401 the token is
// dropped and the request sent once more at once (a second 401 ends the call); 429 and 5xx are
// retried up to 4 times after a wait ("Retry-After" seconds when it is a number, else 0.5, 1, 2,
// 4 seconds; never above 30); 409 is mapped by its error summary and never retried; any other
// refused status is a server error. Transport failures are never retried (network). Every
// request but a transfer of file content must be over within the call time-out; transfers fail
// when they stall. A reply over the call's bound (the reply limits below; a download never takes
// more than its range) is server(status, "Unexpected response from Dropbox").
//
// Errors: DropboxError for everything (a reply that does not decode is server(200, "Unexpected
// response from Dropbox")), except what the token source throws, which passes unchanged.
// Nothing here logs.
//
// A plain value: copies share the token source and the transport; use from any thread.
class DropboxAPI {
public:
    // Waits that many seconds (tests inject their own).
    using Sleep = std::function<void(double seconds)>;
    // Gives the bytes of a file from an offset, of the asked length.
    using ChunkSource = std::function<CloudCore::Bytes(std::int64_t offset, std::int64_t length)>;

    // The largest file sent by one "files/upload" (150 MiB); above it, an upload session.
    static constexpr std::int64_t simpleUploadLimit = 157286400;
    // The largest piece of an upload session, and of a ranged download (8 MiB).
    static constexpr std::int64_t uploadChunk = 8388608;
    static constexpr int listPageSize = 2000;
    static constexpr int maxRetries = 4;
    // The largest reply of one listing page, and of any other call but a download (metadata, the
    // account's figures, an upload's result): far above what Dropbox sends, far below harm.
    static constexpr std::size_t listingReplyLimit = 8u << 20;
    static constexpr std::size_t metadataReplyLimit = 1u << 20;

    struct Usage {
        std::int64_t used = 0;
        std::optional<std::int64_t> allocated;
    };

    // The default sleep blocks the calling thread.
    DropboxAPI(std::shared_ptr<DropboxTokenSource> tokens, std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
               Sleep sleep = {}, DropboxEndpoints endpoints = DropboxEndpoints::standard(),
               TolvenmarkHTTP::HTTPTimeouts timeouts = {});

    const DropboxEndpoints& endpoints() const { return endpoints_; }

    // ---- Sending ----
    // The reply of the first attempt whose status is accepted.
    TolvenmarkHTTP::HTTPReply send(TolvenmarkHTTP::HTTPRequest request, const std::set<int>& accepting) const;
    // An RPC request with a JSON body (none: neither body nor Content-Type); the reply as JSON,
    // which may be at most `replyLimit` bytes long.
    nlohmann::json rpc(const std::string& route, const std::optional<nlohmann::json>& body,
                       std::size_t replyLimit = metadataReplyLimit) const;
    // A content request; the reply as JSON, nothing when it is empty or "null".
    std::optional<nlohmann::json> content(const std::string& route, const nlohmann::json& arg,
                                          const CloudCore::Bytes& data) const;
    // The "Dropbox-API-Arg" text of an argument object: compact JSON with sorted keys; UTF-16
    // units above 0x7F written as "\u" and four lower-case hex digits (DEL stays as it is).
    static std::string apiArgHeader(const nlohmann::json& arg);
    // A refused reply's "error_summary", else the first 300 bytes of its body.
    static std::string errorSummary(const CloudCore::Bytes& body);
    // The error of a 409 reply by the tags its summary contains.
    static DropboxError endpointError(const std::string& summary);
    // The body as JSON; server(200, "Unexpected response from Dropbox") when it is not JSON or
    // nests deeper than any Dropbox reply.
    static nlohmann::json decode(const CloudCore::Bytes& body);

    // ---- Requests ----
    // Every entry of a folder over all pages, deleted entries left out.
    std::vector<DropboxEntry> listFolder(const std::string& path) const;
    DropboxEntry metadata(const std::string& path) const;
    // Bytes [range) of a file (fewer at its end); the empty range sends nothing.
    CloudCore::Bytes download(const std::string& path, CloudCore::ByteRange range) const;
    Usage spaceUsage() const;
    DropboxAccount currentAccount() const;
    // The new folder (kind folder, no size, no dates).
    DropboxEntry createFolder(const std::string& path) const;
    DropboxEntry move(const std::string& from, const std::string& to) const;
    void remove(const std::string& path) const;  // "files/delete_v2"
    // One "files/upload": mode "overwrite" or "add", "client_modified" when a time is given.
    DropboxEntry upload(const std::string& path, const CloudCore::Bytes& data, bool overwrite,
                        std::optional<CloudCore::Date> modified) const;
    // An upload session in pieces of at most 8 MiB, committed with mode "overwrite". A chunk
    // source that gives other than the asked length fails the upload (POSIXError EIO): a copy
    // that shrank while it was sent is never committed short.
    DropboxEntry uploadSession(const std::string& path, std::int64_t size, std::optional<CloudCore::Date> modified,
                               const ChunkSource& chunk) const;

    // "client_modified": whole seconds, UTC, "2024-03-05T07:08:09Z".
    static std::string clientModified(CloudCore::Date date);

private:
    // A call (see HTTPRequest) with the metadata reply limit.
    TolvenmarkHTTP::HTTPRequest request(const std::string& base, const std::string& route) const;
    // A content request: a transfer whose arguments go in the "Dropbox-API-Arg" header.
    TolvenmarkHTTP::HTTPRequest contentRequest(const std::string& route, const nlohmann::json& arg) const;
    // Waits before retry `attempt` (0-based) after a reply.
    void wait(const TolvenmarkHTTP::HTTPResponse& response, int attempt) const;

    std::shared_ptr<DropboxTokenSource> tokens_;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http_;
    Sleep sleep_;
    DropboxEndpoints endpoints_;
    TolvenmarkHTTP::HTTPTimeouts timeouts_;
};

}  // namespace TolvenmarkDropbox
