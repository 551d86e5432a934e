#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Dates.h"
#include "core/UUID.h"
#include "core/UploadProblem.h"

namespace CloudCore {

// A staged file whose latest local version still waits for upload.
struct PendingUpload {
    std::string path;    // the item's path on the drive as its staging provider names it
    std::int64_t size = 0;
    Date since{};        // modification time of the staged copy

    const std::string& id() const { return path; }
    friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

// The per-drive entries of the shared directory, all named by the drive's account UUID (upper-case text):
//   "metadata-<UUID>.sqlite" (+ "-wal", "-shm")  the metadata database
//   "status-<UUID>.json"                          the mount-status record (MountStatusStore)
//   "uploads-<UUID>.json"                         the upload-problem record
//   "retry-<UUID>"                                the retry marker (an empty file)
//   "staging-<UUID>/"                             staged copies and their manifests "pending.json"
//                                                 (plain drive: in the folder itself; with a vault:
//                                                 in "vault" and "drive" below it)
// A plain value over the directory; records and manifests are replaced atomically and created
// owner-only. Nothing here throws but clearCache.
class DriveStorage {
public:
    // One entry of a staging manifest: the item's path on the drive, the staged copy's file name (beside
    // the manifest) and, for Google Drive, the remote file's id.
    struct ManifestEntry {
        std::string path;
        std::string file;
        std::optional<std::string> fileID;

        friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
    };

    // The manifest's file name inside each staging place.
    static constexpr std::string_view manifestFileName = "pending.json";
    // Sub-folders of a vault drive's staging directory: the vault's plain files, the inner drive's files.
    static constexpr std::string_view vaultStagingName = "vault";
    static constexpr std::string_view driveStagingName = "drive";
    // The name prefixes of every per-drive entry, in the order an entry's owner is looked up; each is
    // followed by the UUID text.
    static constexpr std::array<std::string_view, 5> entryPrefixes = {"metadata-", "status-", "staging-", "uploads-",
                                                                      "retry-"};

    explicit DriveStorage(std::filesystem::path directory) : directory_(std::move(directory)) {}
    const std::filesystem::path& directory() const { return directory_; }

    // "staging-<UUID>" in the directory.
    std::filesystem::path stagingDirectory(const UUID& id) const;
    // "metadata-<UUID>.sqlite" in the directory.
    std::filesystem::path metadataURL(const UUID& id) const;
    // "uploads-<UUID>.json" in the directory.
    std::filesystem::path uploadProblemURL(const UUID& id) const;
    // "retry-<UUID>" in the directory.
    std::filesystem::path retryMarkerURL(const UUID& id) const;

    // Sizes of the metadata database and its "-wal" and "-shm" companions; missing files count 0.
    std::int64_t cacheBytes(const UUID& id) const;
    // Total size of the regular files anywhere below the staging directory (0 without one).
    std::int64_t stagingBytes(const UUID& id) const;
    // The entries of the manifests in the staging directory and in its "vault" folder, newest first
    // (stable for equal times). A copy whose attributes cannot be read is listed with size 0 and the
    // current time. An unreadable or undecodable manifest contributes nothing.
    std::vector<PendingUpload> pendingUploads(const UUID& id) const;

    // The drive's upload-problem record; nothing when missing or undecodable.
    std::optional<UploadProblem> uploadProblem(const UUID& id) const;
    // Writes the record (a problem) or removes it (nothing); failures are ignored and leave the
    // previous record.
    void setUploadProblem(const std::optional<UploadProblem>& problem, const UUID& id) const;

    // Creates (or replaces) the empty retry marker; failures are ignored.
    void requestRetry(const UUID& id) const;
    // Removes the retry marker: true when there was one and it is now gone.
    bool takeRetryRequest(const UUID& id) const;

    // Empties the drive's metadata database (items and listings; extended attributes stay), truncates
    // its write-ahead log and vacuums it. A database that was never created is no error. Blocking;
    // throws MetadataStoreError.
    void clearCache(const UUID& id) const;

    // Staging manifests, shared by every staging provider. `place` is the folder holding the staged
    // copies and the manifest.
    //
    // The entries of the manifest in `place`; empty when it is missing, unreadable or undecodable.
    static std::vector<ManifestEntry> readManifest(const std::filesystem::path& place);
    // Replaces the manifest in `place` atomically (owner-only), or removes it when there are no entries.
    // False when it could not be written or removed; the previous manifest then stays as it was.
    static bool writeManifest(const std::filesystem::path& place, const std::vector<ManifestEntry>& entries);
    // The manifest's JSON: a compact array of objects with "path", "file" and, when present, "fileID".
    // Throws nlohmann::json's type_error for texts that are not UTF-8.
    static std::string encodeManifest(const std::vector<ManifestEntry>& entries);
    // Nothing unless the text is a JSON array whose every element is an object with string "path" and
    // "file"; "fileID" is read when it is a string; other keys are ignored.
    static std::optional<std::vector<ManifestEntry>> decodeManifest(std::string_view json);

    // The upload-problem record's JSON and back ("message" and "at", both required).
    static std::string encodeUploadProblem(const UploadProblem& problem);
    static std::optional<UploadProblem> decodeUploadProblem(std::string_view json);

private:
    std::filesystem::path directory_;
};

}  // namespace CloudCore
