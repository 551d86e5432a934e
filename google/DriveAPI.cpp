/*
 * Turns operations on Google Drive files into HTTP requests and the JSON replies into DriveFile
 * and DriveAbout values. Requests reach the transport through exchange(), which adds the bearer
 * token, repeats calls after rate limits and server errors, and turns the remaining statuses into
 * GoogleDriveError. Creating a file and changing its parents also hand exchange() a look, a query
 * that tells whether a change whose reply was lost has in fact been made. Listings and resumable
 * uploads loop over several such exchanges, with limits that end the loop when the server makes no
 * progress.
 */
#include "google/DriveAPI.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <set>

#include "google/GoogleDriveError.h"
#include "platform/oauth/JSONReply.h"

namespace TolvenmarkGoogle {

using TolvenmarkHTTP::HTTPReply;
using TolvenmarkHTTP::HTTPReplyTooLarge;
using TolvenmarkHTTP::HTTPRequest;
using TolvenmarkHTTP::HTTPTimeouts;
using TolvenmarkHTTP::HTTPTransport;
using TolvenmarkOAuth::URLQueryItem;
using TolvenmarkOAuth::parseJSONReply;
using TolvenmarkOAuth::percentEncode;
using TolvenmarkOAuth::urlWithQuery;

using CloudCore::Bytes;
using nlohmann::json;

namespace {

constexpr const char* defaultMessage = "Request failed";
constexpr const char* unexpected = "Unexpected response from Google Drive";
constexpr const char* jsonType = "application/json; charset=UTF-8";
// A listing that goes on for longer is a server in a loop, not a folder.
constexpr int maxListingPages = 10000;

// The status is 200 because the request itself was accepted; only the body could not be used.
[[noreturn]] void failDecoding() { throw GoogleDriveError::server(200, unexpected); }

json parse(const Bytes& body) {
    auto value = parseJSONReply(body);
    if (value.is_discarded()) failDecoding();
    return value;
}

// A string member, absent when missing or null; the wrong type fails the whole reply.
std::optional<std::string> optionalText(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) failDecoding();
    return it->get<std::string>();
}

std::string requiredText(const json& object, const char* key) {
    auto value = optionalText(object, key);
    if (!value) failDecoding();
    return *value;
}

// Drive's dates: ISO 8601 with or without fractional seconds; any other text is the Unix epoch.
std::optional<CloudCore::Date> optionalDate(const json& object, const char* key) {
    auto text = optionalText(object, key);
    if (!text) return std::nullopt;
    if (auto date = CloudCore::dates::parseISO8601(*text, true)) return date;
    return CloudCore::Date{};
}

// Id, name and MIME type must be there; the other members may be missing or null. One malformed
// entry throws, so a listing fails as a whole rather than coming back with files silently left
// out.
DriveFile decodeFile(const json& value) {
    if (!value.is_object()) failDecoding();
    DriveFile file;
    file.id = requiredText(value, "id");
    file.name = requiredText(value, "name");
    file.mimeType = requiredText(value, "mimeType");
    file.size = optionalText(value, "size");
    file.modifiedTime = optionalDate(value, "modifiedTime");
    file.createdTime = optionalDate(value, "createdTime");
    file.md5Checksum = optionalText(value, "md5Checksum");
    return file;
}

DriveFile decodeFile(const Bytes& body) { return decodeFile(parse(body)); }

std::vector<DriveFile> decodeFiles(const json& page) {
    auto it = page.find("files");
    if (it == page.end() || !it->is_array()) failDecoding();
    std::vector<DriveFile> files;
    files.reserve(it->size());
    for (const auto& entry : *it) files.push_back(decodeFile(entry));
    return files;
}

// Missing text and text that is not a number both give no value, so an odd quota figure does not
// fail the call.
std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
    return text ? DriveFile::parseDecimal(*text) : std::nullopt;
}

// A file id as one path component: anything but unreserved characters is percent-encoded, so an
// id from a reply can never change the request's path.
std::string component(const std::string& id) { return percentEncode(id); }

// Drive's query language: a string literal in single quotes with ' and \ escaped.
std::string quoted(const std::string& text) {
    // For example, it's becomes 'it\'s'. Without the escapes a quote in a file name would end the
    // literal early and the rest of the name would be read as query syntax.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

bool isRetriedServerStatus(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// Gives scheme, host and port: everything before the first slash, question mark or hash after the
// "://". The search starts three characters past the colon so that the scheme's own slashes do not
// end it. Text without "://" gives an empty string, which callers must not take for a match.
std::string origin(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

}  // namespace

DriveAPI::DriveAPI(std::shared_ptr<GoogleTokenSource> tokens, std::shared_ptr<HTTPTransport> http, Sleep sleep,
                   GoogleEndpoints endpoints, HTTPTimeouts timeouts)
    : tokens_(std::move(tokens)),
      http_(std::move(http)),
      sleep_(std::move(sleep)),
      endpoints_(std::move(endpoints)),
      timeouts_(timeouts) {}

const CloudCore::Log& DriveAPI::log() {
    static const CloudCore::Log instance("tech.vellacorde.tolvenmark", "drive");
    return instance;
}

// Starts from the default message and no rate limit, and replaces only what the body really holds,
// so an HTML error page or an empty object still gives a usable result. The rateLimited flag
// matters for a 403, which Drive uses both for missing permission and for exceeded request rates;
// exchange() retries only the latter.
DriveAPI::ErrorInfo DriveAPI::errorInfo(const Bytes& body) {
    ErrorInfo info{defaultMessage, false};
    auto value = parseJSONReply(body);
    if (value.is_discarded() || !value.is_object()) return info;
    auto error = value.find("error");
    if (error == value.end() || !error->is_object()) return info;
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) info.message = message->get<std::string>();
    auto errors = error->find("errors");
    if (errors != error->end() && errors->is_array()) {
        for (const auto& item : *errors) {
            if (!item.is_object()) continue;
            auto reason = item.find("reason");
            if (reason == item.end() || !reason->is_string()) continue;
            auto text = reason->get<std::string>();
            if (text == "rateLimitExceeded" || text == "userRateLimitExceeded") info.rateLimited = true;
        }
    }
    return info;
}

// Passes no look, so a lost connection is thrown at once and the outcome always carries a reply.
// The look functions themselves send through here, which keeps one look from starting another.
HTTPReply DriveAPI::send(const HTTPRequest& request, const std::vector<int>& accepting) const {
    return exchange(request, accepting, {}).reply;
}

// Returns either an accepted reply or, when look finds the change already made, the file it found
// with an empty reply; callers that pass a look must check found first. Rate limits and the
// retried server errors are sent again up to maxRetries times. A transport failure is not sent
// again: it is answered by the look or thrown.
DriveAPI::Outcome DriveAPI::exchange(const HTTPRequest& original, const std::vector<int>& accepting,
                                     const Look& look) const {
    int attempt = 0;
    bool refreshed = false;
    while (true) {
        // Each round works on a fresh copy and asks for the token again, so a retry after a 401
        // carries the new token and the caller's request stays unchanged.
        HTTPRequest request = original;
        const std::string token = tokens_->accessToken();
        request.setValue("Bearer " + token, "Authorization");
        HTTPReply reply;
        try {
            reply = http_->send(request);
        } catch (const GoogleDriveError&) {
            throw;
        } catch (const HTTPReplyTooLarge& e) {
            throw GoogleDriveError::server(e.status(), unexpected);
        } catch (const std::exception& e) {
            auto failure = GoogleDriveError::network(e.what());
            // The request may have reached Drive before the reply was lost.
            if (look) {
                // If the look fails as well, its error is dropped and the caller gets the original
                // network failure, which says more about what went wrong.
                std::optional<DriveFile> found;
                try {
                    found = look();
                } catch (...) {
                }
                if (found) return {{}, std::move(found)};
            }
            throw failure;
        }
        int status = reply.response.statusCode;
        // Accepted statuses are checked before the error handling below, which lets a caller take
        // a 416 or a 308 as an ordinary result.
        for (int accepted : accepting)
            if (status == accepted) return {std::move(reply), std::nullopt};

        ErrorInfo info = errorInfo(reply.body);
        // The first 401 discards the token that was just used and tries again without a pause and
        // without counting as an attempt. A second one in the same exchange means that a new token
        // did not help, and ends it; this also keeps the loop from refreshing forever.
        if (status == 401) {
            if (refreshed) throw GoogleDriveError::authenticationFailed(info.message);
            tokens_->invalidate(token);
            refreshed = true;
            continue;
        }
        if (status == 404) throw GoogleDriveError::notFound();
        if (status == 403 && !info.rateLimited) throw GoogleDriveError::forbidden(info.message);
        // A 403 without a rate limit reason was thrown above, so one that gets here is a rate
        // limit.
        bool rateLimited = status == 429 || status == 403;
        if (!rateLimited && !isRetriedServerStatus(status)) throw GoogleDriveError::server(status, info.message);
        // attempt counts the retries already made, so a request that keeps failing is sent
        // maxRetries + 1 times, not counting the repeat after a 401.
        if (attempt == maxRetries) {
            if (rateLimited) throw GoogleDriveError::rateLimited();
            throw GoogleDriveError::server(status, info.message);
        }
        // The pause doubles with each retry: 0.5, 1, 2 and so on. It comes before attempt is
        // raised, so the first one is 0.5.
        sleep_(0.5 * std::pow(2.0, attempt));
        ++attempt;
        // A server error may come after the change was made; a rate limit means it was not.
        if (look && !rateLimited) {
            // The look runs after the pause, right before the request would be sent again, which
            // gives a late change time to show up. Finding nothing, or failing to look, leads to
            // the next send.
            std::optional<DriveFile> found;
            try {
                found = look();
            } catch (...) {
            }
            if (found) return {{}, std::move(found)};
        }
    }
}

// Sets the timeout and reply limit for small metadata calls; listings raise the reply limit and
// transfers replace the timeout afterwards.
HTTPRequest DriveAPI::request(const std::string& base, const std::string& path,
                              const std::vector<URLQueryItem>& query, std::string method) const {
    HTTPRequest request;
    request.url = urlWithQuery(base + path, query);
    request.method = std::move(method);
    request.timeout = timeouts_.call;
    request.maxResponseBytes = metadataReplyLimit;
    return request;
}

// Asks for fileFields in each call so that the reply holds what decodeFile() requires. When the
// look supplied the file, there is no reply body to decode.
DriveFile DriveAPI::sendJSON(const std::string& method, const std::string& path, std::vector<URLQueryItem> query,
                             const std::string& jsonBody, const Look& look) const {
    query.push_back({"fields", fileFields});
    HTTPRequest r = request(endpoints_.drive, path, query, method);
    r.setValue(jsonType, "Content-Type");
    r.body = CloudCore::bytesFrom(jsonBody);
    auto outcome = exchange(r, {200}, look);
    if (outcome.found) return *outcome.found;
    return decodeFile(outcome.reply.body);
}

// Collects the pages of a folder's listing and returns only once a reply carries no further page
// token. An error on a later page throws away the earlier ones, so a caller never mistakes part of
// a folder for the whole.
std::vector<DriveFile> DriveAPI::children(const std::string& folderID) const {
    std::vector<DriveFile> result;
    std::optional<std::string> token;
    std::set<std::string> seenTokens;
    for (int page = 0;; ++page) {
        if (page == maxListingPages) throw GoogleDriveError::server(200, unexpected);
        std::vector<URLQueryItem> query = {
            {"q", quoted(folderID) + " in parents and trashed = false"},
            {"fields", listingFields},
            {"pageSize", "1000"},
            {"spaces", "drive"},
        };
        if (token) query.push_back({"pageToken", *token});
        HTTPRequest r = request(endpoints_.drive, "files", query);
        r.maxResponseBytes = listingReplyLimit;
        auto reply = send(r, {200});
        auto value = parse(reply.body);
        if (!value.is_object()) failDecoding();
        auto files = decodeFiles(value);
        result.insert(result.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
        token = optionalText(value, "nextPageToken");
        if (!token) return result;
        // A token seen before would lead through the same pages again, adding their files twice;
        // this catches such a loop long before the page limit does.
        if (!seenTokens.insert(*token).second) throw GoogleDriveError::server(200, unexpected);
    }
}

DriveFile DriveAPI::file(const std::string& id) const {
    auto reply = send(request(endpoints_.drive, "files/" + component(id), {{"fields", fileFields}}), {200});
    return decodeFile(reply.body);
}

// The range is half-open while the HTTP header names the last byte: 0 to 100 is sent as
// bytes=0-99. An empty range has no such form and returns without a request.
Bytes DriveAPI::download(const std::string& id, CloudCore::ByteRange range) const {
    if (range.upperBound <= range.lowerBound) return {};
    HTTPRequest r = request(endpoints_.drive, "files/" + component(id), {{"alt", "media"}});
    r.setValue("bytes=" + std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound - 1), "Range");
    r.isTransfer = true;
    r.timeout = timeouts_.transfer;
    // The transport keeps only the range's bytes of a 206, and of a 200 that sends the whole file.
    r.range = range;
    auto started = std::chrono::steady_clock::now();
    auto reply = send(r, {200, 206, 416});
    if (CloudCore::Log::debugEnabled()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log().debug("download " + std::to_string(range.lowerBound) + "+" + std::to_string(reply.body.size()) + " B in " +
                    std::to_string(elapsed.count()) + " ms");
    }
    // A range that starts at or past the end of the file is refused with 416, which here means a
    // read at the end: no bytes, not an error.
    if (reply.response.statusCode == 416) return {};
    return std::move(reply.body);
}

// Drive allows several files of the same name in a folder, so blindly repeating a create whose
// reply was lost could leave two. The look captures the arguments by reference, which holds
// because it is only called before sendJSON() returns.
DriveFile DriveAPI::create(const std::string& name, const std::string& parentID, const std::string& mimeType) const {
    json body = {{"name", name}, {"parents", json::array({parentID})}, {"mimeType", mimeType}};
    return sendJSON("POST", "files", {}, body.dump(), [&] { return findCreated(name, parentID, mimeType); });
}

std::optional<DriveFile> DriveAPI::findCreated(const std::string& name, const std::string& parentID,
                                               const std::string& mimeType) const {
    std::vector<URLQueryItem> query = {
        {"q", "name = " + quoted(name) + " and " + quoted(parentID) + " in parents and trashed = false and mimeType = " +
                  quoted(mimeType)},
        {"fields", listingFields},
        {"pageSize", "1000"},
        {"spaces", "drive"},
    };
    HTTPRequest r = request(endpoints_.drive, "files", query);
    r.maxResponseBytes = listingReplyLimit;
    auto reply = send(r, {200});
    auto value = parse(reply.body);
    if (!value.is_object()) failDecoding();
    std::optional<DriveFile> newest;
    for (auto& file : decodeFiles(value)) {
        // The query narrows the search, but the exact comparison here decides, so a looser match
        // by the server is passed over.
        if (file.name != name || file.mimeType != mimeType) continue;
        // Of several matches the one created last is taken, as the likeliest result of the request
        // just sent. A missing creation time counts as the default date, and on a tie the later
        // entry in the listing wins.
        if (!newest || file.createdTime.value_or(CloudCore::Date{}) >= newest->createdTime.value_or(CloudCore::Date{}))
            newest = std::move(file);
    }
    return newest;
}

// Sends only the values that are given: parents as query items, name and date in the JSON body.
// With neither name nor date the body is still an empty object.
DriveFile DriveAPI::update(const std::string& id, const std::optional<std::string>& name,
                           const std::optional<CloudCore::Date>& modifiedTime, const std::optional<std::string>& addParent,
                           const std::optional<std::string>& removeParent) const {
    std::vector<URLQueryItem> query;
    if (addParent) query.push_back({"addParents", *addParent});
    if (removeParent) query.push_back({"removeParents", *removeParent});
    json body = json::object();
    if (name) body["name"] = *name;
    if (modifiedTime) body["modifiedTime"] = CloudCore::dates::iso8601WithFractionalSeconds(*modifiedTime);
    Look look;
    // Sending the same name or date twice ends in the same state, so only a change of parents gets
    // a look.
    if (addParent || removeParent) look = [&] { return findMoved(id, name, addParent, removeParent); };
    return sendJSON("PATCH", "files/" + component(id), query, body.dump(), look);
}

// Gives the file only when the requested parents and name are all in place; anything else returns
// nothing, and exchange() carries on as if it had not looked. A reply without parents leaves the
// list empty: a parent to add then counts as missing, and one to remove as gone.
std::optional<DriveFile> DriveAPI::findMoved(const std::string& id, const std::optional<std::string>& name,
                                             const std::optional<std::string>& addParent,
                                             const std::optional<std::string>& removeParent) const {
    auto reply = send(request(endpoints_.drive, "files/" + component(id),
                              {{"fields", std::string(fileFields) + ",parents"}}),
                      {200});
    auto value = parse(reply.body);
    DriveFile file = decodeFile(value);
    std::vector<std::string> parents;
    if (auto it = value.find("parents"); it != value.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_string()) parents.push_back(p.get<std::string>());
    auto has = [&](const std::string& p) { return std::find(parents.begin(), parents.end(), p) != parents.end(); };
    if (addParent && !has(*addParent)) return std::nullopt;
    if (removeParent && has(*removeParent)) return std::nullopt;
    if (name && file.name != *name) return std::nullopt;
    return file;
}

// The returned metadata is dropped, but it is still decoded, so a malformed reply throws. Setting
// the flag twice does no harm, which is why no look is passed.
void DriveAPI::trash(const std::string& id) const {
    sendJSON("PATCH", "files/" + component(id), {}, R"({"trashed":true})");
}

DriveFile DriveAPI::untrash(const std::string& id) const {
    return sendJSON("PATCH", "files/" + component(id), {}, R"({"trashed":false})");
}

// Sends the whole content in one request, so a retry sends all of it again; uploadResumable()
// repeats one chunk at most.
DriveFile DriveAPI::uploadMedia(const std::string& id, const Bytes& data) const {
    HTTPRequest r = request(endpoints_.upload, "files/" + component(id), {{"uploadType", "media"}, {"fields", fileFields}},
                            "PATCH");
    r.setValue("application/octet-stream", "Content-Type");
    r.body = data;
    r.isTransfer = true;
    r.timeout = timeouts_.transfer;
    return decodeFile(send(r, {200}).body);
}

// An empty origin of our own is ruled out first, since two addresses without a scheme would
// otherwise compare equal. The character after the origin must be a slash, so the address needs a
// path.
bool DriveAPI::sameOriginAsUploads(const std::string& url) const {
    auto mine = origin(endpoints_.upload);
    return !mine.empty() && origin(url) == mine && url.size() > mine.size() && url[mine.size()] == '/';
}

// Opens a session, then sends chunks to the address Drive gives for it until a reply carries the
// finished file. The server's stored range, not the count of bytes sent, decides where the next
// chunk starts. The chunk source must therefore be able to give the same offset more than once.
DriveFile DriveAPI::uploadResumable(const std::string& id, std::int64_t size, const ChunkSource& chunk) const {
    HTTPRequest start = request(endpoints_.upload, "files/" + component(id),
                                {{"uploadType", "resumable"}, {"fields", fileFields}}, "PATCH");
    start.setValue(jsonType, "Content-Type");
    start.setValue(std::to_string(size), "X-Upload-Content-Length");
    start.body = CloudCore::bytesFrom("{}");
    auto started = send(start, {200});
    auto location = started.response.value("Location");
    // The bearer token goes with every chunk: only to the upload endpoint's own origin.
    if (!location || !sameOriginAsUploads(*location))
        throw GoogleDriveError::server(200, "No upload session from Google Drive");

    // A 308 is accepted because it is the normal answer to a chunk that is not the last. Other
    // failures go through the retries in exchange(), which send the same chunk with the same
    // range.
    auto put = [&](Bytes body, const std::string& contentRange) {
        HTTPRequest r;
        r.url = *location;
        r.method = "PUT";
        r.isTransfer = true;
        r.timeout = timeouts_.uploadChunk;
        r.maxResponseBytes = metadataReplyLimit;
        r.setValue(contentRange, "Content-Range");
        r.body = std::move(body);
        return send(r, {200, 201, 308});
    };

    std::int64_t offset = 0;
    int stalls = 0;
    // An empty file has no first and last byte to name in a range, so it is finished by an empty
    // request with the total alone. sent makes the first round skip sending and go straight to
    // this reply.
    HTTPReply reply = size == 0 ? put({}, "bytes */0") : HTTPReply{};
    bool sent = size == 0;
    while (true) {
        if (!sent) {
            if (offset < size) {
                auto length = static_cast<std::size_t>(std::min(size - offset, uploadChunk));
                Bytes bytes = chunk(offset, length);
                // Without this check a source that ran dry would give a range whose end lies
                // before its start. A chunk shorter than asked is fine: the range is built from
                // the bytes really received. With size 10, offset 4 and six bytes it reads bytes
                // 4-9/10.
                if (bytes.empty()) throw CloudCore::POSIXError(EIO, "The file being uploaded ended before its size.");
                if (bytes.size() > length) bytes.resize(length);
                std::string range = "bytes " + std::to_string(offset) + "-" +
                                    std::to_string(offset + static_cast<std::int64_t>(bytes.size()) - 1) + "/" +
                                    std::to_string(size);
                reply = put(std::move(bytes), range);
            } else {
                // Every byte is stored but the upload is not finished: ask for its state, which
                // finishes it (an empty chunk with a range would be refused).
                reply = put({}, "bytes */" + std::to_string(size));
            }
        }
        sent = false;
        int status = reply.response.statusCode;
        if (status == 200 || status == 201) return decodeFile(reply.body);

        // 308: more bytes wanted from the offset after the stored range (none stored: from 0).
        std::int64_t next = 0;
        // The number after the last dash is the last stored byte, so bytes=0-99 continues at 100.
        // A missing or unreadable header leaves next at 0 and the upload starts over. A value at
        // or beyond the size becomes the size, without adding one to a number that might be the
        // largest possible.
        if (auto range = reply.response.value("Range")) {
            auto dash = range->rfind('-');
            if (dash != std::string::npos) {
                std::string_view last = std::string_view(*range).substr(dash + 1);
                auto value = last.find_first_not_of("0123456789") == std::string_view::npos
                                 ? DriveFile::parseDecimal(last)
                                 : std::nullopt;
                if (value && *value < size) next = *value + 1;
                else if (value) next = size;
            }
        }
        next = std::clamp<std::int64_t>(next, 0, size);
        // Counts replies that did not move the offset forward, over the whole upload; progress in
        // between does not reset the count. A state query that still answers 308 with every byte
        // stored counts too, so that case also ends. Below the limit the offset may move back, and
        // the bytes from there are sent again.
        if (next <= offset && ++stalls >= maxStalledChunks)
            throw GoogleDriveError::server(308, "Google Drive stopped accepting the upload's bytes");
        offset = next;
    }
}

// A missing or null user or storageQuota leaves its fields unset, while one that is not an object
// fails the call.
DriveAbout DriveAPI::about() const {
    auto reply = send(request(endpoints_.drive, "about", {{"fields", aboutFields}}), {200});
    auto value = parse(reply.body);
    if (!value.is_object()) failDecoding();
    DriveAbout about;
    if (auto user = value.find("user"); user != value.end() && !user->is_null()) {
        if (!user->is_object()) failDecoding();
        about.email = optionalText(*user, "emailAddress");
        about.displayName = optionalText(*user, "displayName");
    }
    if (auto quota = value.find("storageQuota"); quota != value.end() && !quota->is_null()) {
        if (!quota->is_object()) failDecoding();
        about.limit = decimal(optionalText(*quota, "limit"));
        about.usage = decimal(optionalText(*quota, "usage"));
    }
    return about;
}

}  // namespace TolvenmarkGoogle
