/*
 * Turns one JSON object into an entry, or into nothing if a known member breaks its rule. fromJSON
 * checks the tag and the required name itself and passes the optional members through
 * optionalMember, which treats absent and null alike and leaves the rest to a reader for the type.
 * The readers report a wrong type by returning false, and nothing here throws for bad data, so
 * callers must test the result.
 */
#include "dropbox/DropboxEntry.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace TolvenmarkDropbox {

namespace {

// An optional member: absent (or null) gives nothing; present with the wrong type fails the value.
template <class T, class Check>
bool optionalMember(const nlohmann::json& json, const char* key, std::optional<T>& out, Check check) {
    // True means "carry on", not "found": an absent member leaves out empty.
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    return check(*it, out);
}

bool readText(const nlohmann::json& value, std::optional<std::string>& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool readInteger(const nlohmann::json& value, std::optional<std::int64_t>& out) {
    // Checked before the cast, since a value above the signed 64-bit maximum would come out
    // negative.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!value.is_number_integer()) return false;
    out = value.get<std::int64_t>();
    return true;
}

bool readDate(const nlohmann::json& value, std::optional<CloudCore::Date>& out) {
    if (!value.is_string()) return false;
    // Text that is not a valid date fails the entry rather than passing as a missing date.
    out = CloudCore::dates::parseISO8601(value.get_ref<const std::string&>());
    return out.has_value();
}

}  // namespace

std::optional<DropboxEntry> DropboxEntry::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    DropboxEntry entry;
    std::optional<std::string> tag;
    if (!optionalMember(json, ".tag", tag, readText)) return std::nullopt;
    // Without a tag the entry keeps its default kind, file.
    if (tag) {
        if (*tag == "file") entry.kind = Kind::file;
        else if (*tag == "folder") entry.kind = Kind::folder;
        else if (*tag == "deleted") entry.kind = Kind::deleted;
        else return std::nullopt;
    }
    auto name = json.find("name");
    if (name == json.end() || !name->is_string()) return std::nullopt;
    entry.name = name->get<std::string>();
    // The chain stops at the first bad member; the half-filled entry is then discarded.
    if (!optionalMember(json, "path_display", entry.pathDisplay, readText) ||
        !optionalMember(json, "size", entry.size, readInteger) ||
        !optionalMember(json, "server_modified", entry.serverModified, readDate) ||
        !optionalMember(json, "client_modified", entry.clientModified, readDate) ||
        !optionalMember(json, "content_hash", entry.contentHash, readText))
        return std::nullopt;
    // A size below zero is no size: it would make reads and first stages ask for nonsense ranges.
    if (entry.size && *entry.size < 0) return std::nullopt;
    return entry;
}

}  // namespace TolvenmarkDropbox
