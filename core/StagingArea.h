#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
#include "core/DriveStorage.h"

namespace CloudCore {

// Local staging of writes, for the providers whose remote side replaces whole files (the vault,
// Google Drive, Dropbox). The first change to a file copies its current content into a local copy;
// every later write and truncation changes only that copy and counts a version; a flush uploads
// the copy. A manifest "pending.json" beside the copies names every copy with changes not yet
// uploaded (with DriveStorage's manifest format), so that they survive a restart: the area
// restores them when it is made.
//
// A provider owns one area over a folder of its own and plugs in through Hooks: where a file's
// current content comes from and how it is fetched, how one captured version is uploaded, and its
// read-only error. Item ids are the provider's paths (ItemPaths), compared byte for byte; "" counts
// as "/".
//
// Entries. A copy is clean while its version equals its uploaded version (it only answers reads)
// and dirty otherwise (it waits for upload and is named by the manifest). Starting values: a first
// stage is clean (version 0, uploaded 0); a restored entry is dirty (1, 0).
//
// Threads. Every operation blocks its caller and may be called from any thread. One mutex guards
// the maps and is never held across file or remote work. A first stage and an upload run on the
// thread of the caller that starts them; other callers of the same path wait for that one (one
// first stage and one upload per path at a time), so waiting never needs a free pool thread.
// Each copy has a lock of its own, held across the local file work of one change and its
// bookkeeping, across the capture of an upload (and, for an upload that reads the copy while it
// sends, until it has read all of it), and across the recording of an upload's result: an upload
// carries exactly the version it captured, and a change that lands during its transfer keeps the
// entry dirty for the next upload.
//
// Namespace changes. A provider that renames, moves or deletes remote items takes a PathHold on
// the paths first (source and target), then makes the remote change, then calls rekey/drop, then
// lets the hold go. The hold waits for first stages and uploads in flight at or under those paths
// and keeps new ones from starting there, so no upload ever writes to a path that was renamed or
// deleted under it, and a renamed entry stays dirty until an upload of its own. Never call
// flush/write of a held path while holding the hold yourself.
//
// Files. The folder and every parent it creates are 0700, copies and the manifest 0600. Copies are
// named by a fresh upper-case UUID. Manifest entries whose "file" is not a plain name of a regular
// file in the folder are ignored. An entry whose "path" is not a path on the drive (isDrivePath) is
// never uploaded from: its copy is kept, the manifest goes on naming it, and flushAll reports it
// (the drive's upload problem). The area holds its folder (an advisory lock) for its life; when it
// gets it, restoring removes every file of the folder that the manifest does not name (copies left
// by a crash before the manifest named them, temporary files), unless a manifest is there that
// can't be read, which might name them.
//
// Errors. Local file errors are POSIXError; the hooks' errors pass through unchanged. A manifest
// that cannot be written when a change turns a copy dirty fails that change (the copy stays as it
// was); any other failed manifest write is kept and reported by the next flushAll, which retries it.
class StagingArea {
public:
    // One staged copy.
    struct Staged {
        std::filesystem::path url;   // the local copy, in the area's folder
        std::int64_t size = 0;       // the file's length as the provider reports it; reads stop there
        std::int64_t version = 0;    // changes applied since the copy was made or restored
        std::int64_t uploadedVersion = 0;  // the version whose content was last uploaded
        std::optional<Date> modified;      // a modification time to give the remote file with the next upload
        // The remote file's id, for providers that address files by id (Google Drive): kept from the
        // first stage's origin and written to the manifest as "fileID".
        std::optional<std::string> fileID;

        bool dirty() const { return version != uploadedVersion; }
    };

    // Where a first stage starts from.
    struct Origin {
        std::int64_t size = 0;              // bytes of current content to fetch (0: nothing)
        std::optional<std::string> fileID;  // kept in the entry (see Staged::fileID)
    };

    // One upload of one captured version, made by Hooks::capture and run by the area. Its
    // destructor cleans up what the capture made (a temporary file), whatever the outcome.
    class Upload {
    public:
        virtual ~Upload() = default;
        // Sends the captured content to the remote file of the path the upload started on (no
        // rename or deletion of it can happen meanwhile). Runs without any lock of the area: writes
        // to the copy go on. Throws on failure; the entry then stays dirty.
        virtual void transfer() = 0;
        // Called after a successful transfer once the entry was found again by its copy and its
        // result recorded; `path` is the entry's key. Not called when the entry was deleted meanwhile.
        virtual void recorded(const std::string& path) noexcept { (void)path; }

        // Whether transfer() goes on reading the copy as captured. The area then keeps changes to
        // the copy held off past capture, into transfer(), until the upload lets the copy go
        // (releaseCopy) or transfer() ends: what is sent is still exactly the captured version.
        // False by default: changes go on as soon as capture returns.
        virtual bool readsCopy() const { return false; }
        // For an upload that reads the copy: a change of the copy has started to wait for it. Called
        // on the changing caller's thread under the copy's own lock, so it may only take the
        // upload's innermost locks and wake its threads; the upload should then read what it still
        // needs from the copy without further waiting, and let it go.
        virtual void copyWanted() noexcept {}

    protected:
        // Lets the copy go (from any thread; the first call counts, later ones do nothing).
        void releaseCopy() noexcept;

    private:
        friend class StagingArea;
        std::function<void()> release_;
        std::atomic<bool> released_{false};
    };

    // What a provider supplies. Called on the threads of the area's callers, never under the area's
    // mutex; they may call the provider's own operations (the vault fetches through its own reads),
    // but never this area's operations on the same path.
    class Hooks {
    public:
        virtual ~Hooks() = default;
        // The start of a first stage of `path`: the size of its current remote content when `fetch`
        // is true (0 when false: the caller needs none of it) and the remote file id where the
        // provider keeps one. Throws when the path can't be staged (it does not exist, say).
        virtual Origin origin(const std::string& path, bool fetch) = 0;
        // The bytes [range) of the content that `origin` found; fewer only where it ends.
        virtual Bytes fetch(const std::string& path, const Origin& origin, ByteRange range) = 0;
        // Takes what one upload of `entry` to `path` will send, with changes to the copy held off
        // for the duration of the call (and on into the transfer for an upload that readsCopy):
        // the vault seals a small copy in memory here and opens a large one to seal while sending;
        // a provider that reads the copy while sending does nothing. Throws on failure.
        virtual std::unique_ptr<Upload> capture(const std::string& path, const Staged& entry) = 0;
        // The provider's read-only error (a plain EROFS for the vault).
        virtual std::exception_ptr readOnlyError() const = 0;
        // Whether the manifest write that names a change of `path` must be synced to the disk
        // before the change is answered (true unless overridden). A provider may answer false for a
        // file whose remote side holds nothing the change could lose (a file this process created
        // and has not uploaded): the manifest then survives this process ending, which is all its
        // copy's unsynced bytes would survive too.
        virtual bool durableManifest(const std::string& path) {
            (void)path;
            return true;
        }
    };

    struct Options {
        std::filesystem::path directory;  // the area's folder (created with its parents)
        // A read-only area refuses writes and truncations with the hooks' read-only error, and
        // never uploads: flushing a dirty entry (restored from an earlier run) fails with that error
        // and the copy stays.
        bool readOnly = false;
        std::int64_t fetchChunk = 4 * 1024 * 1024;  // bytes per Hooks::fetch call of a first stage
        // Restore only manifests whose every entry carries "fileID" (a manifest without them counts
        // as undecodable and restores nothing).
        bool requireFileID = false;
    };

    // Keeps first stages and uploads from starting at or under its paths until it is dropped.
    class PathHold {
    public:
        PathHold() = default;
        PathHold(PathHold&& other) noexcept : area_(std::exchange(other.area_, nullptr)), id_(other.id_) {}
        PathHold& operator=(PathHold&& other) noexcept;
        ~PathHold() { release(); }
        void release() noexcept;

    private:
        friend class StagingArea;
        PathHold(StagingArea* area, std::uint64_t id) : area_(area), id_(id) {}
        StagingArea* area_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Creates the folder and restores the manifest's dirty entries (version 1, uploaded 0, no time).
    // Never fails: a folder that can't be made or a manifest that can't be read restores nothing.
    // The hooks must outlive the area.
    StagingArea(Options options, Hooks& hooks);
    ~StagingArea();
    StagingArea(const StagingArea&) = delete;
    StagingArea& operator=(const StagingArea&) = delete;

    const std::filesystem::path& directory() const { return options_.directory; }
    bool readOnly() const { return options_.readOnly; }

    // Writes the bytes at the offset of the path's copy, staging it first (fetching its content).
    // Bytes between the old end and the offset read as zeros. Empty data does nothing at all.
    void write(const std::string& path, const Bytes& data, std::int64_t offset);
    // Cuts or extends the path's copy to `size` bytes, staging it first (fetching its content
    // only when `size` is above 0).
    void truncate(const std::string& path, std::int64_t size);
    // Stores the time in the path's entry when it is dirty (it goes with the next upload): true.
    // False, changing nothing, when the path has no dirty entry.
    bool setModified(const std::string& path, Date modified);
    // The bytes of [range) from the path's copy, clamped to the entry's size; nothing when the path
    // has no copy (the caller reads the remote side).
    std::optional<Bytes> read(const std::string& path, ByteRange range);

    // Returns when the path's changes made before the call are uploaded: waits for an upload in
    // flight (its failure is this call's failure), then uploads if the entry is still dirty. A
    // clean or absent path returns at once.
    void flush(const std::string& path);
    // Flushes every path that is dirty at the start, going on after failures; throws the first
    // failure, else a manifest write that still fails, else POSIXError(EINVAL) naming the restored
    // entries that were refused for their path.
    void flushAll();

    // Waits until no first stage or upload runs at or under any of the paths (and no other hold
    // covers them), then holds them.
    PathHold hold(const std::vector<std::string>& paths);
    // After a remote rename or move from `from` to `to`: every entry at or under `from` moves to
    // the same place under `to` (an entry it lands on is dropped). True when any entry moved.
    bool rekey(const std::string& from, const std::string& to);
    // After a remote deletion: every entry at or under `path` goes, with its copy. True when any did.
    bool drop(const std::string& path);

    // Snapshots of the entries.
    std::optional<Staged> entry(const std::string& path) const;
    // The path's entry as it stands between changes: taken under the copy's own lock, so every
    // change that began before the call has ended and counted its version. An upload that reads the
    // copy as it sends compares it with the version it captured: equal means every byte read before
    // the call is that version. With `snapshot`, the copy's bytes up to the entry's size are also
    // copied into that new file (0600) under the same lock, a local wait for the changes. Nothing
    // when the path has no copy. Never called by an upload that holds the copy (readsCopy).
    std::optional<Staged> settled(const std::string& path, const std::filesystem::path& snapshot = {}) const;

    // Reads the bytes [offset, offset + length) of what one session sends (fewer only at its end).
    using ChunkReader = std::function<Bytes(std::int64_t offset, std::int64_t length)>;
    // Sends the path's copy through sessions that read it as they go while changes to it go on (a
    // change never waits on the network), starting from the `captured` entry. `send(size, read)`
    // runs one session of `size` bytes read through `read` and must finish nothing when `read`
    // throws. A read that reaches the end, or comes back short, throws when a change began before
    // it ended (see settled), so a session only finishes when every byte it read belongs to one
    // version; the copy is then sent again as it is, and after a couple of such sessions from a
    // snapshot taken between its changes (in the area's folder; a restart removes one left behind).
    // Throws ENOENT when the copy goes away, and what `send` throws.
    void sendAsOneVersion(const std::string& path, const Staged& captured,
                          const std::function<void(std::int64_t size, const ChunkReader& read)>& send);
    std::vector<std::pair<std::string, Staged>> entries() const;

    // The name of the manifest in the area's folder.
    static constexpr const char* manifestName = "pending.json";
    // Whether a file of the folder is one of an area's spares (see spareCopies_).
    static bool isSpareName(std::string_view name) { return name.starts_with(".") && name.ends_with(".spare"); }

    // Whether a manifest's "path" names an item on the drive: it starts at the root "/" and has one
    // or more components, none empty, "." or "..", and no NUL.
    static bool isDrivePath(const std::string& path);

private:
    // The lock of one copy. Unlike a mutex, it may be let go on another thread than the one that took
    // it (an upload that reads the copy lets it go from its reading thread), and it tells an upload
    // that holds it when a change starts waiting (Upload::copyWanted).
    class CopyLock {
    public:
        void lock();
        void unlock();
        // From the next lock() on, until the next unlock(): waiting changes are told to `holder`.
        void watchedBy(Upload* holder);

    private:
        std::mutex mutex_;
        std::condition_variable free_;
        bool held_ = false;
        int waiting_ = 0;
        Upload* holder_ = nullptr;
    };
    struct Copy {
        Staged staged;
        std::shared_ptr<CopyLock> fileLock = std::make_shared<CopyLock>();
        int manifestHolds = 0;  // changes in progress that turn the copy dirty: the manifest names it
    };
    struct Handle {
        std::filesystem::path url;
        std::shared_ptr<CopyLock> fileLock;
    };
    struct Flight {
        std::uint64_t id = 0;
        std::shared_future<void> done;
    };
    struct HoldRecord {
        std::uint64_t id = 0;
        std::vector<std::string> paths;
    };

    void restore();
    // True when this area now holds its folder (no other area, in any process, does).
    bool holdFolder();
    Handle ensureStaged(const std::string& path, bool fetch);
    Staged firstStage(const std::string& path, bool fetch);
    // One change of the path's copy: `apply` works on the open copy and gives the entry's new size.
    void change(const std::string& path, bool fetch, const std::function<std::int64_t(int fd, std::int64_t size)>& apply);
    void upload(const std::string& path);
    // locked: the entry holding that copy (looked for under `path` first).
    std::unordered_map<std::string, Copy>::iterator findCopy(const std::string& path, const std::filesystem::path& url);
    bool isHeld(const std::string& path) const;  // locked
    void releaseHold(std::uint64_t id) noexcept;
    // The manifest as the entries stand now (or later: writes are shared); throws the error of the
    // write that covered the call.
    void saveManifest(bool durable = true);
    void writeManifest(const std::vector<DriveStorage::ManifestEntry>& listed, bool sync);
    // A copy let go after its upload: kept empty under a spare name for a later first stage when
    // no read has it open and fewer than spareCopiesKept are kept, otherwise removed.
    void retireCopy(const std::filesystem::path& url, bool reusable) noexcept;
    // A spare copy renamed to `url` and opened for writing (it is empty); -1 when there is none.
    int reuseSpareCopy(const std::filesystem::path& url) noexcept;
    std::filesystem::path spareFile(std::string_view what) const;  // "." + what + "." + tag + ".spare
    // saveManifest, keeping a failure for flushAll.
    void saveManifestKeepingFailure(bool durable = true) noexcept;

    const Options options_;
    Hooks& hooks_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a first stage, an upload or a hold ended
    std::unordered_map<std::string, Copy> staged_;
    std::unordered_map<std::string, std::shared_future<void>> staging_;
    std::unordered_map<std::string, Flight> flushing_;
    std::vector<HoldRecord> holds_;
    std::uint64_t nextID_ = 1;
    std::exception_ptr manifestFailure_;
    // Restored manifest entries whose path is not on the drive: kept and named, never uploaded.
    std::vector<DriveStorage::ManifestEntry> refused_;
    int folderLock_ = -1;  // the folder, open and locked, while this area holds it
    // Each staged file would otherwise make and remove two files here (its copy and a temporary
    // manifest), and some file systems make that expensive: ext4 without a journal passes over
    // every inode freed in the last minutes on each allocation. So an uploaded copy is kept, empty,
    // as a spare for the next first stage, and the manifest is written through a spare of its own.
    // Spares carry this area's tag (another area over the folder has its own) and no manifest names
    // them: the next restore removes them.
    const std::string spareTag_;
    std::vector<std::filesystem::path> spareCopies_;      // under mutex_
    std::uint64_t nextSpare_ = 0;                         // under mutex_
    std::unordered_map<std::string, int> readsInFlight_;  // copies open for a read, by path; under mutex_
    static constexpr std::size_t spareCopiesKept = 8;

    // Manifest writes, one at a time, each from a snapshot taken when it starts (guarded by mutex_).
    std::uint64_t manifestAsked_ = 0;    // requests made
    std::uint64_t manifestCovered_ = 0;  // requests covered by the last finished write
    std::uint64_t durableAsked_ = 0;     // the last request that asked for a synced write
    bool manifestWriting_ = false;
    std::exception_ptr manifestResult_;  // the last finished write's failure
    std::condition_variable manifestWritten_;
};

}  // namespace CloudCore
