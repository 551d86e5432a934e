/*
 * Derives a drive's file paths from the shared directory and the drive's UUID, then reads, writes,
 * measures or clears what lies there. The object holds nothing but the directory, so the state
 * lives on disk and is looked up again on each call. Records and manifests pass through an encoder
 * into an atomic write, and come back through a decoder that yields nothing for malformed text.
 * Failed writes are swallowed or reported as false, while clearCache lets the database's errors
 * through.
 */
#include "core/DriveStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/MetadataStore.h"

namespace CloudCore {

namespace {

// The upload-problem record is one message and a date; anything far larger is not one of ours.
constexpr size_t maxRecordSize = 1u << 20;
// Staging folders are shallow; a deeper tree is walked no further than this.
constexpr size_t maxStagingDepth = 256;

// Size of a file from its attributes (the link itself for a symbolic link); 0 when they cannot be read.
std::int64_t sizeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// A staged copy's name is one path component: anything else cannot be one of ours and is not looked up.
bool isPlainFileName(const std::string& name) {
    // Joining an absolute name to a folder would replace the folder, and a NUL would end the C
    // string early, so "a\0b" would be looked up as "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Date modificationDate(const struct stat& st) {
    using namespace std::chrono;
    // The nanosecond part is cut, not rounded, to microseconds: 5 s and 1999 ns become 5000001 µs.
    auto since1970 = seconds(st.st_mtim.tv_sec) + duration_cast<microseconds>(nanoseconds(st.st_mtim.tv_nsec));
    return Date(duration_cast<microseconds>(since1970));
}

}  // namespace

std::filesystem::path DriveStorage::stagingDirectory(const UUID& id) const {
    return directory_ / ("staging-" + id.uuidString());
}

std::filesystem::path DriveStorage::metadataURL(const UUID& id) const {
    return directory_ / ("metadata-" + id.uuidString() + ".sqlite");
}

std::filesystem::path DriveStorage::uploadProblemURL(const UUID& id) const {
    return directory_ / ("uploads-" + id.uuidString() + ".json");
}

std::filesystem::path DriveStorage::retryMarkerURL(const UUID& id) const {
    return directory_ / ("retry-" + id.uuidString());
}

std::int64_t DriveStorage::cacheBytes(const UUID& id) const {
    // Kept as a string because the suffixes extend the file name itself; joining with "/" would
    // make them a component below it.
    const std::string database = metadataURL(id).string();
    return sizeOf(database) + sizeOf(database + "-wal") + sizeOf(database + "-shm");
}

std::int64_t DriveStorage::stagingBytes(const UUID& id) const {
    // Walks every folder below the staging directory (hidden ones included) without following
    // symbolic links, adding the sizes of regular files; unreadable entries and folders add nothing.
    std::int64_t total = 0;
    // An explicit stack replaces recursion. The staging directory has depth 0 and folders are
    // pushed up to depth 255, whose files still count but whose sub-folders are not entered.
    std::vector<std::pair<std::filesystem::path, size_t>> pending{{stagingDirectory(id), 0}};
    while (!pending.empty()) {
        // Moved out before the pop destroys the element; the pushes below may also reallocate the
        // vector.
        auto [folder, depth] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec), end;
        // A missing folder sets the error at once and the loop is skipped. A failure midway ends
        // this folder alone, keeping what was added so far.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code statusError;
            auto status = it->symlink_status(statusError);
            if (statusError) continue;
            if (std::filesystem::is_regular_file(status)) {
                std::error_code sizeError;
                auto size = it->file_size(sizeError);
                if (!sizeError) total += static_cast<std::int64_t>(size);
            } else if (std::filesystem::is_directory(status) && depth + 1 < maxStagingDepth) {
                pending.emplace_back(it->path(), depth + 1);
            }
        }
    }
    return total;
}

std::vector<PendingUpload> DriveStorage::pendingUploads(const UUID& id) const {
    std::vector<PendingUpload> uploads;
    const auto staging = stagingDirectory(id);
    // Only these two places are read. Files staged in a vault drive's "drive" folder are not
    // listed.
    for (const auto& place : {staging, staging / vaultStagingName}) {
        auto contents = readWholeFile(place / manifestFileName);
        if (!contents) continue;
        auto entries = decodeManifest(*contents);
        if (!entries) continue;
        for (auto& entry : *entries) {
            // Only the path is moved out, since entry.file is still needed for the lookup. The
            // size and time set here stand when that lookup fails, so the entry stays in the list.
            PendingUpload upload{std::move(entry.path), 0, now()};
            struct stat st {};
            if (isPlainFileName(entry.file) && ::lstat((place / entry.file).c_str(), &st) == 0) {
                upload.size = static_cast<std::int64_t>(st.st_size);
                upload.since = modificationDate(st);
            }
            uploads.push_back(std::move(upload));
        }
    }
    // Sorted once both manifests are merged. On equal times, entries of the staging folder stay
    // ahead of those of "vault", each in manifest order.
    std::stable_sort(uploads.begin(), uploads.end(),
                     [](const PendingUpload& a, const PendingUpload& b) { return a.since > b.since; });
    return uploads;
}

std::string DriveStorage::encodeUploadProblem(const UploadProblem& problem) {
    nlohmann::ordered_json object;
    object["message"] = problem.message;
    object["at"] = dates::iso8601(problem.at);
    // An error text holding bytes that are not UTF-8 keeps its readable part rather than being lost.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<UploadProblem> DriveStorage::decodeUploadProblem(std::string_view json) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check catches.
    auto object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto message = object.find("message");
    auto at = object.find("at");
    // The types are checked first because get_ref and get throw on a value that is not a string.
    if (message == object.end() || !message->is_string() || at == object.end() || !at->is_string())
        return std::nullopt;
    auto date = dates::parseISO8601(at->get_ref<const std::string&>());
    if (!date) return std::nullopt;
    return UploadProblem{message->get<std::string>(), *date};
}

std::optional<UploadProblem> DriveStorage::uploadProblem(const UUID& id) const {
    auto contents = readWholeFile(uploadProblemURL(id), maxRecordSize);
    if (!contents) return std::nullopt;
    return decodeUploadProblem(*contents);
}

void DriveStorage::setUploadProblem(const std::optional<UploadProblem>& problem, const UUID& id) const {
    if (!problem) {
        ::unlink(uploadProblemURL(id).c_str());
        return;
    }
    try {
        writeFileAtomically(uploadProblemURL(id), encodeUploadProblem(*problem), 0600);
    } catch (const std::exception&) {
        // The previous record stays; the next failure or flush tries again.
    }
}

void DriveStorage::requestRetry(const UUID& id) const {
    try {
        // The file's existence is the whole message, so several requests made before one is taken
        // count as one.
        writeFileAtomically(retryMarkerURL(id), std::string_view(), 0600);
    } catch (const std::exception&) {
    }
}

// The unlink tests and clears in one step, so of several callers racing for one marker a single
// one gets true.
bool DriveStorage::takeRetryRequest(const UUID& id) const { return ::unlink(retryMarkerURL(id).c_str()) == 0; }

void DriveStorage::clearCache(const UUID& id) const {
    const auto database = metadataURL(id);
    struct stat st {};
    if (::lstat(database.c_str(), &st) != 0) return;  // never created: nothing to clear
    MetadataStore store(database.string());
    store.deleteAll();
    store.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    // SQLite normally keeps the pages of deleted rows inside the file for reuse. Rebuilding it is
    // what shrinks it, so this has to follow the deletion.
    store.exec("VACUUM;");
}

std::string DriveStorage::encodeManifest(const std::vector<ManifestEntry>& entries) {
    // Made an array explicitly: with no entries a default value would print as "null", which
    // decodeManifest rejects, instead of "[]".
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        nlohmann::ordered_json object;
        object["path"] = entry.path;
        object["file"] = entry.file;
        if (entry.fileID) object["fileID"] = *entry.fileID;
        array.push_back(std::move(object));
    }
    // Strict: a path that is not UTF-8 must not come back as a different path.
    return array.dump();
}

std::optional<std::vector<DriveStorage::ManifestEntry>> DriveStorage::decodeManifest(std::string_view json) {
    auto array = nlohmann::json::parse(json, nullptr, false);
    if (array.is_discarded() || !array.is_array()) return std::nullopt;
    std::vector<ManifestEntry> entries;
    entries.reserve(array.size());
    for (const auto& object : array) {
        // One malformed entry rejects the whole manifest, so callers never receive a partial list.
        // A "fileID" of another type is merely dropped.
        if (!object.is_object()) return std::nullopt;
        auto path = object.find("path");
        auto file = object.find("file");
        if (path == object.end() || !path->is_string() || file == object.end() || !file->is_string())
            return std::nullopt;
        ManifestEntry entry{path->get<std::string>(), file->get<std::string>(), std::nullopt};
        if (auto fileID = object.find("fileID"); fileID != object.end() && fileID->is_string())
            entry.fileID = fileID->get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<DriveStorage::ManifestEntry> DriveStorage::readManifest(const std::filesystem::path& place) {
    auto contents = readWholeFile(place / manifestFileName);
    if (!contents) return {};
    // An undecodable manifest reads the same as a missing one, which is also the state
    // writeManifest leaves for an empty list.
    return decodeManifest(*contents).value_or(std::vector<ManifestEntry>{});
}

bool DriveStorage::writeManifest(const std::filesystem::path& place, const std::vector<ManifestEntry>& entries) {
    const auto manifest = place / manifestFileName;
    // A manifest that is already absent counts as removed, so clearing twice succeeds both times.
    if (entries.empty()) return ::unlink(manifest.c_str()) == 0 || errno == ENOENT;
    try {
        // The text is encoded before the write begins, so a path that is not UTF-8 throws while
        // the old manifest is untouched, and the caller gets false.
        writeFileAtomically(manifest, encodeManifest(entries), 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace CloudCore
