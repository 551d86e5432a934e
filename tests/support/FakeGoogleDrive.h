#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackHTTPServer.h"

namespace TolvenmarkTest {

// A stateful fake of the Drive v3 and Google OAuth endpoints, served over real HTTP on a loopback
// port: the OAuth paths ("/o/oauth2/v2/auth", "/token", "/revoke") and the Drive paths
// ("/drive/v3/...", "/upload/drive/v3/...") on one base URL, as TOLVENMARK_GOOGLE_BASE_URL
// expects. Tests seed and inspect its state directly; a mount command in a child process reaches
// it over the port.
//
// It behaves as Google does where a client could trip: every Drive request needs a live bearer
// token (else 401); listings take "q" clauses of the forms "'ID' in parents", "trashed = false",
// "name = '...'" and "mimeType = '...'" joined by " and ", cap pageSize at 1000 and page with
// nextPageToken; only the asked "fields" come back; sizes and quota figures are JSON strings;
// folders and Google documents have no size; Google documents cannot be downloaded; "about"
// without fields is refused; resumable chunks other than the last must be multiples of 256 KiB;
// a 308 carries no Range while nothing is stored; an empty final chunk "bytes N-(N-1)/N" is
// refused with 400 "Failed to parse Content-Range header."; "bytes */N" asks for the state (and
// finishes an upload whose bytes are all stored). "root" names the root folder.
class FakeGoogleDrive {
public:
    FakeGoogleDrive();
    ~FakeGoogleDrive();
    FakeGoogleDrive(const FakeGoogleDrive&) = delete;
    FakeGoogleDrive& operator=(const FakeGoogleDrive&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const { return http_.url(); }

    // --- OAuth
    static constexpr const char* clientID = "123456-fake.apps.googleusercontent.com";
    static constexpr const char* fullScope = "https://www.googleapis.com/auth/drive";
    // A refresh token the token endpoint accepts for `clientID`.
    std::string issueRefreshToken(const std::string& scope = std::string(fullScope) + " openid email");
    // The "expires_in" of the access tokens issued from now on.
    void setAccessTokenLifetime(double seconds);
    // Every access token issued so far is refused from now on.
    void expireAccessTokens();
    // The refresh tokens issued so far are refused ("invalid_grant").
    void revokeRefreshTokens();
    // The scope granted by sign-ins from now on (default: the scope asked for).
    void setGrantedScope(std::optional<std::string> scope);
    // Refresh-token requests answered so far (successful or not).
    int tokenRefreshes() const;
    // What a browser reaches after the user approves the sign-in page at this URL: the redirect
    // URL with the code and state. Empty when the page refuses the request.
    std::string approve(const std::string& authorizationURL);
    // Every access and refresh token the fake has handed out (to check that none leaks).
    std::vector<std::string> issuedSecrets() const;

    // --- Files
    struct FileOptions {
        std::optional<std::string> id;  // a chosen Drive id (default: a random one)
        std::optional<std::chrono::system_clock::time_point> createdTime;
        std::optional<std::chrono::system_clock::time_point> modifiedTime;
        bool noCreatedTime = false;
        bool noModifiedTime = false;
    };
    struct File {
        std::string id;
        std::string name;
        std::string mimeType;
        std::vector<std::string> parents;
        bool trashed = false;  // itself, not through a trashed folder
        std::string content;
        std::string md5;  // of the content, kept with it
        std::optional<std::chrono::system_clock::time_point> createdTime;
        std::optional<std::chrono::system_clock::time_point> modifiedTime;
        bool isFolder() const { return mimeType == "application/vnd.google-apps.folder"; }
    };
    std::string rootID() const { return rootID_; }
    std::string addFolder(const std::string& parentID, const std::string& name);
    std::string addFolder(const std::string& parentID, const std::string& name, const FileOptions& options);
    std::string addFile(const std::string& parentID, const std::string& name, const std::string& content,
                        const std::string& mimeType = "application/octet-stream");
    std::string addFile(const std::string& parentID, const std::string& name, const std::string& content,
                        const std::string& mimeType, const FileOptions& options);
    // A Google document (not downloadable, no size).
    std::string addDocument(const std::string& parentID, const std::string& name,
                            const std::string& mimeType = "application/vnd.google-apps.document");
    std::optional<File> file(const std::string& id) const;
    // Children of a folder in creation order; trashed ones (also through a trashed folder) left out
    // unless asked for.
    std::vector<File> children(const std::string& folderID, bool includeTrashed = false) const;
    // The one untrashed item at a path of Drive names under the root ("/a/b"); nothing when the
    // path is missing or ambiguous.
    std::optional<File> find(const std::string& path) const;
    void setContent(const std::string& id, const std::string& content);
    // The storage quota: limit (none for an unlimited account) and usage added to the content sizes.
    void setQuota(std::optional<std::int64_t> limit, std::int64_t extraUsage = 0);
    void setUser(std::string email, std::string displayName);

    // --- Faults and latency
    struct Fault {
        std::string method;      // "" for any
        std::string pathPrefix;  // e.g. "/drive/v3/files", "/upload/", "/token"
        int status = 500;
        std::optional<std::pair<std::string, std::string>> param;  // a query parameter it must carry
        std::optional<std::string> body;    // default: Google's error body for the status
        std::optional<std::string> reason;  // "errors"[0]."reason" of the default body
        bool applyFirst = false;            // carry out the request, then answer with the fault
        bool drop = false;                  // answer with a body cut short and close the connection
        int times = 1;
        int skip = 0;                       // matching requests let through before it applies

        // A fault for requests of that method ("" for any) whose path starts with the prefix.
        static Fault on(std::string method, std::string pathPrefix, int status = 500) {
            Fault f;
            f.method = std::move(method);
            f.pathPrefix = std::move(pathPrefix);
            f.status = status;
            return f;
        }
        Fault& withParam(std::string name, std::string value) {
            param = std::make_pair(std::move(name), std::move(value));
            return *this;
        }
        Fault& withBody(std::string text) {
            body = std::move(text);
            return *this;
        }
        Fault& withReason(std::string text) {
            reason = std::move(text);
            return *this;
        }
        Fault& afterApplying() {
            applyFirst = true;
            return *this;
        }
        Fault& droppingConnection() {
            drop = true;
            return *this;
        }
        Fault& repeated(int count) {
            times = count;
            return *this;
        }
        Fault& afterMatches(int count) {
            skip = count;
            return *this;
        }
    };
    void inject(Fault fault);
    void clearFaults();
    // While on, resumable chunks are answered 308 with the Range as it stood and nothing is stored.
    void setStallResumableUploads(bool on);
    // Each resumable chunk stores at most this many of its bytes (a multiple of 256 KiB), as a
    // server may; the 308's Range tells the client where to go on.
    void setResumableChunkLimit(std::optional<std::size_t> bytes);
    // A delay before every reply.
    void setLatency(std::chrono::milliseconds latency);

    // --- What reached the fake
    struct Request {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;
        std::string range;         // "Range" header
        std::string contentRange;  // "Content-Range" header
        std::size_t bodySize = 0;
        std::string param(const std::string& name) const;
    };
    std::vector<Request> requests() const;
    void clearRequests();
    // Requests of that method (or any, when empty) whose path starts with the prefix.
    int count(const std::string& method, const std::string& pathPrefix) const;

private:
    // Answers with the first matching fault that comes before the request is carried out.
    bool answeredByFault(const httplib::Request& req, httplib::Response& res);

    struct State;
    std::unique_ptr<State> state_;
    std::string rootID_;
    LoopbackHTTPServer http_;
};

}  // namespace TolvenmarkTest
