#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/MountStatus.h"
#include "core/UUID.h"

namespace CloudCore {

// One mount-status record per drive in the shared directory, "status-<UUID>.json": written by the
// volume whenever its reported state changes, removed at unmount, read by the host application.
// A plain value over the directory; records are replaced atomically, so readers never see half a record.
class MountStatusStore {
public:
    explicit MountStatusStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // The directory + "status-" + the UUID's upper-case text + ".json".
    std::filesystem::path fileURL(const UUID& id) const;

    // Replaces the drive's record. Throws POSIXError when the file cannot be written (the previous
    // record then stays as it was).
    void write(const MountStatus& status, const UUID& id) const;

    // The drive's record; nothing when it is missing, unreadable or does not decode. Never throws.
    std::optional<MountStatus> read(const UUID& id) const;

    // Removes the drive's record; every error (a missing record included) is ignored.
    void clear(const UUID& id) const;

    // The record's JSON: a compact object with "state" and "updatedAt" (ISO 8601, whole seconds, UTC),
    // and "message" and "serverHostKey" only when present.
    static std::string encode(const MountStatus& status);
    // Decodes a record: "state" must be one of the raw values and "updatedAt" an ISO 8601 date-time;
    // a missing or null optional is absent; unknown keys are ignored. Nothing for anything else.
    static std::optional<MountStatus> decode(std::string_view json);

private:
    std::filesystem::path directory_;
};

}  // namespace CloudCore
