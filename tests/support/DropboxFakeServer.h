#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/Dates.h"

namespace TolvenmarkTest {

// A stateful fake of the Dropbox HTTP API v2 (RPC and content routes under "/2/") and of Dropbox
// OAuth ("/oauth2/authorize", "/oauth2/token", "/2/auth/token/revoke"), served over real HTTP on a
// free loopback port by threads of the test process, so a test can inspect and script it while a
// client in this process or in a child process talks to it.
//
// It behaves as the real service does where a client could trip:
// - paths are case-insensitive (the last spelling given is kept for display); the root is ""
//   ("/" is refused by list_folder, "" by get_metadata, both with 400);
// - a "Dropbox-API-Arg" header holding raw bytes above 0x7F, a form Content-Type on any API call
//   and a "client_modified" with a fraction of seconds are refused with 400;
// - an upload with mode "add" onto a file with identical content succeeds without a conflict;
// - error summaries end in dots ("path/not_found/..");
// - folders are made implicitly by uploads, moves and folder creation;
// - single uploads and session chunks above 150 MiB are refused; appends check their offsets.
// Faults are scripted per route; a request can be held until the test releases it.
class DropboxFakeServer {
public:
    static constexpr const char* appKey = "fake-app-key";
    static constexpr std::int64_t uploadLimit = 157286400;

    // Starts the server; nothing (with the reason) when it cannot listen.
    static std::unique_ptr<DropboxFakeServer> start(std::string* whyNot = nullptr);
    ~DropboxFakeServer();
    DropboxFakeServer(const DropboxFakeServer&) = delete;
    DropboxFakeServer& operator=(const DropboxFakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>": what replaces the scheme and host of every Dropbox endpoint.
    std::string baseURL() const;

    // ---- OAuth ----
    // The refresh token the token endpoint accepts (for the app key above).
    std::string refreshToken() const;
    // The "expires_in" the token endpoint reports (default 14400 s); nothing leaves it out.
    void setTokenLifetime(std::optional<double> seconds);
    // From now on every access token issued so far is refused as expired (401).
    void expireAccessTokens();
    // Token-endpoint requests so far (refreshes and code exchanges).
    int tokenRequests() const;
    // Access tokens issued so far.
    int tokensIssued() const;
    // Revoked access tokens so far.
    std::vector<std::string> revokedTokens() const;

    // ---- Content (paths as the API spells them: "/a/b.txt"; matched case-insensitively) ----
    void putFile(const std::string& path, const CloudCore::Bytes& content,
                 std::optional<CloudCore::Date> clientModified = std::nullopt);
    void putFolder(const std::string& path);
    bool exists(const std::string& path) const;
    bool isFolder(const std::string& path) const;
    std::optional<CloudCore::Bytes> fileContent(const std::string& path) const;
    std::optional<CloudCore::Date> clientModified(const std::string& path) const;
    // The stored spelling of a path ("/Report.txt" for "/report.txt"), nothing when absent.
    std::optional<std::string> displayPath(const std::string& path) const;
    // Display names of the items directly in a folder, sorted.
    std::vector<std::string> children(const std::string& folder) const;
    // Every stored display path below the root, sorted.
    std::vector<std::string> allPaths() const;
    // The content hash Dropbox reports for these bytes.
    static std::string contentHash(const CloudCore::Bytes& content);
    // Space figures; an absent allocation leaves "allocated" out of the reply.
    void setSpace(std::int64_t used, std::optional<std::int64_t> allocated);
    // Entries per list_folder page at most (the client's "limit" also applies).
    void setPageLimit(int entries);
    // Display name and e-mail of get_current_account.
    void setAccount(std::optional<std::string> email, std::optional<std::string> displayName);

    // ---- Requests seen ----
    struct Request {
        std::string route;                       // "files/upload", "oauth2/token", ...
        nlohmann::json args;                     // the RPC body or the Dropbox-API-Arg, parsed (null if none)
        std::string argHeader;                   // the raw Dropbox-API-Arg
        std::string contentType;                 // the raw Content-Type ("" when none)
        std::string range;                       // the raw Range header
        std::string authorization;               // the raw Authorization header
        std::size_t bodySize = 0;
        std::string body;                        // kept for token and RPC requests only
        int status = 0;                          // the status answered
    };
    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& route) const;
    int count(const std::string& route) const;
    void clearRequests();

    // ---- Scripted faults ----
    // The next `times` requests to the route ("*" for any API route) get this reply instead of
    // being served. A dropped reply announces `body`'s length but closes the connection after
    // half of it.
    struct Fault {
        int status = 500;
        std::string body;
        std::string contentType = "application/json";
        std::optional<std::string> retryAfter;
        bool drop = false;
        bool pass = false;  // served as usual: lets a fault further down the queue hit a later request
    };
    void failNext(const std::string& route, Fault fault, int times = 1);
    static Fault errorSummary(int status, const std::string& summary);
    static Fault passThrough();
    // Faults scripted but not used yet.
    int pendingFaults() const;

    // ---- Holding requests ----
    // The next request to the route is held before it is answered (by a fault or served),
    // until release(): waitHeld() tells when it arrived (false after the time-out).
    void holdNext(const std::string& route);
    bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void release();

    // Every request waits this long before it is served (for benchmarks).
    void setLatency(std::chrono::microseconds latency);

private:
    DropboxFakeServer() = default;
    struct State;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace TolvenmarkTest
