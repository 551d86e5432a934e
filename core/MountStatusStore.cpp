#include "core/MountStatusStore.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/AtomicFile.h"

namespace CloudCore {

namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t maxRecordSize = 1u << 20;

// An optional text: absent when the key is missing or null; a value of another type fails the record.
bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::filesystem::path MountStatusStore::fileURL(const UUID& id) const {
    return directory_ / ("status-" + id.uuidString() + ".json");
}

std::string MountStatusStore::encode(const MountStatus& status) {
    nlohmann::ordered_json object;
    object["state"] = MountStatus::rawValue(status.state);
    if (status.message) object["message"] = *status.message;
    object["updatedAt"] = dates::iso8601(status.updatedAt);
    if (status.serverHostKey) object["serverHostKey"] = *status.serverHostKey;
    // A message from a server may hold bytes that are not UTF-8: they become U+FFFD rather than
    // failing the report.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<MountStatus> MountStatusStore::decode(std::string_view json) {
    auto object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto state = object.find("state");
    auto updatedAt = object.find("updatedAt");
    if (state == object.end() || !state->is_string() || updatedAt == object.end() || !updatedAt->is_string())
        return std::nullopt;
    MountStatus status;
    auto parsedState = MountStatus::stateFromRawValue(state->get_ref<const std::string&>());
    auto parsedDate = dates::parseISO8601(updatedAt->get_ref<const std::string&>());
    if (!parsedState || !parsedDate) return std::nullopt;
    status.state = *parsedState;
    status.updatedAt = *parsedDate;
    if (!optionalText(object, "message", status.message)) return std::nullopt;
    if (!optionalText(object, "serverHostKey", status.serverHostKey)) return std::nullopt;
    return status;
}

// Replaced atomically but not synced to disk: the record is a display of the drive's state, written
// on the path of the first listing or read after a change of state, and a machine crash that loses
// the newest record leaves the previous one, which the next change of state replaces.
void MountStatusStore::write(const MountStatus& status, const UUID& id) const {
    writeFileAtomically(fileURL(id), encode(status), 0600, false);
}

std::optional<MountStatus> MountStatusStore::read(const UUID& id) const {
    auto contents = readWholeFile(fileURL(id), maxRecordSize);
    if (!contents) return std::nullopt;
    return decode(*contents);
}

void MountStatusStore::clear(const UUID& id) const { ::unlink(fileURL(id).c_str()); }

}  // namespace CloudCore
