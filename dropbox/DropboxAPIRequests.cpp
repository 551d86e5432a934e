// The requests: routes, arguments and the decoding of their replies.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "core/Errors.h"
#include "dropbox/DropboxAPI.h"
#include "dropbox/DropboxError.h"

namespace TolvenmarkDropbox {

using CloudCore::Bytes;
using nlohmann::json;

namespace {

constexpr const char* unexpectedResponse = "Unexpected response from Dropbox";
// Used where content() gives nothing for an empty or "null" reply although the caller needs a
// result from it.
constexpr const char* emptyResponse = "Empty response";
// A folder of 20 million entries at 2,000 a page: a server that never stops sending pages is
// refused before it exhausts memory.
constexpr int maxListingPages = 10000;

// Reports status 200 because the request itself was accepted and the body is what failed. Being
// [[noreturn]], it lets the callers below dereference right after their check.
[[noreturn]] void unexpected() { throw DropboxError::server(200, unexpectedResponse); }

// Turns fromJSON's empty result into an exception, so one malformed entry fails the whole call
// instead of being dropped silently.
DropboxEntry entryOf(const json& value) {
    auto entry = DropboxEntry::fromJSON(value);
    if (!entry) unexpected();
    return *entry;
}

// A required member of an object reply.
const json& member(const json& object, const char* key) {
    // The result is a reference into the object passed in, so that object must outlive its use.
    // Passing a temporary works where the whole use ends within the same full expression, as in
    // move().
    if (!object.is_object()) unexpected();
    auto it = object.find(key);
    if (it == object.end()) unexpected();
    return *it;
}

// The JSON library stores non-negative integers as unsigned, so these are range-checked before the
// cast: 9223372036854775808 is one too many and is refused instead of turning negative. Negative
// integers take the second branch. A number written with a fraction, even 5.0, is a float and is
// refused.
std::int64_t integerOf(const json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) unexpected();
        return static_cast<std::int64_t>(v);
    }
    if (!value.is_number_integer()) unexpected();
    return value.get<std::int64_t>();
}

}  // namespace

std::string DropboxAPI::clientModified(CloudCore::Date date) { return CloudCore::dates::iso8601(date); }

// Collects pages in one vector and returns it only when a page says has_more is false. Any failure
// on the way throws, so a caller never gets a partial listing as if it were complete.
std::vector<DropboxEntry> DropboxAPI::listFolder(const std::string& path) const {
    std::vector<DropboxEntry> entries;
    json page = rpc("files/list_folder", json{{"path", path}, {"limit", listPageSize}, {"include_non_downloadable_files", false}},
                    listingReplyLimit);
    std::set<std::string> seenCursors;
    for (int pages = 1;; ++pages) {
        // These references point into page and dangle once page is assigned at the end of the loop
        // body, so they are taken afresh on each turn.
        const json& list = member(page, "entries");
        const json& cursor = member(page, "cursor");
        const json& more = member(page, "has_more");
        if (!list.is_array() || !cursor.is_string() || !more.is_boolean()) unexpected();
        // Deleted entries are decoded here as well and filtered out after the loop, so a malformed
        // one still fails the listing.
        for (const auto& value : list) entries.push_back(entryOf(value));
        // This test comes before the page limit: a 10,000th page that ends the listing is
        // accepted, while one that announces more is refused.
        if (!more.get<bool>()) break;
        // A cursor given twice would send the same pages for ever.
        if (pages == maxListingPages || !seenCursors.insert(cursor.get<std::string>()).second) unexpected();
        // The cursor is copied into the request body before the assignment replaces the page it
        // came from.
        page = rpc("files/list_folder/continue", json{{"cursor", cursor.get<std::string>()}}, listingReplyLimit);
    }
    std::erase_if(entries, [](const DropboxEntry& e) { return e.kind == DropboxEntry::Kind::deleted; });
    return entries;
}

DropboxEntry DropboxAPI::metadata(const std::string& path) const {
    return entryOf(rpc("files/get_metadata", json{{"path", path}}));
}

Bytes DropboxAPI::download(const std::string& path, CloudCore::ByteRange range) const {
    // This guard also keeps the inclusive end below from falling before the start: an empty range
    // at 100 would otherwise ask for "bytes=100-99".
    if (range.lowerBound >= range.upperBound) return {};
    auto request = contentRequest("files/download", json{{"path", path}});
    // HTTP ranges include their last byte while ByteRange excludes its upper bound, hence the
    // minus one: [0, 8388608) becomes "bytes=0-8388607".
    request.setValue("bytes=" + std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound - 1), "Range");
    // The transport keeps only the range's bytes of a 206, and of a 200 that sends the whole file:
    // never more than was asked, wherever the range lies.
    request.range = range;
    // 416 is accepted so that send() hands it back instead of throwing. It means the range starts
    // at or past the end of the file, which a reader sees as no bytes left.
    auto reply = send(std::move(request), {200, 206, 416});
    if (reply.response.statusCode == 416) return {};
    return std::move(reply.body);
}

// "used" is required, but "allocated" may be absent or null and then stays empty, so callers can
// tell an unknown quota from a quota of zero.
DropboxAPI::Usage DropboxAPI::spaceUsage() const {
    json reply = rpc("users/get_space_usage", std::nullopt);
    Usage usage;
    usage.used = integerOf(member(reply, "used"));
    const json& allocation = member(reply, "allocation");
    if (!allocation.is_object()) unexpected();
    auto allocated = allocation.find("allocated");
    if (allocated != allocation.end() && !allocated->is_null()) usage.allocated = integerOf(*allocated);
    return usage;
}

// Missing or null details leave their field empty, while a detail of the wrong type fails the
// call. The display name is looked up inside the "name" object.
DropboxAccount DropboxAPI::currentAccount() const {
    json reply = rpc("users/get_current_account", std::nullopt);
    if (!reply.is_object()) unexpected();
    DropboxAccount account;
    auto email = reply.find("email");
    if (email != reply.end() && !email->is_null()) {
        if (!email->is_string()) unexpected();
        account.email = email->get<std::string>();
    }
    auto name = reply.find("name");
    if (name != reply.end() && !name->is_null()) {
        if (!name->is_object()) unexpected();
        auto display = name->find("display_name");
        if (display != name->end() && !display->is_null()) {
            if (!display->is_string()) unexpected();
            account.name = display->get<std::string>();
        }
    }
    return account;
}

// Builds a fresh entry from the reply's name and path. The kind is set by hand because fromJSON
// takes an entry without ".tag" for a file.
DropboxEntry DropboxAPI::createFolder(const std::string& path) const {
    DropboxEntry made = entryOf(member(rpc("files/create_folder_v2", json{{"path", path}, {"autorename", false}}), "metadata"));
    DropboxEntry folder;
    folder.kind = DropboxEntry::Kind::folder;
    folder.name = made.name;
    folder.pathDisplay = made.pathDisplay;
    return folder;
}

// With "autorename" false a taken destination is an error, not a move to some other name. The
// returned entry describes the item as the reply gives it, which callers should prefer to the path
// they sent.
DropboxEntry DropboxAPI::move(const std::string& from, const std::string& to) const {
    return entryOf(member(rpc("files/move_v2", json{{"from_path", from}, {"to_path", to}, {"autorename", false}}), "metadata"));
}

// The decoded reply is dropped; a refusal still reaches the caller as the exception rpc() throws.
void DropboxAPI::remove(const std::string& path) const { rpc("files/delete_v2", json{{"path", path}}); }

// Sends the whole of data in one request and does not check it against simpleUploadLimit; choosing
// uploadSession() for larger files is up to the caller.
DropboxEntry DropboxAPI::upload(const std::string& path, const Bytes& data, bool overwrite,
                                std::optional<CloudCore::Date> modified) const {
    json arg = {{"path", path}, {"mode", overwrite ? "overwrite" : "add"}, {"autorename", false}, {"mute", true}};
    if (modified) arg["client_modified"] = clientModified(*modified);
    auto reply = content("files/upload", arg, data);
    if (!reply) throw DropboxError::server(200, emptyResponse);
    return entryOf(*reply);
}

// Sends start, then any appends, then finish, which alone names the path, so a failure before
// finish leaves nothing committed there. For 20 MiB, start carries bytes 0 to 8388607, one append
// carries 8 MiB from offset 8388608, and finish carries the last 4 MiB from offset 16777216.
DropboxEntry DropboxAPI::uploadSession(const std::string& path, std::int64_t size, std::optional<CloudCore::Date> modified,
                                       const ChunkSource& chunk) const {
    // A piece of exactly the asked length: anything else means the source changed under us, and
    // the offsets would never reach the size.
    auto piece = [&](std::int64_t offset, std::int64_t length) {
        Bytes bytes = chunk(offset, length);
        if (static_cast<std::int64_t>(bytes.size()) != length)
            throw CloudCore::POSIXError(EIO, "The local copy of " + path + " changed size while it was uploaded.");
        return bytes;
    };
    // An empty file gives 0 here, so start and finish both send empty pieces and the chunk source
    // is asked for zero bytes twice.
    std::int64_t first = std::min(size, uploadChunk);
    auto started = content("files/upload_session/start", json{{"close", false}}, piece(0, first));
    if (!started) throw DropboxError::server(200, emptyResponse);
    const json& id = member(*started, "session_id");
    if (!id.is_string()) unexpected();
    std::string session = id.get<std::string>();
    std::int64_t offset = first;
    for (;;) {
        // The offset counts the bytes already sent in this session and must match what the server
        // has received.
        json cursor = {{"session_id", session}, {"offset", offset}};
        // The last piece travels with the commit. A file of exactly 8 MiB was sent in full by
        // start, so finish follows at once with no data.
        if (size - offset <= uploadChunk) {
            json commit = {{"path", path}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}};
            if (modified) commit["client_modified"] = clientModified(*modified);
            auto finished = content("files/upload_session/finish", json{{"cursor", cursor}, {"commit", commit}},
                                    piece(offset, size - offset));
            if (!finished) throw DropboxError::server(200, emptyResponse);
            return entryOf(*finished);
        }
        // No result is needed from an append, so an empty reply is fine here, unlike for start and
        // finish.
        content("files/upload_session/append_v2", json{{"cursor", cursor}, {"close", false}}, piece(offset, uploadChunk));
        offset += uploadChunk;
    }
}

}  // namespace TolvenmarkDropbox
