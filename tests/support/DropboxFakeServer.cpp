/*
 * Plays the Dropbox HTTP API and its OAuth pages on a loopback port, with an in-memory file tree,
 * for tests to drive and inspect. A request under /2/ is parsed, may be held or answered by a
 * queued fault, has its bearer token checked, is then served from the state, and is logged before
 * the reply goes out. Tokens come from a sign-in code or the refresh token. Server threads and the
 * test's own calls share one state under one mutex, and a condition variable lets a test wait for
 * a held request and let it go.
 */
#include "tests/support/DropboxFakeServer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "core/Dates.h"
#include "tests/support/LoopbackHTTPServer.h"

namespace TolvenmarkTest {

using CloudCore::Bytes;
using CloudCore::Date;
using nlohmann::json;

namespace {

// Dropbox folds case when it compares paths.
std::string keyOf(const std::string& path) {
    std::string key;
    // Full case folding gives "/Docs/A.TXT" and "/docs/a.txt" one key. Folding can change the
    // length in bytes, so a position in a key must not be used to cut a display path.
    icu::UnicodeString::fromUTF8(path).foldCase().toUTF8String(key);
    return key;
}

// "/a/b" gives "/a", while "/a" gives an empty string, which stands for the root throughout.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string base64url(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, and then a NUL, hence
    // the extra byte. A 32-byte digest needs 4 * 11 + 1 = 45; the call returns 44, and dropping
    // the one "=" of padding leaves 43 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The S256 transform of PKCE: token() applies it to the verifier and compares the result with the
// challenge kept from the authorize request.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

// These routes take their JSON arguments in a header, since the HTTP body carries file bytes.
// route() uses this both to find the arguments and to keep such bodies out of the log.
bool isContentRoute(const std::string& route) {
    return route == "files/download" || route == "files/upload" || route.rfind("files/upload_session/", 0) == 0;
}

bool isStrictTimestamp(const std::string& text) {
    // "2024-01-02T03:04:05Z" has exactly 20 characters, so the length test refuses fractions of a
    // second, and the final Z refuses numeric offsets, even if the parser would take them.
    return text.size() == 20 && text.back() == 'Z' && CloudCore::dates::parseISO8601(text).has_value();
}

// An answer not yet bound to the HTTP library, so that the route code can return it from any depth
// and route() can log its status before sending it.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
};

Reply jsonReply(const json& value) { return Reply{200, value.dump(), "application/json", {}}; }

// Malformed calls get status 400 with plain text, unlike endpointError, whose 409 carries JSON. A
// client has to tell the two apart by status before it parses the body.
Reply badRequest(const std::string& route, const std::string& why) {
    return Reply{400, "Error in call to API function \"" + route + "\": " + why, "text/plain; charset=utf-8", {}};
}

// For calls that are well formed but cannot be carried out. The summary holds the error path, and
// the error object stays empty unless the caller passes a structured one.
Reply endpointError(const std::string& summary, const json& error = json::object()) {
    return Reply{409, json{{"error_summary", summary}, {"error", error}}.dump(), "application/json", {}};
}

}  // namespace

// Everything the fake remembers. It does no locking itself: a caller of its methods must hold
// Impl::lock, and must go on holding it while using a Node pointer got from find().
struct DropboxFakeServer::State {
    struct Node {
        std::string display;  // the full path as last spelled
        bool folder = false;
        // Null for folders. The bytes never change once stored: an overwrite puts in a new string,
        // so copies of a node, as a move makes them, can share one.
        std::shared_ptr<const std::string> content;
        std::string hash;
        Date clientModified{};
        Date serverModified{};
        std::string id;
        // Raised by each stored upload, so the first content has revision 1. An "add" that repeats
        // the same content leaves it alone.
        int revision = 0;
    };
    struct Session {
        std::string data;
        bool closed = false;
    };
    // A listing frozen when list_folder ran: the entries are finished metadata, so later changes
    // to the tree do not show in its further pages.
    struct Cursor {
        std::vector<json> entries;
        std::size_t next = 0;
        int limit = 2000;
    };

    // The sorted order matters: the items below a folder share the prefix "<key>/" and so lie side
    // by side, which lets childKeys and the delete route walk just that range.
    std::map<std::string, Node> nodes;  // by folded path; the root is implicit
    std::map<std::string, Session> sessions;
    std::map<std::string, Cursor> cursors;
    // One counter feeds the ids of items, cursors, sessions, codes and tokens, so a number is not
    // used twice, but the numbers of one kind can have gaps.
    int serial = 0;

    std::string refreshToken = "fake-refresh-token";
    // Only reported to the client as expires_in. No clock runs here: a token stays valid until
    // expireAccessTokens() or a revoke.
    std::optional<double> tokenLifetime = 14400;
    std::set<std::string> validTokens;
    std::set<std::string> expiredTokens;
    std::vector<std::string> revoked;
    int tokenRequests = 0;
    int tokensIssued = 0;
    struct Grant {
        std::string challenge;
        std::string redirect;
    };
    // Sign-in codes not yet redeemed, each with what the authorize request promised and token()
    // has to verify.
    std::map<std::string, Grant> codes;

    // Queues by route, with "*" for the API routes in general. route() takes at most one entry for
    // each request.
    std::map<std::string, std::deque<Fault>> faults;
    std::vector<Request> log;

    std::string holdRoute;
    // holdNext arms this, the first matching request sets held, and release sets released and
    // disarms it. There is one hold at a time, so arming anew replaces the old one.
    bool holding = false;
    bool held = false;
    bool released = false;

    std::int64_t used = 0;
    // 2 << 40 is 2,199,023,255,552 bytes, or 2 TiB. Without a value the reply leaves the field
    // out.
    std::optional<std::int64_t> allocated = std::int64_t(2) << 40;
    int pageLimit = 2000;
    std::optional<std::string> email = "user@example.com";
    std::optional<std::string> displayName = "Fake User";

    std::string nextID() { return std::to_string(++serial); }

    // Lookup ignores letter case. The pointer stays good while other nodes are inserted, as
    // std::map does not move its elements, but not once this node is erased.
    const Node* find(const std::string& path) const {
        auto it = nodes.find(keyOf(path));
        return it == nodes.end() ? nullptr : &it->second;
    }
    Node* find(const std::string& path) {
        auto it = nodes.find(keyOf(path));
        return it == nodes.end() ? nullptr : &it->second;
    }

    // Makes the folders above a path as needed; false when a file stands in the way.
    bool makeParents(const std::string& path) {
        std::string parent = parentOf(path);
        if (parent.empty()) return true;
        if (auto node = find(parent)) return node->folder;
        // Ancestors come first: for "/a/b/c.txt" in an empty tree the recursion makes "/a", then
        // "/a/b". It meets the nearest existing ancestor before it makes anything, so a false
        // result leaves the tree as it was.
        if (!makeParents(parent)) return false;
        Node folder;
        folder.display = parent;
        folder.folder = true;
        folder.id = "id:" + nextID();
        nodes[keyOf(parent)] = folder;
        return true;
    }

    // The display path of a new item: its folder as stored, then the name as given.
    std::string displayFor(const std::string& path) const {
        // With a folder stored as "/Docs", the path "/docs/New" becomes "/Docs/New". The parents
        // should exist by now, as a missing one is spelled as the caller gave it.
        std::string parent = parentOf(path);
        auto node = parent.empty() ? nullptr : find(parent);
        return (node ? node->display : parent) + "/" + lastComponent(path);
    }

    // The one place where a node becomes JSON, so listings, uploads, moves and the download header
    // describe an item alike.
    json metadata(const Node& node) const {
        json m = {{"name", lastComponent(node.display)},
                  {"path_display", node.display},
                  {"path_lower", keyOf(node.display)},
                  {"id", node.id}};
        if (node.folder) {
            m[".tag"] = "folder";
        } else {
            m[".tag"] = "file";
            m["size"] = node.content ? node.content->size() : 0;
            m["client_modified"] = CloudCore::dates::iso8601(node.clientModified);
            m["server_modified"] = CloudCore::dates::iso8601(node.serverModified);
            m["rev"] = "0123456789abcdef" + std::to_string(node.revision);
            m["content_hash"] = node.hash;
            m["is_downloadable"] = true;
        }
        return m;
    }

    // Stores a file (mode "add" or "overwrite"); the reply of an upload or a session's finish.
    Reply commit(const std::string& path, const std::string& mode, std::shared_ptr<const std::string> content,
                 std::optional<Date> clientModified) {
        // Hashed up front, because an "add" over an existing file is judged by it and the content
        // is moved away further down.
        std::string hash = contentHash(Bytes(content->begin(), content->end()));
        if (auto existing = find(path)) {
            if (existing->folder) return endpointError("path/conflict/folder/...");
            if (mode == "add") {
                // An "add" of the same bytes succeeds without a new revision, so an upload can be
                // repeated after its reply was lost. Different bytes are a conflict.
                if (existing->hash != hash) return endpointError("path/conflict/file/...");
                return jsonReply(metadata(*existing));
            }
        }
        if (!makeParents(path)) return endpointError("path/conflict/file/...");
        // For a new path this inserts an empty node, and the empty id below tells it from an
        // overwrite. An overwritten file therefore keeps its id and its stored spelling, even if
        // the path now comes in another letter case.
        Node& node = nodes[keyOf(path)];
        if (node.id.empty()) {
            node.id = "id:" + nextID();
            node.display = displayFor(path);
        }
        node.folder = false;
        node.content = std::move(content);
        node.hash = hash;
        node.serverModified = CloudCore::dates::truncatedToSeconds(CloudCore::now());
        // Without a time from the client, both times are equal.
        node.clientModified = clientModified.value_or(node.serverModified);
        node.revision++;
        return jsonReply(metadata(node));
    }

    // The direct children of a folder given by its folded key; an empty key means the root, for
    // which the prefix is "/".
    std::vector<std::string> childKeys(const std::string& folderKey) const {
        std::vector<std::string> out;
        std::string prefix = folderKey + "/";
        // The slash in the prefix keeps siblings out: "/a/" matches "/a/x" but not "/ab". The walk
        // ends at the first key without the prefix.
        for (auto it = nodes.lower_bound(prefix); it != nodes.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            // A further slash marks a deeper item: for "/a", "/a/b" is taken and "/a/b/c" is
            // skipped.
            if (it->first.find('/', prefix.size()) == std::string::npos) out.push_back(it->first);
        }
        return out;
    }
};

// What the HTTP handlers work on. The lock guards the whole state; it is not recursive, so token()
// and the test-side methods, which take it themselves, must not be called with it held.
struct DropboxFakeServer::Impl {
    mutable std::mutex lock;
    // Signalled when a request becomes held, when the hold is released and when a request is
    // logged, so waiters have to test their own condition again.
    std::condition_variable changed;
    State state;
    // Kept outside the state as an atomic, so the delay is read and slept through without the
    // lock.
    std::atomic<std::int64_t> latencyMicros{0};

    void route(const httplib::Request& req, httplib::Response& res, const std::string& route);
    Reply serve(const std::string& route, const json& args, const httplib::Request& req);
    Reply token(const httplib::Request& req);
    void holdIfAsked(const std::string& route, std::unique_lock<std::mutex>& guard);

    // Last: it stops (and its handlers end) before the state they use goes.
    LoopbackHTTPServer http;
};

// Building Impl is the step that can throw. The caller then gets null, with the reason in whyNot
// if that is given.
std::unique_ptr<DropboxFakeServer> DropboxFakeServer::start(std::string* whyNot) {
    std::unique_ptr<DropboxFakeServer> fake(new DropboxFakeServer());
    try {
        fake->impl_ = std::make_unique<Impl>();
    } catch (const std::exception& error) {
        if (whyNot) *whyNot = std::string("the fake Dropbox server could not start: ") + error.what();
        return nullptr;
    }
    // The handlers capture this bare pointer. It stays valid for them because Impl destroys its
    // HTTP server before its other members.
    Impl* impl = fake->impl_.get();
    auto& server = impl->http.server;
    // One connection may carry up to 100000 requests and is closed after five idle seconds, so a
    // client that reuses connections can stay on one for a long run of calls.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(5);
    // The captured part is the route name used everywhere below: "/2/files/upload" becomes
    // "files/upload".
    server.Post(R"(/2/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->route(req, res, req.matches[1]);
    });
    server.Post("/oauth2/token", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->route(req, res, "oauth2/token");
    });
    server.Get("/oauth2/authorize", [impl](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(impl->lock);
        // Only the code flow with an S256 challenge is accepted. No user is asked for consent: a
        // valid request gets its code at once.
        if (req.get_param_value("client_id") != appKey || req.get_param_value("response_type") != "code" ||
            req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("code_challenge").empty()) {
            res.status = 400;
            res.set_content("Invalid authorization request", "text/plain");
            return;
        }
        std::string code = "fake-code-" + impl->state.nextID();
        impl->state.codes[code] = {req.get_param_value("code_challenge"), req.get_param_value("redirect_uri")};
        if (req.has_param("redirect_uri")) {
            std::string location = req.get_param_value("redirect_uri") + "?code=" + code;
            // The library has already decoded the state, so it must be encoded again to reach the
            // app unchanged. The code consists of letters, digits and dashes and needs no
            // encoding.
            if (req.has_param("state")) location += "&state=" + httplib::detail::encode_query_param(req.get_param_value("state"));
            res.set_redirect(location, 302);
        } else {
            // Without a redirect the code is shown on the page, for sign-in by copying it into the
            // app.
            res.set_content("Enter this code into the app: " + code, "text/plain");
        }
    });
    fake->port_ = impl->http.port();
    return fake;
}

// Also runs for an object whose start failed, and then impl_ is null.
DropboxFakeServer::~DropboxFakeServer() {
    // Requests held for a test must not keep the server from stopping.
    if (impl_) release();
}

std::string DropboxFakeServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void DropboxFakeServer::Impl::holdIfAsked(const std::string& route, std::unique_lock<std::mutex>& guard) {
    // Only the first matching request is held; with held set, later ones on the same route pass.
    // The flag stays set after the release, until holdNext clears it.
    if (!state.holding || state.holdRoute != route || state.held) return;
    state.held = true;
    changed.notify_all();
    // The wait gives up the lock, so other requests and the test's calls go on meanwhile, and it
    // has the lock again on return. Faults queued during the hold thus still apply to this
    // request.
    changed.wait(guard, [this] { return state.released; });
}

// Takes a request through its stages: record, parse, hold, fault, authorize, serve, log, send. The
// lock is taken anew for separate stages, so other requests can come between them.
void DropboxFakeServer::Impl::route(const httplib::Request& req, httplib::Response& res, const std::string& route) {
    // The download route answers ranges itself: the library must not cut the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (auto micros = latencyMicros.load()) std::this_thread::sleep_for(std::chrono::microseconds(micros));

    Request seen;
    seen.route = route;
    seen.argHeader = req.get_header_value("Dropbox-API-Arg");
    seen.contentType = req.get_header_value("Content-Type");
    seen.range = req.get_header_value("Range");
    seen.authorization = req.get_header_value("Authorization");
    seen.bodySize = req.body.size();
    // For content routes just the size is logged, so that uploaded files are not kept a second
    // time.
    if (!isContentRoute(route)) seen.body = req.body;

    // Arguments, also of requests a fault answers (for the log): JSON in the header for content
    // routes, in the body for RPC routes.
    json args;
    bool argsOK = true;
    std::string why;
    // Form types are refused here for the API routes. The token route does need a form, but it is
    // answered further down without a look at argsOK, so this refusal does not touch it.
    const std::string& type = seen.contentType;
    if (type.find("application/x-www-form-urlencoded") != std::string::npos ||
        type.find("multipart/form-data") != std::string::npos) {
        argsOK = false;
        why = "Bad HTTP \"Content-Type\" header: \"" + type +
              "\".  Expecting one of \"application/json\", \"application/json; charset=utf-8\", "
              "\"text/plain; charset=dropbox-cors-hack\".";
    } else if (isContentRoute(route)) {
        const std::string& header = seen.argHeader;
        if (!req.has_header("Dropbox-API-Arg")) {
            argsOK = false;
            // An absent header has a message of its own; one that is present but empty reaches the
            // parser and fails there as invalid JSON.
            why = "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".";
        } else if (std::any_of(header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
            argsOK = false;
            why = "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON";
        } else {
            // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
            args = json::parse(header, nullptr, false);
            if (args.is_discarded()) {
                argsOK = false;
                why = "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON";
            }
        }
        // A download sends no file bytes, so its content type is left unchecked.
        if (argsOK && route != "files/download" && type != "application/octet-stream" &&
            type != "text/plain; charset=dropbox-cors-hack") {
            argsOK = false;
            why = "Bad HTTP \"Content-Type\" header: \"" + type + "\".  Expecting one of \"application/octet-stream\".";
        }
    } else if (!req.body.empty()) {
        // Matching the start lets "application/json; charset=utf-8" through. A request with an
        // empty body skips this whole branch and keeps null arguments, which the account routes
        // insist on.
        if (type.rfind("application/json", 0) != 0) {
            argsOK = false;
            why = "Bad HTTP \"Content-Type\" header: \"" + type + "\".  Expecting one of \"application/json\".";
        } else {
            args = json::parse(req.body, nullptr, false);
            if (args.is_discarded()) {
                argsOK = false;
                why = "request body: could not decode input as JSON";
            }
        }
    }
    seen.args = argsOK ? args : json();

    Reply reply;
    std::optional<Fault> fault;
    {
        std::unique_lock guard(lock);
        // Counted before faults are looked at, so token requests that a fault answers are
        // included.
        if (route == "oauth2/token") state.tokenRequests++;
        holdIfAsked(route, guard);
        // The route's own queue goes first, and "*" is tried when that one is empty. The token
        // route never takes from "*", so a general failure does not disturb signing in.
        for (const std::string& key : {route, std::string("*")}) {
            if (key == "*" && route == "oauth2/token") continue;
            auto it = state.faults.find(key);
            if (it != state.faults.end() && !it->second.empty()) {
                fault = it->second.front();
                it->second.pop_front();
                // A pass entry uses up its turn and the request is served normally: pass, pass,
                // error makes the third request fail. It also shields the request from "*", since
                // the search ends here.
                if (fault->pass) fault.reset();
                break;
            }
        }
    }

    if (fault) {
        // A fault replaces the whole service, token check included, so the request changes nothing
        // in the tree.
        reply = Reply{fault->status, fault->body, fault->contentType, {}};
        if (fault->retryAfter) reply.headers["Retry-After"] = *fault->retryAfter;
    } else if (route == "oauth2/token") {
        // Called without the lock, which token() takes itself.
        reply = token(req);
    } else {
        std::unique_lock guard(lock);
        // The bearer token.
        std::string token;
        if (seen.authorization.rfind("Bearer ", 0) == 0) token = seen.authorization.substr(7);
        // Tested before validity, so that a client hears "expired", its cue to refresh, and not
        // "invalid". A missing header gives an empty token, which ends in the invalid branch.
        if (state.expiredTokens.count(token)) {
            reply = Reply{401, json{{"error_summary", "expired_access_token/.."}, {"error", {{".tag", "expired_access_token"}}}}.dump(),
                          "application/json", {}};
        } else if (!state.validTokens.count(token)) {
            reply = Reply{401, json{{"error_summary", "invalid_access_token/..."}, {"error", {{".tag", "invalid_access_token"}}}}.dump(),
                          "application/json", {}};
        } else if (!argsOK) {
            // Reported only after the token check: a malformed call with an expired token gets
            // 401, not 400.
            reply = badRequest(route, why);
        } else {
            try {
                // The lock stays held throughout, so a served call is one atomic step for other
                // threads. A field of the wrong JSON type, such as a text "limit", throws and
                // becomes a 400.
                reply = serve(route, args, req);
            } catch (const json::exception& e) {
                reply = badRequest(route, std::string("request body: ") + e.what());
            }
            if (route == "auth/token/revoke" && reply.status == 200) {
                // Done here because serve() is not given the token. The refresh token stays good,
                // so a client can still get a new access token.
                state.validTokens.erase(token);
                state.revoked.push_back(token);
            }
        }
    }

    seen.status = reply.status;
    {
        std::lock_guard guard(lock);
        // Logged before the reply is sent, so a test that has its answer also finds the request in
        // the log. The order is that of completion, so a held request comes after those that
        // overtook it.
        state.log.push_back(std::move(seen));
        changed.notify_all();
    }

    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    if (fault && fault->drop) {
        // The full length is announced but half is sent, for example 50 of 100 bytes, and
        // returning false makes the library break off. The body is shared because the provider
        // runs after this method has returned.
        auto body = std::make_shared<std::string>(reply.body);
        res.set_content_provider(body->size(), reply.contentType,
                                 [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(body->data(), body->size() / 2);
                                     return false;
                                 });
        return;
    }
    res.set_content(std::move(reply.body), reply.contentType);
}

Reply DropboxFakeServer::Impl::token(const httplib::Request& req) {
    std::lock_guard guard(lock);
    auto error = [](const std::string& code, const std::string& description) {
        return Reply{400, json{{"error", code}, {"error_description", description}}.dump(), "application/json", {}};
    };
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return error("invalid_request", "Content-Type must be application/x-www-form-urlencoded");
    // The client id is checked before the kind of grant, so a wrong one is reported the same way
    // for both.
    if (req.get_param_value("client_id") != appKey) return error("invalid_client", "Invalid client_id or client_secret");
    std::string grant = req.get_param_value("grant_type");
    json reply;
    if (grant == "refresh_token") {
        // A refresh does not replace the refresh token: the same one works again, and the reply
        // does not repeat it.
        if (req.get_param_value("refresh_token") != state.refreshToken)
            return error("invalid_grant", "refresh token is invalid or revoked");
    } else if (grant == "authorization_code") {
        auto it = state.codes.find(req.get_param_value("code"));
        if (it == state.codes.end()) return error("invalid_grant", "code doesn't exist or has expired");
        State::Grant grantee = it->second;
        // The code is spent before the checks below, so a wrong redirect or verifier uses it up
        // too. The grant was copied because the erase destroys the original.
        state.codes.erase(it);
        // Must repeat the authorize request; a redirect absent both times also matches.
        if (grantee.redirect != req.get_param_value("redirect_uri")) return error("invalid_grant", "redirect_uri mismatch");
        if (s256(req.get_param_value("code_verifier")) != grantee.challenge)
            return error("invalid_grant", "invalid code verifier");
        reply["refresh_token"] = state.refreshToken;
        reply["account_id"] = "dbid:fake-account";
        reply["uid"] = "12345";
    } else {
        return error("unsupported_grant_type", "grant_type is not supported");
    }
    std::string token = "fake-access-" + state.nextID();
    // Earlier access tokens stay valid beside the new one.
    state.validTokens.insert(token);
    state.tokensIssued++;
    reply["access_token"] = token;
    reply["token_type"] = "bearer";
    if (state.tokenLifetime) reply["expires_in"] = *state.tokenLifetime;
    return jsonReply(reply);
}

// Carries out one API call on the state. The caller holds the lock and has checked the token; args
// may still be null or of the wrong shape, so the helpers below test before they read.
Reply DropboxFakeServer::Impl::serve(const std::string& route, const json& args, const httplib::Request& req) {
    // Gives nothing for a missing key, a value that is not a string or arguments that are no
    // object, so callers need a single check.
    auto text = [&](const json& object, const char* key) -> std::optional<std::string> {
        if (!object.is_object()) return std::nullopt;
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A path argument: "" (the root) only where allowed, else "/" and at least one more character,
    // never ending in "/".
    auto path = [&](const json& object, const char* key, bool rootAllowed, std::string& out) -> std::optional<Reply> {
        // Returns the error reply to send, or nothing once out is set, which is why the callers
        // read "if (auto bad = ...) return *bad".
        auto value = text(object, key);
        if (!value) return badRequest(route, std::string("request body: missing required field '") + key + "'");
        if (*value == "/" && route == "files/list_folder")
            return badRequest(route, std::string("request body: ") + key +
                                         ": Specify the root folder as an empty string rather than as \"/\".");
        if (value->empty()) {
            if (rootAllowed) {
                out.clear();
                return std::nullopt;
            }
            return badRequest(route, std::string("request body: ") + key + ": The root folder is unsupported.");
        }
        // Elsewhere than in a listing, "/" itself fails here, as it ends in a slash.
        if ((*value)[0] != '/' || value->back() == '/')
            return badRequest(route, std::string("request body: ") + key + ": '" + *value + "' did not match pattern");
        out = *value;
        return std::nullopt;
    };
    auto modifiedArg = [&](const json& object, std::optional<Date>& out) -> std::optional<Reply> {
        // An absent time is no error: out stays empty and commit() then uses the server's time.
        if (!object.is_object() || !object.contains("client_modified")) return std::nullopt;
        auto value = text(object, "client_modified");
        if (!value || !isStrictTimestamp(*value))
            return badRequest(route, "HTTP header \"Dropbox-API-Arg\": client_modified: time data '" +
                                         value.value_or("") + "' does not match format '%Y-%m-%dT%H:%M:%SZ'");
        out = CloudCore::dates::parseISO8601(*value);
        return std::nullopt;
    };
    auto modeArg = [&](const json& object) -> std::string {
        // Both spellings are read, "overwrite" and {".tag": "overwrite"}. An unreadable mode gives
        // an empty string, which the callers refuse as an unknown tag.
        if (!object.is_object() || !object.contains("mode")) return "add";
        const json& mode = object["mode"];
        if (mode.is_string()) return mode.get<std::string>();
        if (mode.is_object() && mode.contains(".tag") && mode[".tag"].is_string()) return mode[".tag"].get<std::string>();
        return "";
    };
    std::string p;

    if (route == "files/list_folder") {
        if (auto bad = path(args, "path", true, p)) return *bad;
        // The root has no node of its own, so it is not looked up, and listing it works even in an
        // empty tree.
        if (!p.empty()) {
            auto node = state.find(p);
            if (!node) return endpointError("path/not_found/..", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
            if (!node->folder) return endpointError("path/not_folder/..");
        }
        State::Cursor cursor;
        for (auto& key : state.childKeys(keyOf(p))) cursor.entries.push_back(state.metadata(state.nodes[key]));
        // The smaller of the server's and the client's limit holds, but at least 1: with 0, pages
        // would stay empty while has_more remained true. Five entries at limit 2 come as 2, 2 and
        // 1.
        cursor.limit = std::min(state.pageLimit, args.value("limit", 2000));
        if (cursor.limit < 1) cursor.limit = 1;
        std::string id = "cursor-" + state.nextID();
        // A reference into the map, so that filling the page also moves the stored position and
        // the cursor handed out points behind this page.
        auto& stored = state.cursors[id] = std::move(cursor);
        json page = {{"entries", json::array()}, {"cursor", id}};
        while (stored.next < stored.entries.size() && page["entries"].size() < static_cast<std::size_t>(stored.limit))
            page["entries"].push_back(stored.entries[stored.next++]);
        page["has_more"] = stored.next < stored.entries.size();
        return jsonReply(page);
    }
    if (route == "files/list_folder/continue") {
        auto id = text(args, "cursor");
        if (!id) return badRequest(route, "request body: missing required field 'cursor'");
        auto it = state.cursors.find(*id);
        // An unknown cursor is answered as a reset, which asks the client to list the folder from
        // the start.
        if (it == state.cursors.end()) return endpointError("reset/..");
        // As Dropbox's, a cursor is a position: each page comes with a new one, and an old one
        // gives its page again.
        State::Cursor next = it->second;
        std::string nextID = "cursor-" + state.nextID();
        // Only the copy moves on. If one cursor stands at entry 2 with limit 2, continuing from it
        // twice gives entries 2 and 3 both times, each with a new cursor at 4, so a lost reply can
        // be asked for again.
        auto& stored = state.cursors[nextID] = std::move(next);
        json page = {{"entries", json::array()}, {"cursor", nextID}};
        while (stored.next < stored.entries.size() && page["entries"].size() < static_cast<std::size_t>(stored.limit))
            page["entries"].push_back(stored.entries[stored.next++]);
        page["has_more"] = stored.next < stored.entries.size();
        return jsonReply(page);
    }
    if (route == "files/get_metadata") {
        if (auto bad = path(args, "path", false, p)) return *bad;
        auto node = state.find(p);
        if (!node) return endpointError("path/not_found/...", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
        return jsonReply(state.metadata(*node));
    }
    if (route == "files/create_folder_v2") {
        if (auto bad = path(args, "path", false, p)) return *bad;
        // An existing folder is a conflict too, not a success; the summary tells the client which
        // kind is in the way.
        if (auto node = state.find(p))
            return endpointError(node->folder ? "path/conflict/folder/.." : "path/conflict/file/..");
        if (!state.makeParents(p)) return endpointError("path/conflict/file/..");
        State::Node folder;
        // After makeParents, so that the parent is there to lend its stored spelling.
        folder.display = state.displayFor(p);
        folder.folder = true;
        folder.id = "id:" + state.nextID();
        state.nodes[keyOf(p)] = folder;
        return jsonReply({{"metadata", state.metadata(folder)}});
    }
    if (route == "files/delete_v2") {
        if (auto bad = path(args, "path", false, p)) return *bad;
        auto node = state.find(p);
        if (!node) return endpointError("path_lookup/not_found/...");
        // Taken before the erase, which leaves node dangling.
        json metadata = state.metadata(*node);
        std::string key = keyOf(p);
        state.nodes.erase(key);
        // The added slash limits this to the folder's contents: deleting "/a" removes "/a/x" and
        // keeps "/ab". For a file the loop finds nothing.
        for (auto it = state.nodes.lower_bound(key + "/"); it != state.nodes.end() && it->first.rfind(key + "/", 0) == 0;)
            it = state.nodes.erase(it);
        return jsonReply({{"metadata", metadata}});
    }
    if (route == "files/move_v2") {
        std::string to;
        if (auto bad = path(args, "from_path", false, p)) return *bad;
        if (auto bad = path(args, "to_path", false, to)) return *bad;
        auto node = state.find(p);
        if (!node) return endpointError("from_lookup/not_found/..");
        std::string fromKey = keyOf(p), toKey = keyOf(to);
        // A folder cannot go into itself: "/a" to "/a/b" is refused before anything changes.
        if (toKey.rfind(fromKey + "/", 0) == 0) return endpointError("duplicated_or_nested_paths/..");
        if (fromKey == toKey) {
            if (p == to) return endpointError("duplicated_or_nested_paths/..");
            // A change of letter case only: the item keeps its place and takes the new spelling.
            std::string oldDisplay = node->display;
            // The parent keeps its stored spelling even if the new path writes it otherwise:
            // "/Docs/a" moved to "/docs/A" becomes "/Docs/A".
            std::string newDisplay = parentOf(oldDisplay) + "/" + lastComponent(to);
            for (auto& [key, child] : state.nodes) {
                // Swaps the front of the display path for the new name, also for the items inside.
                // The keys stay as they are, because both spellings fold alike.
                if (key == fromKey || key.rfind(fromKey + "/", 0) == 0)
                    child.display = newDisplay + child.display.substr(oldDisplay.size());
            }
            return jsonReply({{"metadata", state.metadata(*state.find(to))}});
        }
        if (auto target = state.find(to))
            return endpointError(target->folder ? "to/conflict/folder/..." : "to/conflict/file/...");
        if (!state.makeParents(to)) return endpointError("to/conflict/file/...");
        // node is still good here: making the parents inserted nodes but erased none. The spelling
        // is saved because the loop below erases the node.
        std::string oldDisplay = node->display;
        std::string newDisplay = state.displayFor(to);
        // Moved nodes are set aside and put back after the loop, so that it cannot meet them again
        // under their new keys.
        std::vector<std::pair<std::string, State::Node>> moved;
        for (auto it = state.nodes.begin(); it != state.nodes.end();) {
            if (it->first == fromKey || it->first.rfind(fromKey + "/", 0) == 0) {
                State::Node child = it->second;
                // Moving "/a" to "/b/c" turns "/a/x.txt" into "/b/c/x.txt". The rest of the node,
                // with id, revision and times, goes along unchanged.
                child.display = newDisplay + child.display.substr(oldDisplay.size());
                moved.emplace_back(keyOf(child.display), child);
                it = state.nodes.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, child] : moved) state.nodes[key] = child;
        return jsonReply({{"metadata", state.metadata(*state.find(to))}});
    }
    if (route == "users/get_space_usage" || route == "users/get_current_account") {
        // These routes take no arguments: an empty body or the JSON text null is right, while {}
        // is refused.
        if (!args.is_null()) return badRequest(route, "request body: expected null, got value");
        if (route == "users/get_current_account") {
            json account = {{"account_id", "dbid:fake-account"}};
            if (state.email) account["email"] = *state.email;
            if (state.displayName) account["name"] = {{"display_name", *state.displayName}};
            return jsonReply(account);
        }
        json allocation = {{".tag", "individual"}};
        if (state.allocated) allocation["allocated"] = *state.allocated;
        return jsonReply({{"used", state.used}, {"allocation", allocation}});
    }
    // Just the success reply; route() then withdraws the token.
    if (route == "auth/token/revoke") return jsonReply(nullptr);
    if (route == "files/download") {
        if (auto bad = path(args, "path", false, p)) return *bad;
        auto node = state.find(p);
        if (!node) return endpointError("path/not_found/..");
        if (node->folder) return endpointError("path/not_file/..");
        const std::string& content = *node->content;
        // The body is the file itself, so its metadata travels in a header.
        Reply reply{200, {}, "application/octet-stream", {{"Dropbox-API-Result", state.metadata(*node).dump()}}};
        std::string range = req.get_header_value("Range");
        if (range.empty()) {
            reply.body = content;
            return reply;
        }
        unsigned long long first = 0, last = 0;
        char dash = 0;
        int n = std::sscanf(range.c_str(), "bytes=%llu%c%llu", &first, &dash, &last);
        // Only a closed range such as "bytes=0-99" passes. An open end, "bytes=100-", fills just
        // two of the three values and is refused.
        if (n != 3 || dash != '-' || last < first) return badRequest(route, "bad Range header");
        // For an empty file any start lands here, which also keeps size() - 1 below from wrapping
        // round.
        if (first >= content.size()) {
            reply.status = 416;
            return reply;
        }
        // An end past the file is cut back: "bytes=4-99" of 10 bytes sends bytes 4 to 9, six in
        // all, as "bytes 4-9/10".
        last = std::min<unsigned long long>(last, content.size() - 1);
        reply.status = 206;
        reply.body = content.substr(first, last - first + 1);
        reply.headers["Content-Range"] =
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(content.size());
        return reply;
    }
    if (route == "files/upload") {
        if (auto bad = path(args, "path", false, p)) return *bad;
        std::optional<Date> modified;
        if (auto bad = modifiedArg(args, modified)) return *bad;
        std::string mode = modeArg(args);
        if (mode != "add" && mode != "overwrite") return badRequest(route, "mode: unknown tag");
        if (static_cast<std::int64_t>(req.body.size()) > uploadLimit)
            return Reply{413, "Request body too large", "text/plain", {}};
        // Moves the body out of the request rather than copying it, so req.body must not be read
        // from here on. Its size is already in the log record.
        auto content = std::make_shared<const std::string>(std::move(const_cast<std::string&>(req.body)));
        return state.commit(p, mode, std::move(content), modified);
    }
    if (route == "files/upload_session/start") {
        if (static_cast<std::int64_t>(req.body.size()) > uploadLimit)
            return Reply{413, "Request body too large", "text/plain", {}};
        std::string id = "session-" + state.nextID();
        // With "close" set the session is complete from the start and can only be finished.
        state.sessions[id] = State::Session{req.body, args.is_object() && args.value("close", false)};
        return jsonReply({{"session_id", id}});
    }
    if (route == "files/upload_session/append_v2" || route == "files/upload_session/finish") {
        if (!args.is_object() || !args.contains("cursor") || !args["cursor"].is_object())
            return badRequest(route, "request body: missing required field 'cursor'");
        const json& cursor = args["cursor"];
        auto id = text(cursor, "session_id");
        // A negative or fractional offset does not count as unsigned and is refused here.
        if (!id || !cursor.contains("offset") || !cursor["offset"].is_number_unsigned())
            return badRequest(route, "cursor: missing required field");
        auto it = state.sessions.find(*id);
        if (it == state.sessions.end()) return endpointError("lookup_failed/not_found/..");
        auto& session = it->second;
        auto offset = cursor["offset"].get<std::uint64_t>();
        // The offset must equal the bytes stored so far, which catches a part sent twice or lost.
        // The error names the right one: a client that repeats offset 0 after 4 MiB arrived is
        // told 4194304 and can go on from there.
        if (offset != session.data.size())
            return endpointError("lookup_failed/incorrect_offset/..",
                                 {{".tag", "lookup_failed"},
                                  {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", session.data.size()}}}});
        // A closed session takes no more bytes, but an empty finish still passes.
        if (session.closed && !req.body.empty()) return endpointError("lookup_failed/closed/..");
        if (static_cast<std::int64_t>(req.body.size()) > uploadLimit)
            return Reply{413, "Request body too large", "text/plain", {}};
        if (route == "files/upload_session/append_v2") {
            session.data += req.body;
            if (args.value("close", false)) session.closed = true;
            return jsonReply(nullptr);
        }
        if (!args.contains("commit") || !args["commit"].is_object())
            return badRequest(route, "request body: missing required field 'commit'");
        const json& commit = args["commit"];
        if (auto bad = path(commit, "path", false, p)) return *bad;
        std::optional<Date> modified;
        if (auto bad = modifiedArg(commit, modified)) return *bad;
        std::string mode = modeArg(commit);
        if (mode != "add" && mode != "overwrite") return badRequest(route, "mode: unknown tag");
        // Added only after the checks above, so a finish refused by them leaves the session as it
        // was and can be sent again with the same offset.
        session.data += req.body;
        auto content = std::make_shared<const std::string>(std::move(session.data));
        // Ends the session, and the reference into it, before the file is stored. A conflict found
        // by commit() therefore costs the session as well.
        state.sessions.erase(it);
        return state.commit(p, mode, std::move(content), modified);
    }
    return Reply{400, "Unknown API function: \"" + route + "\"", "text/plain", {}};
}

// ---- Test-side access ----

std::string DropboxFakeServer::refreshToken() const {
    std::lock_guard guard(impl_->lock);
    return impl_->state.refreshToken;
}

void DropboxFakeServer::setTokenLifetime(std::optional<double> seconds) {
    // Tokens already issued are not affected: the value is read when the next one is made.
    std::lock_guard guard(impl_->lock);
    impl_->state.tokenLifetime = seconds;
}

void DropboxFakeServer::expireAccessTokens() {
    std::lock_guard guard(impl_->lock);
    auto& s = impl_->state;
    // Moved to the expired set rather than dropped, so their next use is answered as expired and
    // not as invalid.
    s.expiredTokens.insert(s.validTokens.begin(), s.validTokens.end());
    s.validTokens.clear();
}

int DropboxFakeServer::tokenRequests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->state.tokenRequests;
}

int DropboxFakeServer::tokensIssued() const {
    // Counts successes only, so tokenRequests() minus this is the number refused or answered by a
    // fault, once no token request is in progress.
    std::lock_guard guard(impl_->lock);
    return impl_->state.tokensIssued;
}

std::vector<std::string> DropboxFakeServer::revokedTokens() const {
    std::lock_guard guard(impl_->lock);
    return impl_->state.revoked;
}

void DropboxFakeServer::putFile(const std::string& path, const Bytes& content, std::optional<Date> clientModified) {
    std::lock_guard guard(impl_->lock);
    auto data = std::make_shared<const std::string>(content.begin(), content.end());
    // Takes the same path as an upload, so missing folders are made and the revision rises. The
    // reply is dropped: where a folder has that path, nothing is stored and nothing is reported.
    impl_->state.commit(path, "overwrite", std::move(data), clientModified);
}

void DropboxFakeServer::putFolder(const std::string& path) {
    std::lock_guard guard(impl_->lock);
    auto& s = impl_->state;
    // An item already there, folder or file, is left as it is.
    if (s.find(path)) return;
    s.makeParents(path);
    State::Node folder;
    folder.display = s.displayFor(path);
    folder.folder = true;
    folder.id = "id:" + s.nextID();
    s.nodes[keyOf(path)] = folder;
}

bool DropboxFakeServer::exists(const std::string& path) const {
    std::lock_guard guard(impl_->lock);
    return impl_->state.find(path) != nullptr;
}

bool DropboxFakeServer::isFolder(const std::string& path) const {
    std::lock_guard guard(impl_->lock);
    auto node = impl_->state.find(path);
    return node && node->folder;
}

std::optional<Bytes> DropboxFakeServer::fileContent(const std::string& path) const {
    std::lock_guard guard(impl_->lock);
    auto node = impl_->state.find(path);
    if (!node || node->folder) return std::nullopt;
    // A copy, so the caller can keep it while the server goes on changing the file.
    return Bytes(node->content->begin(), node->content->end());
}

std::optional<Date> DropboxFakeServer::clientModified(const std::string& path) const {
    std::lock_guard guard(impl_->lock);
    auto node = impl_->state.find(path);
    if (!node || node->folder) return std::nullopt;
    return node->clientModified;
}

std::optional<std::string> DropboxFakeServer::displayPath(const std::string& path) const {
    std::lock_guard guard(impl_->lock);
    auto node = impl_->state.find(path);
    if (!node) return std::nullopt;
    return node->display;
}

std::vector<std::string> DropboxFakeServer::children(const std::string& folder) const {
    std::lock_guard guard(impl_->lock);
    std::vector<std::string> names;
    // The root may be given as "/" or as an empty string. The names come back in their stored
    // spelling, sorted by bytes.
    std::string key = folder == "/" ? std::string() : keyOf(folder);
    for (auto& child : impl_->state.childKeys(key)) names.push_back(lastComponent(impl_->state.nodes.at(child).display));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> DropboxFakeServer::allPaths() const {
    std::lock_guard guard(impl_->lock);
    std::vector<std::string> paths;
    for (auto& [key, node] : impl_->state.nodes) paths.push_back(node.display);
    // The map is ordered by folded key, so the spelled paths need a sort of their own.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string DropboxFakeServer::contentHash(const Bytes& content) {
    // SHA-256 over the SHA-256 digests of the 4 MiB blocks, in hex.
    constexpr std::size_t block = 4 << 20;
    std::string digests;
    // 5 MiB make two blocks, of 4 MiB and 1 MiB, and so 64 bytes of digests to hash again. Empty
    // content skips the loop and gives the SHA-256 of no bytes.
    for (std::size_t offset = 0; offset < content.size(); offset += block) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(content.data() + offset, std::min(block, content.size() - offset), digest);
        digests.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    unsigned char total[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), total);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : total) {
        // High half first: 0xAB gives "ab".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

void DropboxFakeServer::setSpace(std::int64_t used, std::optional<std::int64_t> allocated) {
    std::lock_guard guard(impl_->lock);
    impl_->state.used = used;
    impl_->state.allocated = allocated;
}

void DropboxFakeServer::setPageLimit(int entries) {
    std::lock_guard guard(impl_->lock);
    // Applies to new listings; a cursor already handed out keeps the limit it was made with.
    impl_->state.pageLimit = entries;
}

void DropboxFakeServer::setAccount(std::optional<std::string> email, std::optional<std::string> displayName) {
    std::lock_guard guard(impl_->lock);
    impl_->state.email = std::move(email);
    impl_->state.displayName = std::move(displayName);
}

std::vector<DropboxFakeServer::Request> DropboxFakeServer::requests() const {
    std::lock_guard guard(impl_->lock);
    // A copy of the log, so it stays unchanged while further requests arrive.
    return impl_->state.log;
}

std::vector<DropboxFakeServer::Request> DropboxFakeServer::requests(const std::string& route) const {
    std::lock_guard guard(impl_->lock);
    std::vector<Request> out;
    for (auto& r : impl_->state.log)
        if (r.route == route) out.push_back(r);
    return out;
}

int DropboxFakeServer::count(const std::string& route) const {
    std::lock_guard guard(impl_->lock);
    return static_cast<int>(std::count_if(impl_->state.log.begin(), impl_->state.log.end(),
                                          [&](const Request& r) { return r.route == route; }));
}

void DropboxFakeServer::clearRequests() {
    std::lock_guard guard(impl_->lock);
    // Empties the log alone: the token counters and the faults still queued stay.
    impl_->state.log.clear();
}

void DropboxFakeServer::failNext(const std::string& route, Fault fault, int times) {
    std::lock_guard guard(impl_->lock);
    // Appended behind what is queued, so successive calls build a script: an error twice, then a
    // pass, then another error.
    for (int i = 0; i < times; ++i) impl_->state.faults[route].push_back(fault);
}

DropboxFakeServer::Fault DropboxFakeServer::errorSummary(int status, const std::string& summary) {
    Fault fault;
    fault.status = status;
    fault.body = json{{"error_summary", summary}, {"error", {{".tag", "other"}}}}.dump();
    return fault;
}

DropboxFakeServer::Fault DropboxFakeServer::passThrough() {
    Fault fault;
    // The remaining fields of such a fault are not used, as route() discards it once taken.
    fault.pass = true;
    return fault;
}

int DropboxFakeServer::pendingFaults() const {
    std::lock_guard guard(impl_->lock);
    int n = 0;
    // Pass entries count as well. Zero at the end of a test means that the whole script was used.
    for (auto& [route, queue] : impl_->state.faults) n += static_cast<int>(queue.size());
    return n;
}

void DropboxFakeServer::holdNext(const std::string& route) {
    std::lock_guard guard(impl_->lock);
    auto& s = impl_->state;
    // To be called before the request that is to be held. Then waitHeld() tells when it has
    // arrived, and release() lets it finish.
    s.holdRoute = route;
    s.holding = true;
    s.held = false;
    s.released = false;
}

bool DropboxFakeServer::waitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock guard(impl_->lock);
    // Returns at once if the request is held already, and false if the time runs out first.
    return impl_->changed.wait_for(guard, timeout, [this] { return impl_->state.held; });
}

void DropboxFakeServer::release() {
    std::lock_guard guard(impl_->lock);
    impl_->state.released = true;
    // Also cancels a hold that no request has reached yet.
    impl_->state.holding = false;
    impl_->changed.notify_all();
}

// Each request reads it once on arrival, so one already sleeping keeps its old delay.
void DropboxFakeServer::setLatency(std::chrono::microseconds latency) { impl_->latencyMicros = latency.count(); }

}  // namespace TolvenmarkTest
