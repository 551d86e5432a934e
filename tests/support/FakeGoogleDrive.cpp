/*
 * Serves an in-memory imitation of Google OAuth and the Drive v3 REST API through httplib, so that
 * a test can seed, script and inspect what a client sees. The constructor creates the root folder
 * and registers two hooks and the routes. A request is logged and delayed by the first hook, then
 * its route lets answeredByFault() reply in its place or works on State, and the second hook may
 * finally replace the reply. The test-side methods read and change the same State under the same
 * mutex. An OAuth sign-in runs from approve(), which stores a code, to the token route, which
 * trades it for tokens that the Drive routes look up.
 */
#include "tests/support/FakeGoogleDrive.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "core/Base64.h"
#include "core/Dates.h"
#include "platform/oauth/URLQuery.h"

namespace TolvenmarkTest {

using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// Marks a File as a folder. It also shares the "application/vnd.google-apps." prefix that
// describe() and the download route test, so folders report no size or checksum and cannot be
// downloaded.
constexpr const char* folderType = "application/vnd.google-apps.folder";
// 262144 bytes: a chunk that is not the final one must be a multiple of this. 524288 bytes pass,
// 300000 are refused.
constexpr std::int64_t resumableQuantum = 256 * 1024;

// Writes two lowercase hex digits per digest byte, high half first, so the 16 bytes of an MD5
// digest become 32 characters.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Computes the PKCE challenge that belongs to a verifier. A SHA-256 digest has 32 bytes, which
// take 43 characters in unpadded base64url: the length approve() demands of a code_challenge.
std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return CloudCore::base64URLEncode(digest, length);
}

// The cast cuts off clock ticks finer than a microsecond, because the formatter is given
// microsecond time points and system_clock may be finer.
std::string timeText(Clock::time_point t) {
    return CloudCore::dates::iso8601WithFractionalSeconds(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// Builds Drive's nested error object. The message appears at both levels, while the reason is
// found only in the inner "errors" entry, so a client that tells one 403 from another has to read
// it there.
std::string errorBody(int status, const std::string& message, const std::string& reason) {
    json body = {{"error", {{"code", status}, {"message", message}, {"errors", json::array({{{"domain", "global"},
                                                                                            {"reason", reason},
                                                                                            {"message", message}}})}}}};
    return body.dump();
}

// Supplies the reason when neither a handler nor a Fault names one. A status without its own case,
// such as 500 or 503, becomes "backendError".
std::string defaultReason(int status) {
    switch (status) {
        case 400: return "badRequest";
        case 401: return "authError";
        case 403: return "forbidden";
        case 404: return "notFound";
        case 429: return "rateLimitExceeded";
        default: return "backendError";
    }
}

// "a,b(c,d),e" → {a: {}, b: {c, d}, e: {}}
std::map<std::string, std::set<std::string>> parseFields(const std::string& text) {
    std::map<std::string, std::set<std::string>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A name ends at a comma or an opening parenthesis. For "files(id,name),nextPageToken" the
        // first pass reads "files", takes the group up to the ')' at index 13, and the next pass
        // starts at index 15 with "nextPageToken".
        std::size_t end = text.find_first_of(",(", i);
        std::string name = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        auto& sub = out[name];
        if (end == std::string::npos) break;
        if (text[end] == '(') {
            std::size_t close = text.find(')', end);
            // With no closing parenthesis the count wraps to a huge number, so substr() takes the
            // rest of the text as the group, and the loop then ends.
            std::string inner = text.substr(end + 1, close - end - 1);
            std::size_t j = 0;
            while (j <= inner.size()) {
                std::size_t comma = inner.find(',', j);
                sub.insert(inner.substr(j, comma == std::string::npos ? std::string::npos : comma - j));
                if (comma == std::string::npos) break;
                j = comma + 1;
            }
            i = close == std::string::npos ? text.size() : close + 1;
            // Steps over the comma after a group; otherwise the next pass would add an empty name.
            if (i < text.size() && text[i] == ',') ++i;
        } else {
            i = end + 1;
        }
    }
    return out;
}

// Puts a "?" in front so that the URL query splitter can read a form body. A later item overwrites
// an earlier one of the same name, and a name without a value is stored as an empty string.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> form;
    for (const auto& item : TolvenmarkOAuth::queryItems("?" + body)) {
        std::string value = item.value.value_or("");
        form[item.name] = value;
    }
    return form;
}

}  // namespace

// An absent parameter and an empty one both read as an empty string; look in params itself to tell
// them apart.
std::string FakeGoogleDrive::Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// Everything the server remembers. Its own methods do not lock: the caller must hold the mutex,
// since httplib threads and the test thread both come here. The constructor may skip that because
// it adds the root before it registers a handler.
struct FakeGoogleDrive::State {
    mutable std::mutex lock;
    // The fixed seed makes ids and tokens repeat from run to run, as long as newID() is called in
    // the same order with the same lengths.
    std::mt19937_64 random{20240501};
    std::string root;
    std::map<std::string, File> files;
    // Listings walk this instead of the map, which is sorted by id. Each id here must have an
    // entry in files, because the walks use at(), which throws on a missing key.
    std::vector<std::string> order;  // ids in creation order

    // One resumable upload. The bytes in stored always start at offset 0 and have no gaps; they
    // reach the file only when the upload finishes. The session stays in the map afterwards, so a
    // client that lost the last reply can ask again.
    struct Session {
        std::string fileID;
        std::optional<std::int64_t> total;
        std::string stored;
        // The "fields" value of the request that opened the session; it shapes the reply to the
        // last chunk, whose own query is not consulted for it.
        std::string fields;
        bool finished = false;
    };
    std::map<std::string, Session> sessions;

    std::map<std::string, std::string> refreshTokens;  // token → scope
    // Kept apart from refreshTokens: a revoked token stays in that map, and the token route
    // refuses it because it is found here.
    std::set<std::string> revokedRefreshTokens;
    // A token stops working when its time has passed or when the flag is set, whichever comes
    // first. The flag lets a test end tokens without waiting.
    struct AccessToken {
        Clock::time_point expires;
        bool expired = false;
    };
    std::map<std::string, AccessToken> accessTokens;
    double lifetime = 3600;
    int refreshes = 0;
    // When set, approve() grants this scope instead of the requested one, as if the user had
    // ticked other boxes.
    std::optional<std::string> grantedScope;
    // What approve() remembers for a code until the token route checks the exchange against it.
    struct Grant {
        std::string challenge, redirectURI, scope;
    };
    std::map<std::string, Grant> codes;

    // 15 GiB, that is 16106127360 bytes. Without a value, the about reply leaves "limit" out.
    std::optional<std::int64_t> quotaLimit = 15ll << 30;
    std::int64_t extraUsage = 0;
    std::string email = "someone@example.com", displayName = "Some One";

    // Scanned from the front, and the first match that has no skips left is used. Both hooks into
    // the reply share this queue: applyFirst decides which of them takes an entry.
    std::deque<Fault> faults;
    bool stall = false;
    // The most bytes one chunk request may add to a session. The rest is dropped, so the client
    // has to read the Range header of the reply to know where to go on.
    std::optional<std::size_t> chunkLimit;
    std::chrono::milliseconds latency{0};
    std::vector<Request> log;

    // The alphabet has exactly 64 characters, so the remainder is a valid index and falls evenly.
    // None of them needs escaping in a URL path. This advances the shared generator, so it needs
    // the lock like any other change.
    std::string newID(std::size_t length = 33) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string id;
        for (std::size_t i = 0; i < length; ++i) id += alphabet[random() % 64];
        return id;
    }
    std::string token(const std::string& prefix) { return prefix + newID(40); }

    // Turns the alias "root" into the real id and leaves other ids as they are, known or not.
    // Stored parent lists hold real ids, so an id from a request must pass through here before it
    // is compared with them.
    std::string resolve(const std::string& id) const { return id == "root" ? root : id; }
    const File* find(const std::string& id) const {
        auto it = files.find(resolve(id));
        return it == files.end() ? nullptr : &it->second;
    }
    File* find(const std::string& id) {
        auto it = files.find(resolve(id));
        return it == files.end() ? nullptr : &it->second;
    }
    // An item counts as trashed when it or an ancestor is, so trashing a folder also hides what
    // lies below it from a "trashed = false" listing. Parent ids that are not stored are passed
    // over.
    bool trashed(const File& f, int depth = 0) const {
        if (f.trashed) return true;
        // Ends the climb when parents form a circle, which moves by PATCH can create, such as A in
        // B and B in A.
        if (depth > 64) return false;
        for (const auto& p : f.parents)
            if (const File* parent = find(p); parent && trashed(*parent, depth + 1)) return true;
        return false;
    }

    // Generates an id when none is given and returns the one used. An id given by the caller must
    // be new, because order would otherwise list it twice.
    std::string add(File f) {
        if (f.id.empty()) f.id = newID();
        std::string id = f.id;
        order.push_back(id);
        files[id] = std::move(f);
        return id;
    }

    // With no field names, gives the default set of kind, id, name and mimeType. The other fields
    // appear only when asked for by name: {"id", "size"} on a 5-byte file gives its id and "size":
    // "5", a string because Drive sends 64-bit numbers that way.
    json describe(const File& f, const std::set<std::string>& fields) const {
        auto want = [&](const char* name) { return fields.empty() || fields.count(name); };
        json out = json::object();
        if (fields.empty() || fields.count("kind")) out["kind"] = "drive#file";
        if (want("id")) out["id"] = f.id;
        if (want("name")) out["name"] = f.name;
        if (want("mimeType")) out["mimeType"] = f.mimeType;
        // Google's own types, folders among them, have no downloadable bytes, so size and checksum
        // are left out even when asked for.
        bool native = f.mimeType.starts_with("application/vnd.google-apps.");
        if (!native && fields.count("size")) out["size"] = std::to_string(f.content.size());
        // A file created by a metadata POST has no stored digest yet, so it is computed here from
        // the content.
        if (!native && fields.count("md5Checksum")) out["md5Checksum"] = f.md5.empty() ? md5Hex(f.content) : f.md5;
        if (fields.count("modifiedTime") && f.modifiedTime) out["modifiedTime"] = timeText(*f.modifiedTime);
        if (fields.count("createdTime") && f.createdTime) out["createdTime"] = timeText(*f.createdTime);
        if (fields.count("parents")) out["parents"] = f.parents;
        if (fields.count("trashed")) out["trashed"] = f.trashed;
        return out;
    }

    // Trashed files still count, while the bytes of unfinished uploads do not. extraUsage lets a
    // test report a nearly full account without storing the bytes.
    std::int64_t usage() const {
        std::int64_t total = extraUsage;
        for (const auto& [id, f] : files) total += static_cast<std::int64_t>(f.content.size());
        return total;
    }
};

namespace {

// A parsed listing query: the clauses this fake understands, joined by " and ".
struct Query {
    // A member without a value puts no limit on the listing. If a clause is repeated, the last one
    // counts.
    std::optional<std::string> parent;
    std::optional<bool> trashed;
    std::optional<std::string> name;
    std::optional<std::string> mimeType;
};

// Reads clauses from left to right. In "'root' in parents and trashed = false" the quoted id sets
// parent, "and" starts another round, and "false" sets trashed; the text must then be used up. An
// empty query, an unknown clause or a trailing "and" gives nothing, which the list route answers
// with 400.
std::optional<Query> parseQuery(const std::string& q) {
    Query query;
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < q.size() && q[i] == ' ') ++i;
    };
    // Reads a quoted string and must start right on the quote, so callers skip spaces first. A
    // backslash takes the next character as it is: 'It\'s' gives It's. Without a closing quote the
    // whole query is refused.
    auto literal = [&]() -> std::optional<std::string> {
        if (i >= q.size() || q[i] != '\'') return std::nullopt;
        ++i;
        std::string out;
        while (i < q.size() && q[i] != '\'') {
            if (q[i] == '\\' && i + 1 < q.size()) ++i;
            out += q[i++];
        }
        if (i >= q.size()) return std::nullopt;
        ++i;
        return out;
    };
    // Moves on only when the word matches. After a mismatch just the spaces are gone, so the next
    // alternative can be tried at the same place.
    auto word = [&](const std::string& w) {
        skipSpaces();
        if (q.compare(i, w.size(), w) != 0) return false;
        i += w.size();
        return true;
    };
    while (true) {
        skipSpaces();
        if (i < q.size() && q[i] == '\'') {
            auto id = literal();
            if (!id || !word("in") || !word("parents")) return std::nullopt;
            query.parent = *id;
        } else if (word("trashed")) {
            if (!word("=")) return std::nullopt;
            if (word("false")) query.trashed = false;
            else if (word("true")) query.trashed = true;
            else return std::nullopt;
        } else if (word("name")) {
            if (!word("=")) return std::nullopt;
            skipSpaces();
            auto v = literal();
            if (!v) return std::nullopt;
            query.name = *v;
        } else if (word("mimeType")) {
            if (!word("=")) return std::nullopt;
            skipSpaces();
            auto v = literal();
            if (!v) return std::nullopt;
            query.mimeType = *v;
        } else {
            return std::nullopt;
        }
        skipSpaces();
        if (i == q.size()) return query;
        if (!word("and")) return std::nullopt;
    }
}

// The whole text must be one decimal number that fits in 64 bits: "", "12x", "+5" and " 5" give
// nothing. "-5" is accepted, so callers for whom a negative number makes no sense test the sign
// themselves.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

FakeGoogleDrive::FakeGoogleDrive() : state_(std::make_unique<State>()) {
    File root;
    root.id = "0AFakeRootFolder" + state_->newID(8);
    root.name = "My Drive";
    root.mimeType = folderType;
    root.createdTime = root.modifiedTime = Clock::now();
    // The id is held twice: State::resolve() needs it inside the state, and find() reads rootID_
    // without taking the lock.
    rootID_ = state_->add(root);
    state_->root = rootID_;

    auto& server = http_.server;
    // The route handlers keep this reference and "this", so neither the state object nor the
    // server object may be replaced while requests can arrive.
    State& s = *state_;

    // Every request is recorded on arrival and delayed by the latency.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Recorded on arrival: a client may send its next request before this reply is logged.
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.params = std::multimap<std::string, std::string>(req.params.begin(), req.params.end());
        r.range = req.get_header_value("Range");
        r.contentRange = req.get_header_value("Content-Range");
        // Taken from the header because the body has not been read at this stage. A missing or
        // malformed length is logged as 0.
        r.bodySize = static_cast<std::size_t>(number(req.get_header_value("Content-Length")).value_or(0));
        std::chrono::milliseconds latency;
        {
            std::lock_guard guard(state_->lock);
            state_->log.push_back(std::move(r));
            latency = state_->latency;
        }
        // Sleeps on a copy of the value after the lock is released; sleeping under the lock would
        // stall other requests and the test's own calls.
        if (latency.count() > 0) std::this_thread::sleep_for(latency);
        // Tells httplib to carry on with the normal routes.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Scripted faults that answer after the request was carried out (a lost or failed reply).
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(state_->lock);
        for (auto it = state_->faults.begin(); it != state_->faults.end(); ++it) {
            const Fault& f = *it;
            // Entries without applyFirst were already offered to this request by
            // answeredByFault(). Here the request has taken effect: a stored upload or an issued
            // token stays, and only the answer changes.
            if (!f.applyFirst) continue;
            if (!f.method.empty() && f.method != req.method) continue;
            if (!req.path.starts_with(f.pathPrefix)) continue;
            if (f.param && req.get_param_value(f.param->first.c_str()) != f.param->second) continue;
            // A skip is used up only by a request that matches in full. With skip 2 and times 1,
            // the first two matching requests pass and the third is hit. A passed request is still
            // compared with the entries further back.
            if (it->skip > 0) {
                --it->skip;
                continue;
            }
            // Copied because the erase below destroys the element that f refers to. It also
            // invalidates the iterator, so the loop has to be left after this.
            Fault fault = f;
            if (--it->times <= 0) state_->faults.erase(it);
            std::string body = fault.body.value_or(
                errorBody(fault.status, "Injected failure", fault.reason.value_or(defaultReason(fault.status))));
            res.status = fault.status;
            // The reply was complete before this handler: its length and address go with it.
            res.headers.erase("Location");
            res.headers.erase("Content-Length");
            res.headers.erase("Content-Type");
            if (fault.drop) {
                // The provider fails on its first call, so no byte of the body is sent: the client
                // loses the answer to a request that was carried out.
                res.body.clear();
                res.set_content_provider(1000, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
            } else {
                res.set_content(body, "application/json");
                res.set_header("Content-Length", std::to_string(body.size()));
            }
            return;
        }
    });


    // Every Drive request needs a live access token.
    auto authorized = [&s](const httplib::Request& req, httplib::Response& res) {
        // Reads accessTokens, so the caller must already hold the lock. On refusal the 401 reply
        // is complete and the handler just returns.
        std::string header = req.get_header_value("Authorization");
        if (header.starts_with("Bearer ")) {
            auto it = s.accessTokens.find(header.substr(7));
            if (it != s.accessTokens.end() && !it->second.expired && Clock::now() < it->second.expires) return true;
        }
        res.status = 401;
        res.set_content(errorBody(401, "Request had invalid authentication credentials.", "authError"),
                        "application/json");
        return false;
    };
    auto fail = [](httplib::Response& res, int status, const std::string& message, const std::string& reason = "") {
        // Sets status and body together; an empty reason is replaced by the default one for the
        // status.
        res.status = status;
        res.set_content(errorBody(status, message, reason.empty() ? defaultReason(status) : reason), "application/json");
    };
    auto notFound = [fail](httplib::Response& res, const std::string& id) {
        fail(res, 404, "File not found: " + id + ".", "notFound");
    };
    auto fileFields = [](const httplib::Request& req) {
        // Without the parameter the empty set makes describe() use its defaults. Otherwise only
        // the top-level names count, since these replies are a single file and not a list.
        if (!req.has_param("fields")) return std::set<std::string>();
        auto parsed = parseFields(req.get_param_value("fields"));
        std::set<std::string> fields;
        for (const auto& [name, sub] : parsed) fields.insert(name);
        return fields;
    };

    // --- OAuth
    server.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        // approve() wants an absolute URL, while the request target holds just the path and query.
        // It also takes the lock itself, so this handler must not hold it.
        std::string redirect = approve(baseURL() + req.target);
        if (redirect.empty()) {
            res.status = 400;
            res.set_content("Error 400: invalid_request", "text/html");
            return;
        }
        res.status = 302;
        res.set_header("Location", redirect);
    });

    // Both grant types end in a new access token; only the code exchange adds a refresh token.
    // Refusals use OAuth's flat "error" and "error_description" pair instead of Drive's nested
    // error object.
    server.Post("/token", [this, &s](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        // Taken after answeredByFault() has returned, because that locks the same mutex, which is
        // not recursive; the other order would deadlock. The other routes keep the same order.
        std::lock_guard guard(s.lock);
        auto form = parseForm(req.body);
        auto refuse = [&](int status, const std::string& error, const std::string& description) {
            res.status = status;
            res.set_content(json{{"error", error}, {"error_description", description}}.dump(), "application/json");
        };
        if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
            return refuse(400, "invalid_request", "Bad content type");
        // Indexing the map yields an empty string for a missing parameter, so leaving one out is
        // refused just like a wrong value.
        if (form["client_id"] != clientID) return refuse(401, "invalid_client", "The OAuth client was not found.");
        std::string scope;
        std::optional<std::string> newRefresh;
        if (form["grant_type"] == "refresh_token") {
            // Counted before the token is checked, so refused refreshes count too. Code exchanges
            // do not.
            ++s.refreshes;
            auto it = s.refreshTokens.find(form["refresh_token"]);
            if (it == s.refreshTokens.end() || s.revokedRefreshTokens.count(it->first))
                return refuse(400, "invalid_grant", "Token has been expired or revoked.");
            scope = it->second;
        } else if (form["grant_type"] == "authorization_code") {
            auto it = s.codes.find(form["code"]);
            if (it == s.codes.end()) return refuse(400, "invalid_grant", "Malformed auth code.");
            State::Grant grant = it->second;
            // The code is used up before the checks below, so an exchange that fails on the
            // redirect or the verifier cannot be tried again with it. The grant is copied first
            // because the erase destroys it.
            s.codes.erase(it);
            if (grant.redirectURI != form["redirect_uri"]) return refuse(400, "invalid_grant", "Bad Request");
            if (s256(form["code_verifier"]) != grant.challenge)
                return refuse(400, "invalid_grant", "Invalid code verifier.");
            scope = grant.scope;
            newRefresh = s.token("1//fake-refresh-");
            s.refreshTokens[*newRefresh] = scope;
        } else {
            return refuse(400, "unsupported_grant_type", "Invalid grant_type: " + form["grant_type"]);
        }
        std::string access = s.token("ya29.fake-");
        // The lifetime may be a fraction of a second. With 0 or less the token is already expired
        // when it is first used.
        s.accessTokens[access] = {Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(s.lifetime)),
                                  false};
        json body = {{"access_token", access}, {"expires_in", s.lifetime}, {"scope", scope}, {"token_type", "Bearer"}};
        if (newRefresh) body["refresh_token"] = *newRefresh;
        res.set_content(body.dump(), "application/json");
    });

    server.Post("/revoke", [this, &s](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        auto form = parseForm(req.body);
        // Takes either kind of token: the string joins the revoked refresh tokens, and if it is an
        // access token it is also flagged as expired. An unknown token gets the same empty success
        // reply.
        s.revokedRefreshTokens.insert(form["token"]);
        if (auto it = s.accessTokens.find(form["token"]); it != s.accessTokens.end()) it->second.expired = true;
        res.set_content("{}", "application/json");
    });

    // --- Drive
    server.Get("/drive/v3/about", [this, &s, authorized, fail](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        if (!authorized(req, res)) return;
        if (!req.has_param("fields"))
            return fail(res, 400, "The 'fields' parameter is required for this method.", "required");
        // The names inside the parentheses matter here: "user(emailAddress)" returns just the
        // address, while a plain "user" returns both parts.
        auto fields = parseFields(req.get_param_value("fields"));
        json body = json::object();
        if (fields.count("user")) {
            auto& sub = fields["user"];
            json user = json::object();
            if (sub.empty() || sub.count("emailAddress")) user["emailAddress"] = s.email;
            if (sub.empty() || sub.count("displayName")) user["displayName"] = s.displayName;
            body["user"] = user;
        }
        if (fields.count("storageQuota")) {
            auto& sub = fields["storageQuota"];
            json quota = json::object();
            if (s.quotaLimit && (sub.empty() || sub.count("limit"))) quota["limit"] = std::to_string(*s.quotaLimit);
            if (sub.empty() || sub.count("usage")) quota["usage"] = std::to_string(s.usage());
            body["storageQuota"] = quota;
        }
        res.set_content(body.dump(), "application/json");
    });

    // Filters the whole tree in creation order and then cuts one page out of the result. The
    // filter runs anew for each page, so page offsets only line up while the tree stays unchanged.
    server.Get("/drive/v3/files", [this, &s, authorized, fail](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        if (!authorized(req, res)) return;
        Query query;
        if (req.has_param("q")) {
            auto parsed = parseQuery(req.get_param_value("q"));
            if (!parsed) return fail(res, 400, "Invalid Value", "invalid");
            query = *parsed;
        }
        std::int64_t pageSize = 100;
        if (req.has_param("pageSize")) {
            auto n = number(req.get_param_value("pageSize"));
            if (!n || *n < 1) return fail(res, 400, "Invalid value for pageSize", "invalid");
            // A larger page size is lowered to 1000 instead of being refused.
            pageSize = std::min<std::int64_t>(*n, 1000);
        }
        std::size_t start = 0;
        if (req.has_param("pageToken")) {
            // The number follows the 5 characters of "page-". The minimum keeps substr() from
            // throwing on a shorter token, which the next check then refuses.
            auto n = number(req.get_param_value("pageToken").substr(std::min<std::size_t>(5, req.get_param_value("pageToken").size())));
            if (!req.get_param_value("pageToken").starts_with("page-") || !n || *n < 0)
                return fail(res, 400, "Invalid Value", "invalid");
            start = static_cast<std::size_t>(*n);
        }
        std::set<std::string> fields = {"id", "name", "mimeType", "kind"};
        bool wantToken = true;
        if (req.has_param("fields")) {
            auto parsed = parseFields(req.get_param_value("fields"));
            // A client that sends "fields" without nextPageToken gets no token and so cannot tell
            // that more pages follow.
            wantToken = parsed.count("nextPageToken") > 0;
            fields = parsed.count("files") ? parsed["files"] : std::set<std::string>{};
            if (parsed.count("files") && fields.empty()) fields = {"id", "name", "mimeType", "kind"};
        }
        // These pointers lead into the files map and are good only while the lock is held, as it
        // is until the reply is built.
        std::vector<const File*> matches;
        std::string parent = query.parent ? s.resolve(*query.parent) : "";
        for (const auto& id : s.order) {
            const File& f = s.files.at(id);
            if (f.id == s.root) continue;
            if (query.parent && std::find(f.parents.begin(), f.parents.end(), parent) == f.parents.end()) continue;
            // Goes through State::trashed(), so items inside a trashed folder are treated as
            // trashed as well.
            if (query.trashed && s.trashed(f) != *query.trashed) continue;
            if (query.name && f.name != *query.name) continue;
            if (query.mimeType && f.mimeType != *query.mimeType) continue;
            matches.push_back(&f);
        }
        json files = json::array();
        // With 250 matches and a page size of 100 the pages cover 0-99, 100-199 and 200-249, with
        // the tokens "page-100" and "page-200" and none on the last. A start past the end gives an
        // empty page.
        std::size_t end = std::min(matches.size(), start + static_cast<std::size_t>(pageSize));
        for (std::size_t i = start; i < end; ++i) files.push_back(s.describe(*matches[i], fields));
        json body = {{"files", files}};
        if (end < matches.size() && wantToken) body["nextPageToken"] = "page-" + std::to_string(end);
        res.set_content(body.dump(), "application/json");
    });

    server.Get(R"(/drive/v3/files/([^/]+))", [this, &s, authorized, fail, notFound, fileFields](const httplib::Request& req,
                                                                                        httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        // A unique_lock, because the range branch below releases it before the handler ends.
        std::unique_lock guard(s.lock);
        if (!authorized(req, res)) return;
        std::string id = req.matches[1];
        const File* f = s.find(id);
        if (!f) return notFound(res, id);
        if (req.get_param_value("alt") != "media") {
            res.set_content(s.describe(*f, fileFields(req)).dump(), "application/json");
            return;
        }
        if (f->mimeType.starts_with("application/vnd.google-apps."))
            return fail(res, 403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                        "fileNotDownloadable");
        const auto size = static_cast<std::int64_t>(f->content.size());
        std::string range = req.get_header_value("Range");
        if (range.empty()) {
            res.set_content(f->content, "application/octet-stream");
            return;
        }
        auto dash = range.find('-');
        auto from = range.starts_with("bytes=") && dash != std::string::npos
                        ? number(std::string_view(range).substr(6, dash - 6))
                        : std::nullopt;
        // "bytes=100-" has nothing after the dash and runs to the end of the file. "bytes=-5" has
        // no start, so it ends as a 400 below.
        auto to = dash == std::string::npos || dash + 1 == range.size() ? std::optional<std::int64_t>(size - 1)
                                                                         : number(std::string_view(range).substr(dash + 1));
        if (!from || !to || *to < *from) return fail(res, 400, "Bad Range", "badRequest");
        // A start at or past the end is answered with 416 and the real size, from which the client
        // can see where the file ends.
        if (*from >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        // For "bytes=100-199" on a 150-byte file this is 149: the slice has 50 bytes and the
        // header reads "bytes 100-149/150".
        std::int64_t last = std::min(*to, size - 1);
        // Only the asked bytes leave the lock; sent chunked, so httplib does not cut them again.
        auto slice = std::make_shared<std::string>(f->content.substr(static_cast<std::size_t>(*from),
                                                                     static_cast<std::size_t>(last - *from + 1)));
        // After this line f must not be used, since another thread may change or replace the file.
        guard.unlock();
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(*from) + "-" + std::to_string(last) + "/" + std::to_string(size));
        // The provider runs after this handler has returned, so it shares ownership of the slice
        // instead of pointing at a local variable.
        res.set_chunked_content_provider("application/octet-stream", [slice](size_t offset, httplib::DataSink& sink) {
            if (offset < slice->size()) sink.write(slice->data() + offset, slice->size() - offset);
            sink.done();
            return true;
        });
    });

    server.Post("/drive/v3/files", [this, &s, authorized, fail, notFound, fileFields](const httplib::Request& req,
                                                                               httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        if (!authorized(req, res)) return;
        // Parsing with exceptions switched off returns a discarded value for bad JSON, which
        // becomes a 400 here.
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return fail(res, 400, "Invalid JSON payload", "parseError");
        File f;
        f.name = body.value("name", "Untitled");
        f.mimeType = body.value("mimeType", "application/octet-stream");
        std::vector<std::string> parents = {s.root};
        if (body.contains("parents")) parents = body["parents"].get<std::vector<std::string>>();
        // Walks by reference to replace "root" with the real id. A parent that is unknown or not a
        // folder is answered with 404 before anything is stored.
        for (auto& p : parents) {
            const File* parent = s.find(p);
            if (!parent || !parent->isFolder()) return notFound(res, p);
            p = parent->id;
        }
        f.parents = parents;
        f.createdTime = f.modifiedTime = Clock::now();
        std::string id = s.add(f);
        res.set_content(s.describe(s.files.at(id), fileFields(req)).dump(), "application/json");
    });

    server.Patch(R"(/drive/v3/files/([^/]+))", [this, &s, authorized, fail, notFound, fileFields](const httplib::Request& req,
                                                                                          httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        if (!authorized(req, res)) return;
        std::string id = req.matches[1];
        File* f = s.find(id);
        if (!f) return notFound(res, id);
        // An empty body counts as an empty object, so a move can be sent with query parameters
        // alone.
        auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return fail(res, 400, "Invalid JSON payload", "parseError");
        std::optional<Clock::time_point> modified;
        if (body.contains("modifiedTime")) {
            auto date = CloudCore::dates::parseISO8601(body["modifiedTime"].get<std::string>(), true);
            if (!date) return fail(res, 400, "Invalid value for modifiedTime", "invalid");
            modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(date->time_since_epoch()));
        }
        auto split = [](const std::string& text) {
            std::vector<std::string> out;
            std::size_t i = 0;
            // The empty text gives no items instead of one empty id, so a request without the
            // parameter changes no parents.
            while (i <= text.size() && !text.empty()) {
                auto comma = text.find(',', i);
                out.push_back(text.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
                if (comma == std::string::npos) break;
                i = comma + 1;
            }
            return out;
        };
        std::vector<std::string> add, remove;
        for (auto& p : split(req.get_param_value("addParents"))) {
            const File* parent = s.find(p);
            if (!parent || !parent->isFolder()) return notFound(res, p);
            add.push_back(parent->id);
        }
        // Parents to remove need not exist or be folders; an id that the file does not have is
        // simply not found below.
        for (auto& p : split(req.get_param_value("removeParents"))) remove.push_back(s.resolve(p));
        // The refusals all lie above this line, so a 400 or 404 leaves the file as it was. A
        // rename or move alone does not touch modifiedTime.
        if (body.contains("name")) f->name = body["name"].get<std::string>();
        if (modified) f->modifiedTime = modified;
        if (body.contains("trashed")) f->trashed = body["trashed"].get<bool>();
        // Removal goes before adding, so an id named in both lists ends up as a parent. The check
        // below keeps a parent from being listed twice.
        for (const auto& p : remove) std::erase(f->parents, p);
        for (const auto& p : add)
            if (std::find(f->parents.begin(), f->parents.end(), p) == f->parents.end()) f->parents.push_back(p);
        res.set_content(s.describe(*f, fileFields(req)).dump(), "application/json");
    });

    // Uploads: the start of a media or resumable upload.
    server.Patch(R"(/upload/drive/v3/files/([^/]+))", [this, &s, authorized, fail, notFound, fileFields](
                                                          const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        if (!authorized(req, res)) return;
        std::string id = req.matches[1];
        File* f = s.find(id);
        if (!f) return notFound(res, id);
        std::string type = req.get_param_value("uploadType");
        if (type == "media") {
            // A media upload replaces the whole content in one request, and the digest must be
            // renewed with it because describe() reports the stored one.
            f->content = req.body;
            f->md5 = md5Hex(f->content);
            f->modifiedTime = Clock::now();
            res.set_content(s.describe(*f, fileFields(req)).dump(), "application/json");
            return;
        }
        if (type != "resumable") return fail(res, 400, "Invalid uploadType", "invalid");
        // Opening a session leaves the file's content alone. The declared length is optional here
        // and may instead arrive with a chunk's Content-Range.
        State::Session session;
        session.fileID = f->id;
        session.fields = req.get_param_value("fields");
        if (req.has_header("X-Upload-Content-Length")) {
            auto n = number(req.get_header_value("X-Upload-Content-Length"));
            if (!n || *n < 0) return fail(res, 400, "Invalid X-Upload-Content-Length", "invalid");
            session.total = *n;
        }
        std::string sessionID = s.newID(40);
        s.sessions[sessionID] = session;
        // The client sends its chunks to this address; upload_id is what leads the PUT route back
        // to the session.
        res.set_header("Location", baseURL() + "/upload/drive/v3/files/" + f->id +
                                       "?uploadType=resumable&upload_id=" + sessionID);
        res.set_content("", "text/plain");
    });

    // Uploads: the chunks of a resumable upload.
    server.Put(R"(/upload/drive/v3/files/([^/]+))", [this, &s, fail](const httplib::Request& req, httplib::Response& res) {
        if (answeredByFault(req, res)) return;
        std::lock_guard guard(s.lock);
        // The upload_id alone selects the session. The file comes from the session as well, not
        // from the id in the path.
        auto it = s.sessions.find(req.get_param_value("upload_id"));
        if (it == s.sessions.end()) return fail(res, 404, "No such upload session", "notFound");
        State::Session& session = it->second;
        File* f = s.find(session.fileID);
        if (!f) return fail(res, 404, "File not found", "notFound");
        auto finish = [&] {
            // A finished session answers again with the file; its bytes moved into the file.
            if (!session.finished) {
                // Done once per session: a repeated call must not move the now empty buffer over
                // the finished content.
                session.finished = true;
                f->content = std::move(session.stored);
                session.stored = std::string();
                f->md5 = md5Hex(f->content);
                f->modifiedTime = Clock::now();
            }
            std::set<std::string> fields;
            for (const auto& [name, sub] : parseFields(session.fields)) fields.insert(name);
            res.status = 200;
            res.set_content(s.describe(*f, fields).dump(), "application/json");
        };
        auto incomplete = [&] {
            res.status = 308;
            // The end of the range is inclusive: 262144 stored bytes give "bytes=0-262143". With
            // nothing stored the header is left out, since a range cannot express zero bytes.
            if (!session.stored.empty()) res.set_header("Range", "bytes=0-" + std::to_string(session.stored.size() - 1));
            res.set_content("", "text/plain");
        };
        auto badRange = [&] {
            res.status = 400;
            res.set_content("Failed to parse Content-Range header.", "text/plain");
        };
        std::string range = req.get_header_value("Content-Range");
        if (!range.starts_with("bytes ")) return badRange();
        std::string_view spec = std::string_view(range).substr(6);
        auto slash = spec.find('/');
        if (slash == std::string_view::npos) return badRange();
        std::optional<std::int64_t> total;
        if (spec.substr(slash + 1) != "*") {
            total = number(spec.substr(slash + 1));
            if (!total) return badRange();
            // Once a total is known, from the start request or an earlier chunk, later requests
            // may leave it open with "*" but may not change it.
            if (session.total && *session.total != *total) return fail(res, 400, "Upload size mismatch", "badRequest");
            session.total = *total;
        }
        auto stored = static_cast<std::int64_t>(session.stored.size());
        if (spec.substr(0, slash) == "*") {
            if (!req.body.empty()) return badRange();
            if (session.finished || (session.total && stored == *session.total)) return finish();
            return incomplete();
        }
        auto dash = spec.find('-');
        if (dash == std::string_view::npos || dash > slash) return badRange();
        auto first = number(spec.substr(0, dash));
        auto last = number(spec.substr(dash + 1, slash - dash - 1));
        if (!first || !last || *last < *first) return badRange();
        if (static_cast<std::int64_t>(req.body.size()) != *last - *first + 1)
            return fail(res, 400, "Content-Range does not match the body", "badRequest");
        // Must precede the offset checks: finishing emptied the buffer, so a resent last chunk
        // would otherwise look as if it began past the stored bytes.
        if (session.finished) return finish();
        // While stalled, a well-formed chunk is answered as incomplete and none of it is stored,
        // so the client sees no progress.
        if (s.stall) return incomplete();
        if (*first > stored) return fail(res, 400, "Chunk starts past the stored bytes", "badRequest");
        // A chunk is final only if this very header names the total and its last byte ends there;
        // the size rule below applies to the others.
        bool final = total && *last + 1 == *total;
        if (!final && req.body.size() % resumableQuantum != 0)
            return fail(res, 400,
                        "Invalid request. The number of bytes uploaded is required to be a multiple of 262144 "
                        "except for the final request.",
                        "badRequest");
        // Bytes that are already stored are skipped. With 524288 stored, a 524288-byte chunk
        // starting at 262144 skips 262144 and adds the other 262144, making 786432.
        std::size_t skip = static_cast<std::size_t>(stored - *first);
        // The minimum keeps the unsigned subtraction from wrapping when the whole chunk is already
        // stored; keep is then 0 and nothing is appended.
        std::size_t keep = req.body.size() - std::min(skip, req.body.size());
        if (s.chunkLimit) keep = std::min(keep, *s.chunkLimit);
        if (keep > 0) session.stored += req.body.substr(skip, keep);
        // Reaching the known total completes the upload even when the chunk did not name it;
        // surplus bytes are cut off first.
        if (session.total && static_cast<std::int64_t>(session.stored.size()) >= *session.total) {
            session.stored.resize(static_cast<std::size_t>(*session.total));
            return finish();
        }
        incomplete();
    });
}

// Looks for a scripted fault that replaces the handling of this request. True means that the reply
// is filled in and the route must return without touching the state. It takes the lock itself, so
// it is called before the route does.
bool FakeGoogleDrive::answeredByFault(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(state_->lock);
    for (auto it = state_->faults.begin(); it != state_->faults.end(); ++it) {
        const Fault& f = *it;
        // Left for the post-routing hook, which answers after the request has been carried out.
        if (f.applyFirst) continue;
        if (!f.method.empty() && f.method != req.method) continue;
        if (!req.path.starts_with(f.pathPrefix)) continue;
        if (f.param && req.get_param_value(f.param->first.c_str()) != f.param->second) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        Fault fault = f;
        if (--it->times <= 0) state_->faults.erase(it);
        std::string body = fault.body.value_or(
            errorBody(fault.status, "Injected failure", fault.reason.value_or(defaultReason(fault.status))));
        res.status = fault.status;
        if (fault.drop) {
            auto shared = std::make_shared<std::string>(body);
            // Announces 1000 bytes more than the body has. The first call sends half of the body
            // and the next one fails, so the client sees the connection end in the middle of a
            // reply.
            res.set_content_provider(body.size() + 1000, "application/json",
                                     [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write(shared->data(), shared->size() / 2);
                                         return true;
                                     });
        } else if (req.has_header("Range")) {
            // Sent as it is: httplib would cut a plain body to the requested range.
            auto shared = std::make_shared<std::string>(body);
            // A body scripted by the test goes out as HTML, like a proxy's error page, while a
            // generated one is JSON.
            res.set_chunked_content_provider(fault.body ? "text/html" : "application/json",
                                             [shared](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) sink.write(shared->data(), shared->size());
                                                 sink.done();
                                                 return true;
                                             });
        } else {
            res.set_content(body, fault.body ? "text/html" : "application/json");
        }
        return true;
    }
    return false;
}

// Defaulted here, where State is a complete type, because the unique_ptr that owns it needs that
// to delete it.
FakeGoogleDrive::~FakeGoogleDrive() = default;

// Gives a test a working refresh token without going through approve() and the code exchange.
std::string FakeGoogleDrive::issueRefreshToken(const std::string& scope) {
    std::lock_guard guard(state_->lock);
    std::string token = state_->token("1//fake-refresh-");
    state_->refreshTokens[token] = scope;
    return token;
}

void FakeGoogleDrive::setAccessTokenLifetime(double seconds) {
    std::lock_guard guard(state_->lock);
    state_->lifetime = seconds;
}

// Affects tokens issued so far; the next refresh yields one that works again.
void FakeGoogleDrive::expireAccessTokens() {
    std::lock_guard guard(state_->lock);
    for (auto& [token, info] : state_->accessTokens) info.expired = true;
}

// Marks the refresh tokens known now. Access tokens already handed out keep working, so a client
// notices at its next refresh.
void FakeGoogleDrive::revokeRefreshTokens() {
    std::lock_guard guard(state_->lock);
    for (const auto& [token, scope] : state_->refreshTokens) state_->revokedRefreshTokens.insert(token);
}

void FakeGoogleDrive::setGrantedScope(std::optional<std::string> scope) {
    std::lock_guard guard(state_->lock);
    state_->grantedScope = std::move(scope);
}

int FakeGoogleDrive::tokenRefreshes() const {
    std::lock_guard guard(state_->lock);
    return state_->refreshes;
}

// Plays the user who consents: checks the authorization URL, stores a code and returns the address
// the browser would be sent to. An empty string means refused. The lock is taken only once the
// checks have passed.
std::string FakeGoogleDrive::approve(const std::string& authorizationURL) {
    auto items = TolvenmarkOAuth::queryItems(authorizationURL);
    auto value = [&](const char* name) { return TolvenmarkOAuth::queryValue(name, items).value_or(""); };
    if (!authorizationURL.starts_with(baseURL() + "/o/oauth2/v2/auth?")) return {};
    // Demands the code flow with PKCE by S256 and a state that is not empty, since the client
    // needs it to match the answer to its request.
    if (value("client_id") != clientID || value("response_type") != "code" ||
        value("code_challenge_method") != "S256" || value("code_challenge").size() != 43 || value("state").empty())
        return {};
    std::string redirect = value("redirect_uri");
    // Turns the client id around into a custom URL scheme: "123-abc.apps.googleusercontent.com"
    // gives "com.googleusercontent.apps.123-abc:/oauth2redirect".
    std::string expected = "com.googleusercontent.apps." +
                           std::string(clientID).substr(0, std::string(clientID).find(".apps.googleusercontent.com")) +
                           ":/oauth2redirect";
    if (redirect != expected) return {};
    std::lock_guard guard(state_->lock);
    std::string code = state_->token("4/0fake-code-");
    std::string scope = state_->grantedScope.value_or(value("scope"));
    state_->codes[code] = {value("code_challenge"), redirect, scope};
    return redirect + "?state=" + TolvenmarkOAuth::percentEncode(value("state")) +
           "&code=" + TolvenmarkOAuth::percentEncode(code) + "&scope=" + TolvenmarkOAuth::percentEncode(scope);
}

// Expired and revoked tokens are included, because they are never removed from the maps.
// Authorization codes are not.
std::vector<std::string> FakeGoogleDrive::issuedSecrets() const {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> out;
    for (const auto& [token, scope] : state_->refreshTokens) out.push_back(token);
    for (const auto& [token, info] : state_->accessTokens) out.push_back(token);
    return out;
}

std::string FakeGoogleDrive::addFolder(const std::string& parentID, const std::string& name) {
    return addFolder(parentID, name, FileOptions());
}

std::string FakeGoogleDrive::addFolder(const std::string& parentID, const std::string& name, const FileOptions& options) {
    return addFile(parentID, name, "", folderType, options);
}

std::string FakeGoogleDrive::addFile(const std::string& parentID, const std::string& name, const std::string& content,
                                     const std::string& mimeType) {
    return addFile(parentID, name, content, mimeType, FileOptions());
}

// The other seeding methods end up here. The parent id is resolved but not checked for existence,
// and the new id is returned.
std::string FakeGoogleDrive::addFile(const std::string& parentID, const std::string& name, const std::string& content,
                                     const std::string& mimeType, const FileOptions& options) {
    std::lock_guard guard(state_->lock);
    File f;
    // An empty id makes State::add() generate one.
    f.id = options.id.value_or("");
    f.name = name;
    f.mimeType = mimeType;
    f.parents = {state_->resolve(parentID)};
    f.content = content;
    f.md5 = md5Hex(f.content);
    auto now = Clock::now();
    // The "no" options win over a given time and leave the field unset, so describe() omits it
    // even when a client asks for it.
    if (!options.noCreatedTime) f.createdTime = options.createdTime.value_or(now);
    if (!options.noModifiedTime) f.modifiedTime = options.modifiedTime.value_or(now);
    return state_->add(std::move(f));
}

std::string FakeGoogleDrive::addDocument(const std::string& parentID, const std::string& name,
                                         const std::string& mimeType) {
    return addFile(parentID, name, "", mimeType);
}

// Returns a copy, so the test can read it without the lock; later changes on the server do not
// show in it.
std::optional<FakeGoogleDrive::File> FakeGoogleDrive::file(const std::string& id) const {
    std::lock_guard guard(state_->lock);
    const File* f = state_->find(id);
    if (!f) return std::nullopt;
    return *f;
}

// Direct children in creation order. Without includeTrashed, an item is also left out when a
// folder above it is trashed.
std::vector<FakeGoogleDrive::File> FakeGoogleDrive::children(const std::string& folderID, bool includeTrashed) const {
    std::lock_guard guard(state_->lock);
    std::string parent = state_->resolve(folderID);
    std::vector<File> out;
    for (const auto& id : state_->order) {
        const File& f = state_->files.at(id);
        if (std::find(f.parents.begin(), f.parents.end(), parent) == f.parents.end()) continue;
        if (!includeTrashed && state_->trashed(f)) continue;
        out.push_back(f);
    }
    return out;
}

// Follows names down from the root: "/a/b" looks for "a" in the root and then for "b" in that
// folder, while "" and "/" give the root. It holds no lock itself, since file() and children()
// take it, so the tree may change between two steps.
std::optional<FakeGoogleDrive::File> FakeGoogleDrive::find(const std::string& path) const {
    std::string current = rootID_;
    std::optional<File> found = file(rootID_);
    std::size_t i = 1;
    while (i <= path.size() && path.size() > 1) {
        auto slash = path.find('/', i);
        std::string name = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        std::optional<File> match;
        for (auto& child : children(current)) {
            if (child.name != name) continue;
            // Drive allows several items of the same name in one folder; such a path is ambiguous
            // and gives nothing.
            if (match) return std::nullopt;
            match = child;
        }
        if (!match) return std::nullopt;
        found = match;
        current = match->id;
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return found;
}

// Acts like a change made from another device: content, digest and modification time move
// together. An unknown id is ignored.
void FakeGoogleDrive::setContent(const std::string& id, const std::string& content) {
    std::lock_guard guard(state_->lock);
    if (File* f = state_->find(id)) {
        f->content = content;
        f->md5 = md5Hex(f->content);
        f->modifiedTime = Clock::now();
    }
}

// Replaces both figures at once, so a call that means to change just one has to pass the other
// again.
void FakeGoogleDrive::setQuota(std::optional<std::int64_t> limit, std::int64_t extraUsage) {
    std::lock_guard guard(state_->lock);
    state_->quotaLimit = limit;
    state_->extraUsage = extraUsage;
}

void FakeGoogleDrive::setUser(std::string email, std::string displayName) {
    std::lock_guard guard(state_->lock);
    state_->email = std::move(email);
    state_->displayName = std::move(displayName);
}

// Appended at the back, so earlier faults that match the same request come first.
void FakeGoogleDrive::inject(Fault fault) {
    std::lock_guard guard(state_->lock);
    state_->faults.push_back(std::move(fault));
}

void FakeGoogleDrive::clearFaults() {
    std::lock_guard guard(state_->lock);
    state_->faults.clear();
}

void FakeGoogleDrive::setStallResumableUploads(bool on) {
    std::lock_guard guard(state_->lock);
    state_->stall = on;
}

void FakeGoogleDrive::setResumableChunkLimit(std::optional<std::size_t> bytes) {
    std::lock_guard guard(state_->lock);
    state_->chunkLimit = bytes;
}

void FakeGoogleDrive::setLatency(std::chrono::milliseconds latency) {
    std::lock_guard guard(state_->lock);
    state_->latency = latency;
}

// Includes requests that a fault answered, because logging happens before routing.
std::vector<FakeGoogleDrive::Request> FakeGoogleDrive::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->log;
}

void FakeGoogleDrive::clearRequests() {
    std::lock_guard guard(state_->lock);
    state_->log.clear();
}

// An empty method matches them all. The path is compared as a prefix: "/drive/v3/files" also
// counts "/drive/v3/files/<id>" but not the paths that begin with "/upload".
int FakeGoogleDrive::count(const std::string& method, const std::string& pathPrefix) const {
    std::lock_guard guard(state_->lock);
    int n = 0;
    for (const auto& r : state_->log)
        if ((method.empty() || r.method == method) && r.path.starts_with(pathPrefix)) ++n;
    return n;
}

}  // namespace TolvenmarkTest
