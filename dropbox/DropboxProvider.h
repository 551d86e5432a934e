#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CloudProvider.h"
#include "core/StagingArea.h"
#include "core/UUID.h"
#include "dropbox/DropboxAPI.h"

namespace TolvenmarkDropbox {

// One drive of a Dropbox account: the whole account (root path "") or one folder of it (a vault's
// folder). Item ids are paths below the drive root ("/" the root); the Dropbox path of an id is
// the root path followed by the id. Dropbox compares paths without regard to case and keeps the
// spelling it was given last; ids keep the spelling Dropbox lists.
//
// Files are never written piece by piece: every change lands in a local staged copy (the shared
// StagingArea, in the staging directory), and flush() sends the whole copy with one "files/upload"
// up to 150 MiB or an upload session above it. A first change fetches the file's current content
// by its current size (one "files/get_metadata", then ranged downloads of 8 MiB); a download that
// comes up short fails it. Creating a file makes it on Dropbox at once, empty.
//
// Namespace changes (move, rename, delete) wait for first stages and uploads at or under their
// paths and keep new ones off until the change is made and the staged entries follow it, so an
// upload never lands at a path that was moved or deleted under it. A replacing move never replaces
// a folder that holds anything (ENOTEMPTY), nor a folder by a file or a file by a folder; it moves
// the old target aside first and puts it back when the move fails.
//
// On a read-only drive every change, and every upload (also of copies staged by an earlier run),
// fails with DropboxError::readOnly before anything is sent.
//
// Errors: DropboxError from Dropbox and for refusals; POSIXError for local file failures and the
// refusals of a replacing move. Thread safety: any thread; one lock guards the item cache and is
// never held across a request.
class DropboxProvider : public CloudCore::CloudProvider {
public:
    // `stagingDirectory` nothing: "tolvenmark-dropbox-<UUID>" in the temporary directory. A root
    // path of "/" means the whole account. Restores the staged copies an earlier run left
    // pending. Sends nothing and never fails.
    DropboxProvider(CloudCore::UUID accountID, std::string displayName, DropboxAPI api,
                    std::optional<std::filesystem::path> stagingDirectory, bool readOnly, std::string rootPath);
    ~DropboxProvider() override;

    std::string id() const override { return id_; }
    std::string displayName() const override { return displayName_; }
    const std::string& rootPath() const { return rootPath_; }
    const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
    bool readOnly() const { return readOnly_; }

    // ---- Paths, listing and reads ----
    // Items directly in the folder as Dropbox lists them; a file with unsent changes shows its
    // staged size, the current time and no hash (also when Dropbox does not list it yet, if its
    // item is known).
    std::vector<CloudCore::CloudItem> list(const std::string& folder) override;
    // One "files/get_metadata" (the root and a dirty staged file with a known item need none).
    CloudCore::CloudItem stat(const std::string& id) override;
    // From the staged copy when there is one, else a ranged download.
    CloudCore::Bytes read(const std::string& id, CloudCore::ByteRange range) override;

    // ---- Staging and uploads ----
    void write(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    // A size changes the staged copy; a time goes with the next upload of a dirty copy and is
    // dropped otherwise (Dropbox takes times only with uploads); the mode is ignored.
    CloudCore::CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t> mode,
                                       std::optional<CloudCore::Date> modified) override;
    void flush(const std::string& id) override;
    void flushAll() override;

    // ---- Namespace and space ----
    // A new empty file on Dropbox; an existing item of that name, in any letter case, is a conflict.
    CloudCore::CloudItem createFile(const std::string& parent, const std::string& name,
                                    std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem makeDirectory(const std::string& parent, const std::string& name,
                                       std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem mkdir(const std::string& parent, const std::string& name) override;
    CloudCore::CloudItem rename(const std::string& id, const std::string& to) override;
    CloudCore::CloudItem move(const std::string& id, const std::string& toParent, const std::string& newName,
                              bool replacing) override;
    void remove(const std::string& id) override;
    // Nothing without an allocation of at least 1 byte.
    std::optional<CloudCore::CloudSpace> space() override;

    // The last known item of a path, and its staged entry (for tests).
    std::optional<CloudCore::CloudItem> cachedItem(const std::string& id) const;
    std::optional<CloudCore::StagingArea::Staged> stagedEntry(const std::string& id) const;

    // The prefix of the temporary name a replaced item has while a replacing move runs.
    static constexpr const char* asidePrefix = ".tolvenmark-replaced-";

private:
    class Hooks;
    class SingleUpload;
    class SessionUpload;

    // "" and "/" give the root path itself; any other id is appended to it.
    std::string apiPath(const std::string& id) const;
    CloudCore::CloudItem item(const DropboxEntry& entry, const std::string& path, const std::string& parent) const;
    // The item with a dirty staged copy's size, the current time and no hash.
    static CloudCore::CloudItem stagedView(CloudCore::CloudItem item, const CloudCore::StagingArea::Staged& staged);
    void store(const CloudCore::CloudItem& item);
    // After a move: cached items and staged entries at or under `from` go under `to`.
    void rekeyCaches(const std::string& from, const std::string& to);
    // After a deletion: cached items and staged entries at or under `path` go.
    void dropCaches(const std::string& path);
    // The move itself, under a hold of both paths.
    void moveReplacing(const std::string& id, const std::string& target, bool replacing, bool caseOnly);

    const std::string id_;
    const std::string displayName_;
    const DropboxAPI api_;
    const bool readOnly_;
    const std::filesystem::path stagingDirectory_;
    const std::string rootPath_;

    mutable std::mutex lock_;
    std::unordered_map<std::string, CloudCore::CloudItem> items_;

    std::unique_ptr<Hooks> hooks_;  // outlives the area
    std::unique_ptr<CloudCore::StagingArea> staging_;
};

}  // namespace TolvenmarkDropbox
