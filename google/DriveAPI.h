#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
#include "core/Log.h"
#include "google/DriveFile.h"
#include "google/GoogleEndpoints.h"
#include "google/GoogleTokenSource.h"
#include "platform/http/HTTPTransport.h"
#include "platform/oauth/URLQuery.h"

namespace TolvenmarkGoogle {

// The client of the Google Drive REST API v3. Every request passes through send(): a bearer
// token from the token source before every attempt; one token refresh after a first 401; waits of
// 0.5, 1 and 2 seconds (through the injected sleep) and at most three retries for 429,
// rate-limited 403 and 500/502/503/504; every other refused status is an error at once; a failed
// exchange is GoogleDriveError::network and is not retried; a reply over the call's bound (see
// the reply limits below; a download never takes more than its range) or nested deeper than any
// Drive reply is server(status, "Unexpected response from Google Drive"). Every call but a
// transfer of file content must be over within the call time-out; transfers fail when they
// stall. All errors are GoogleDriveError (or what the token source throws).
//
// Requests that are not safe to repeat (creating a file, changing its parents) look on Drive
// whether an attempt that failed with a 5xx or lost its reply was carried out after all, and
// take that result rather than repeating the change.
//
// A value: copies share the token source and the transport. Usable from many threads at once;
// each call keeps its own attempt counter.
class DriveAPI {
public:
    using Sleep = std::function<void(double seconds)>;
    // Content bytes [offset, offset + length) of an upload, read while the upload runs.
    using ChunkSource = std::function<CloudCore::Bytes(std::int64_t offset, std::size_t length)>;

    DriveAPI(std::shared_ptr<GoogleTokenSource> tokens, std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
             Sleep sleep, GoogleEndpoints endpoints = GoogleEndpoints::google(),
             TolvenmarkHTTP::HTTPTimeouts timeouts = {});

    static constexpr const char* fileFields = "id,name,mimeType,size,modifiedTime,createdTime,md5Checksum";
    static constexpr const char* listingFields =
        "nextPageToken,files(id,name,mimeType,size,modifiedTime,createdTime,md5Checksum)";
    static constexpr const char* aboutFields = "user(emailAddress,displayName),storageQuota(limit,usage)";
    static constexpr std::int64_t simpleUploadLimit = 5 * 1024 * 1024;
    static constexpr std::int64_t uploadChunk = 8 * 1024 * 1024;
    static constexpr int maxRetries = 3;
    // Chunk requests of one resumable upload whose reply moves the upload no further; one more fails it.
    static constexpr int maxStalledChunks = 3;
    // The largest reply of one listing page, and of any other call that is not a download (a
    // file's metadata, the account's figures): far above what Drive sends, far below harm.
    static constexpr std::size_t listingReplyLimit = 8u << 20;
    static constexpr std::size_t metadataReplyLimit = 1u << 20;

    // One request with the sending rules above; returns the reply of the first accepted status.
    TolvenmarkHTTP::HTTPReply send(const TolvenmarkHTTP::HTTPRequest& request,
                                   const std::vector<int>& accepting) const;

    // Every child of a folder over all pages, in Drive's order (trashed items left out).
    std::vector<DriveFile> children(const std::string& folderID) const;
    DriveFile file(const std::string& id) const;
    // Bytes [range) of a file; empty for an empty range (nothing sent) or a 416 reply.
    CloudCore::Bytes download(const std::string& id, CloudCore::ByteRange range) const;
    // Creates an empty file or a folder (metadata only).
    DriveFile create(const std::string& name, const std::string& parentID, const std::string& mimeType) const;
    DriveFile update(const std::string& id, const std::optional<std::string>& name,
                     const std::optional<CloudCore::Date>& modifiedTime, const std::optional<std::string>& addParent,
                     const std::optional<std::string>& removeParent) const;
    void trash(const std::string& id) const;
    // Takes an item out of the trash again.
    DriveFile untrash(const std::string& id) const;
    // Replaces a file's content in one request.
    DriveFile uploadMedia(const std::string& id, const CloudCore::Bytes& data) const;
    // Replaces a file's content with a resumable upload in chunks of `uploadChunk` bytes.
    DriveFile uploadResumable(const std::string& id, std::int64_t size, const ChunkSource& chunk) const;
    DriveAbout about() const;

    // Google's error body read into a message ("Request failed" when it has none) and whether a
    // rate-limit reason is listed.
    struct ErrorInfo {
        std::string message;
        bool rateLimited = false;
    };
    static ErrorInfo errorInfo(const CloudCore::Bytes& body);

    // The log of the Drive client (category "drive").
    static const CloudCore::Log& log();

private:
    // What a request that may have been carried out despite its failure left on Drive.
    using Look = std::function<std::optional<DriveFile>()>;
    struct Outcome {
        TolvenmarkHTTP::HTTPReply reply;
        std::optional<DriveFile> found;  // the change was found done by a look; reply is empty
    };
    Outcome exchange(const TolvenmarkHTTP::HTTPRequest& request, const std::vector<int>& accepting,
                     const Look& look) const;

    // A call (see HTTPRequest) with the metadata reply limit; transfers and listings adjust it.
    TolvenmarkHTTP::HTTPRequest request(const std::string& base, const std::string& path,
                                        const std::vector<TolvenmarkOAuth::URLQueryItem>& query,
                                        std::string method = "GET") const;
    DriveFile sendJSON(const std::string& method, const std::string& path,
                       std::vector<TolvenmarkOAuth::URLQueryItem> query, const std::string& jsonBody,
                       const Look& look = {}) const;
    std::optional<DriveFile> findCreated(const std::string& name, const std::string& parentID,
                                         const std::string& mimeType) const;
    std::optional<DriveFile> findMoved(const std::string& id, const std::optional<std::string>& name,
                                       const std::optional<std::string>& addParent,
                                       const std::optional<std::string>& removeParent) const;
    bool sameOriginAsUploads(const std::string& url) const;

    std::shared_ptr<GoogleTokenSource> tokens_;
    std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http_;
    Sleep sleep_;
    GoogleEndpoints endpoints_;
    TolvenmarkHTTP::HTTPTimeouts timeouts_;
};

}  // namespace TolvenmarkGoogle
