#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CloudProvider.h"
#include "core/StagingArea.h"
#include "core/UUID.h"
#include "google/DriveAPI.h"
#include "google/DriveFile.h"

namespace TolvenmarkGoogle {

// One Google Drive (or a vault folder on it) served through the provider contract. Drive names
// items by opaque file ids, lets a folder hold several items of one name and allows "/" in names;
// the provider keeps a tree of paths ("/" is the root folder given at construction), maps each
// path to a Drive file id, and gives every Drive item a local name unique within its folder:
// - the Drive name with "/" written as ":" ("_" put before an empty name, "." or "..");
// - of several items with one local name, the earliest created keeps it and each other gets
//   " (" + the first six characters of its id + ")" before its extension (after a hidden name);
// - a suffixed name that is still taken gets the whole id, then a number, so that two items
//   never share one path.
// Google documents (Docs, Sheets, shortcuts...) are not listed.
//
// Writes are staged locally (CloudCore::StagingArea over the staging folder, with "pending.json"
// naming each copy's Drive id) and uploaded whole at flush: up to 5 MiB in one request, larger
// files in resumable chunks of 8 MiB. A first stage fetches the file's current size from Drive
// and its content in 8 MiB ranges. A read-only drive refuses every change with
// GoogleDriveError::readOnly and never uploads.
//
// Thread safety: every operation may run on any thread. One mutex guards the path maps and is
// held only around their reads and changes, never across a request; the staging area has locks
// of its own. A move or delete holds its paths in the staging area for the remote change, so no
// upload runs under a path that is being moved or deleted.
//
// Errors: GoogleDriveError (Drive's and the provider's), POSIXError EEXIST for a name that is
// taken, ENOTEMPTY for a replacing move onto a folder that is not empty, and local file errors of
// the staged copies as POSIXError.
class GoogleDriveProvider : public CloudCore::CloudProvider {
public:
    // No request is sent: the staging folder is made (default: a folder in the temporary
    // directory) and the copies of an earlier run are restored from its manifest.
    GoogleDriveProvider(const CloudCore::UUID& accountID, std::string displayName, DriveAPI api,
                        std::optional<std::filesystem::path> stagingDirectory, bool readOnly, std::string rootFolderID);
    ~GoogleDriveProvider() override;

    std::string id() const override { return id_; }
    std::string displayName() const override { return displayName_; }

    std::vector<CloudCore::CloudItem> list(const std::string& folder) override;
    CloudCore::CloudItem stat(const std::string& id) override;
    CloudCore::Bytes read(const std::string& id, CloudCore::ByteRange range) override;
    void write(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    CloudCore::CloudItem mkdir(const std::string& parent, const std::string& name) override;
    CloudCore::CloudItem rename(const std::string& id, const std::string& to) override;
    void remove(const std::string& id) override;
    CloudCore::CloudItem createFile(const std::string& parent, const std::string& name,
                                    std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem makeDirectory(const std::string& parent, const std::string& name,
                                       std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem move(const std::string& id, const std::string& toParent, const std::string& newName,
                              bool replacing) override;
    CloudCore::CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t> mode, std::optional<CloudCore::Date> modified) override;
    std::optional<CloudCore::CloudSpace> space() override;
    void flush(const std::string& id) override;
    void flushAll() override;

    // The account's e-mail address as Drive reports it (one about request).
    std::optional<std::string> connect();
    // The Drive id of a path: known paths at once, others by listing each unknown ancestor.
    std::string fileID(const std::string& path);

    // The local-name rules (see the class comment).
    static std::string localName(const std::string& driveName);
    static std::string suffixedName(const std::string& name, const std::string& fileID);
    // Drive id → local name for the items of one folder listing.
    static std::map<std::string, std::string> uniqueLocalNames(const std::vector<DriveFile>& files);
    // The MIME type of a file name's extension, from the system's table; "application/octet-stream"
    // when it has none.
    static std::string mimeType(const std::string& name);

    static constexpr std::int64_t fetchRange = 8 * 1024 * 1024;
    // How long an item this provider created stays listed while Drive's listing lacks it.
    static constexpr std::chrono::seconds createdGrace{60};

private:
    class Hooks;
    class Upload;
    static std::unique_ptr<CloudCore::StagingArea::Hooks> makeHooks(GoogleDriveProvider& provider);

    // The item of a Drive file at a path; a dirty staged copy of the path overrides size, time and hash.
    CloudCore::CloudItem item(const DriveFile& file, const std::string& path, const std::string& parent,
                              bool stagedOverride) const;
    CloudCore::CloudItem rootItem() const;
    CloudCore::CloudItem createRemote(const std::string& parent, const std::string& name, const std::string& mimeType);
    void rekeyCaches(const std::string& from, const std::string& to);
    void dropCaches(const std::string& path);
    void remember(const std::string& path, const CloudCore::CloudItem& item);
    // The Drive file of an upload has arrived: the cache holds Drive's size, times and checksum.
    void recordUploaded(const std::string& path, const DriveFile& file);

    const std::string id_;
    const std::string displayName_;
    const DriveAPI api_;
    const bool readOnly_;

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> fileIDs_;
    std::unordered_map<std::string, CloudCore::CloudItem> items_;
    std::unordered_map<std::string, CloudCore::Date> recentlyCreated_;

    std::unique_ptr<CloudCore::StagingArea::Hooks> hooks_;
    std::unique_ptr<CloudCore::StagingArea> staging_;
};

}  // namespace TolvenmarkGoogle
