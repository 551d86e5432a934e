#include "core/StagingArea.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <unordered_set>

#include "core/AtomicFile.h"
#include "core/DriveStorage.h"
#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "core/UUID.h"
#include "core/Unicode.h"

namespace CloudCore {

using ItemPaths::liesUnder;
using ItemPaths::normalized;

namespace {

[[noreturn]] void fail(int code, const std::string& what) { throw POSIXError(code, what + ": " + std::strerror(code)); }

// An open file, closed when it goes; a failure to close is of no interest once the work is done.
class OpenFile {
public:
    OpenFile(const std::filesystem::path& path, int flags, const char* what) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        if (fd_ < 0) fail(errno, what);
    }
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() { close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void writeAll(int fd, const std::uint8_t* data, std::int64_t count, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, data + done, static_cast<std::size_t>(count - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "Unable to write the staged copy");
        }
        done += n;
    }
}

// Reads [offset, offset + length) of an open file, fewer bytes only where it ends.
Bytes readAt(int fd, std::int64_t offset, std::int64_t length, const char* what) {
    Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, what);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Each missing folder down to the directory, owner-only; the directory itself is made owner-only
// even when it was there before.
void makePrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) ::chmod(partial.c_str(), 0700);
    }
    ::chmod(directory.c_str(), 0700);
}

// A manifest's "file" must name a copy inside the folder, never a path leading elsewhere.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != StagingArea::manifestName &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

StagingArea::Options checked(StagingArea::Options options) {
    options.fetchChunk = std::max<std::int64_t>(options.fetchChunk, 1);
    return options;
}

}  // namespace

// MARK: - Holds

StagingArea::PathHold& StagingArea::PathHold::operator=(PathHold&& other) noexcept {
    if (this != &other) {
        release();
        area_ = std::exchange(other.area_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void StagingArea::Upload::releaseCopy() noexcept {
    if (!released_.exchange(true) && release_) release_();
}

void StagingArea::CopyLock::lock() {
    std::unique_lock lock(mutex_);
    if (held_ && holder_) holder_->copyWanted();
    ++waiting_;
    free_.wait(lock, [&] { return !held_; });
    --waiting_;
    held_ = true;
}

void StagingArea::CopyLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        holder_ = nullptr;
    }
    free_.notify_all();
}

void StagingArea::CopyLock::watchedBy(Upload* holder) {
    std::lock_guard lock(mutex_);
    holder_ = holder;
    if (waiting_ > 0) holder->copyWanted();  // a change that came during the capture
}

void StagingArea::PathHold::release() noexcept {
    if (area_) std::exchange(area_, nullptr)->releaseHold(id_);
}

bool StagingArea::isHeld(const std::string& path) const {
    for (const auto& hold : holds_)
        for (const auto& held : hold.paths)
            if (liesUnder(path, held)) return true;
    return false;
}

StagingArea::PathHold StagingArea::hold(const std::vector<std::string>& rawPaths) {
    std::vector<std::string> paths;
    for (const auto& path : rawPaths) paths.push_back(normalized(path));
    std::unique_lock lock(mutex_);
    auto busy = [&] {
        for (const auto& path : paths) {
            for (const auto& [key, task] : staging_)
                if (liesUnder(key, path)) return true;
            for (const auto& [key, flight] : flushing_)
                if (liesUnder(key, path)) return true;
            for (const auto& hold : holds_)
                for (const auto& held : hold.paths)
                    if (liesUnder(held, path) || liesUnder(path, held)) return true;
        }
        return false;
    };
    changed_.wait(lock, [&] { return !busy(); });
    const auto id = nextID_++;
    holds_.push_back(HoldRecord{id, std::move(paths)});
    return PathHold(this, id);
}

void StagingArea::releaseHold(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    std::erase_if(holds_, [&](const HoldRecord& hold) { return hold.id == id; });
    changed_.notify_all();
}

// MARK: - Making and restoring

StagingArea::StagingArea(Options options, Hooks& hooks)
    : options_(checked(std::move(options))), hooks_(hooks), spareTag_(UUID::random().uuidString()) {
    restore();
}

StagingArea::~StagingArea() {
    for (const auto& spare : spareCopies_) ::unlink(spare.c_str());
    ::unlink(spareFile(manifestName).c_str());
    if (folderLock_ >= 0) ::close(folderLock_);
}

bool StagingArea::isDrivePath(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 1;
    for (;;) {
        const auto slash = std::min(path.find('/', start), path.size());
        const auto component = std::string_view(path).substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == path.size()) return true;
        start = slash + 1;
    }
}

bool StagingArea::holdFolder() {
    int fd = ::open(options_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    folderLock_ = fd;
    return true;
}

void StagingArea::restore() {
    makePrivateDirectories(options_.directory);
    // Another area over the folder (a second mount of the drive) may be making copies its manifest
    // does not name yet: only the sole holder removes what no manifest names.
    const bool sole = holdFolder();
    const auto manifest = options_.directory / manifestName;
    std::optional<std::vector<DriveStorage::ManifestEntry>> entries;
    bool readable = true;  // no manifest, or one that names what it holds
    if (auto contents = readWholeFile(manifest)) {
        entries = DriveStorage::decodeManifest(*contents);
        if (entries && options_.requireFileID &&
            std::any_of(entries->begin(), entries->end(), [](const auto& entry) { return !entry.fileID; }))
            entries.reset();
        readable = entries.has_value();
    } else {
        struct stat st {};
        readable = ::lstat(manifest.c_str(), &st) != 0 && errno == ENOENT;
    }
    std::unordered_set<std::string> named;
    // One copy serves one path: a copy named again for another path stays with the first.
    std::unordered_map<std::string, std::string> pathOfFile;
    for (const auto& entry : entries ? *entries : std::vector<DriveStorage::ManifestEntry>{}) {
        if (!isPlainFileName(entry.file)) continue;
        named.insert(entry.file);
        const auto url = options_.directory / entry.file;
        struct stat st {};
        if (::lstat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A path off the drive ("sibling/x" would land beside the drive's root folder) is never
        // uploaded to; its copy is the user's data and stays for them.
        if (!isDrivePath(entry.path)) {
            if (pathOfFile.emplace(entry.file, std::string()).second) refused_.push_back(entry);
            continue;
        }
        const auto& path = entry.path;
        if (auto owner = pathOfFile.find(entry.file); owner != pathOfFile.end() && owner->second != path) continue;
        if (auto earlier = staged_.find(path); earlier != staged_.end())
            pathOfFile.erase(earlier->second.staged.url.filename().string());
        pathOfFile[entry.file] = path;
        Copy copy;
        copy.staged = Staged{url, static_cast<std::int64_t>(st.st_size), 1, 0, std::nullopt, entry.fileID};
        staged_.insert_or_assign(path, std::move(copy));
    }
    if (!sole || !readable) return;
    // What no manifest names is left from a crash between making a copy and naming it (for a vault,
    // plaintext), or a temporary file of an interrupted write: nothing will ever read it again.
    DIR* folder = ::opendir(options_.directory.c_str());
    if (!folder) return;
    std::vector<std::filesystem::path> orphans;
    while (const dirent* item = ::readdir(folder)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || name == manifestName || named.contains(name)) continue;
        const auto url = options_.directory / name;
        struct stat st {};
        if (::lstat(url.c_str(), &st) == 0 && S_ISREG(st.st_mode)) orphans.push_back(url);
    }
    ::closedir(folder);
    for (const auto& url : orphans) ::unlink(url.c_str());
}

// MARK: - First stage

StagingArea::Handle StagingArea::ensureStaged(const std::string& path, bool fetch) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto it = staged_.find(path); it != staged_.end()) return Handle{it->second.staged.url, it->second.fileLock};
        if (auto it = staging_.find(path); it != staging_.end()) {
            auto done = it->second;
            lock.unlock();
            done.get();  // the stage's failure is the failure of every caller that waited for it
            lock.lock();
            continue;
        }
        if (isHeld(path)) {
            changed_.wait(lock);
            continue;
        }
        std::promise<void> promise;
        staging_[path] = promise.get_future().share();
        lock.unlock();
        std::optional<Staged> made;
        std::exception_ptr error;
        try {
            made = firstStage(path, fetch);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        staging_.erase(path);
        std::optional<std::filesystem::path> lost;
        if (made) {
            // An entry made meanwhile (a creation) wins over the stage's copy.
            if (staged_.contains(path)) {
                lost = made->url;
            } else {
                Copy copy;
                copy.staged = std::move(*made);
                staged_.emplace(path, std::move(copy));
            }
        }
        changed_.notify_all();
        if (error) {
            promise.set_exception(error);
            std::rethrow_exception(error);
        }
        promise.set_value();
        if (lost) {
            lock.unlock();
            ::unlink(lost->c_str());
            lock.lock();
        }
    }
}

StagingArea::Staged StagingArea::firstStage(const std::string& path, bool fetch) {
    Origin origin = hooks_.origin(path, fetch);
    const std::int64_t size = fetch ? std::max<std::int64_t>(origin.size, 0) : 0;
    const auto url = options_.directory / UUID::random().uuidString();
    const int spare = reuseSpareCopy(url);
    OpenFile file = spare >= 0 ? OpenFile(spare) : OpenFile(url, O_WRONLY | O_CREAT | O_EXCL, "Unable to make a staged copy");
    try {
        // The creation mode passed the umask; the copy holds the user's data: owner-only, exactly.
        // (A spare was made so.)
        if (spare < 0 && ::fchmod(file.fd(), 0600) != 0) fail(errno, "Unable to make a staged copy");
        std::int64_t got = 0;
        while (got < size) {
            const ByteRange range{got, got + std::min(options_.fetchChunk, size - got)};
            Bytes bytes = hooks_.fetch(path, origin, range);
            if (bytes.empty()) break;
            const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), range.count());
            writeAll(file.fd(), bytes.data(), count, got);
            got += count;
        }
        // A shorter copy would later be uploaded over the whole remote file.
        if (got < size)
            throw POSIXError(EIO, "The file changed while it was being copied for writing (" + std::to_string(got) +
                                      " of " + std::to_string(size) + " bytes arrived)");
        // The manifest, which is synced, will name this copy as the file to upload after a crash:
        // the fetched bytes must be on disk before it does, or a power loss could upload an
        // empty or cut copy over a remote file the user never changed.
        if (got > 0 && ::fsync(file.fd()) != 0) fail(errno, "Unable to make a staged copy");
    } catch (...) {
        file.close();
        ::unlink(url.c_str());
        throw;
    }
    file.close();
    return Staged{url, size, 0, 0, std::nullopt, std::move(origin.fileID)};
}

// MARK: - Changes

std::unordered_map<std::string, StagingArea::Copy>::iterator StagingArea::findCopy(const std::string& path,
                                                                                    const std::filesystem::path& url) {
    if (auto it = staged_.find(path); it != staged_.end() && it->second.staged.url == url) return it;
    return std::find_if(staged_.begin(), staged_.end(), [&](const auto& entry) { return entry.second.staged.url == url; });
}

void StagingArea::change(const std::string& path, bool fetch,
                         const std::function<std::int64_t(int fd, std::int64_t size)>& apply) {
    // The manifest is JSON: a path it can't name is never staged.
    if (!unicode::isValidUTF8(path)) throw POSIXError(EILSEQ, "The file name is not valid UTF-8");
    for (;;) {
        const Handle handle = ensureStaged(path, fetch);
        std::lock_guard fileLock(*handle.fileLock);
        bool turnsDirty = false;
        std::int64_t size = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = findCopy(path, handle.url);
            if (it == staged_.end()) continue;  // uploaded and let go, or dropped, meanwhile: stage again
            turnsDirty = !it->second.staged.dirty();
            if (turnsDirty) ++it->second.manifestHolds;
            size = it->second.staged.size;
        }
        auto letGo = [&] {
            std::lock_guard lock(mutex_);
            if (auto it = findCopy(path, handle.url); it != staged_.end()) --it->second.manifestHolds;
        };
        // A copy turning dirty is named by the manifest before it differs from the remote file.
        if (turnsDirty) {
            try {
                saveManifest(hooks_.durableManifest(path));
            } catch (...) {
                letGo();
                throw;
            }
        }
        std::int64_t newSize = 0;
        try {
            OpenFile file(handle.url, O_WRONLY, "Unable to open the staged copy");
            newSize = apply(file.fd(), size);
        } catch (...) {
            if (turnsDirty) letGo();
            throw;
        }
        std::lock_guard lock(mutex_);
        // A copy dropped meanwhile (its file deleted) keeps no record of the change.
        if (auto it = findCopy(path, handle.url); it != staged_.end()) {
            it->second.staged.size = newSize;
            ++it->second.staged.version;
            if (turnsDirty) --it->second.manifestHolds;
        }
        return;
    }
}

void StagingArea::write(const std::string& rawPath, const Bytes& data, std::int64_t offset) {
    if (options_.readOnly) std::rethrow_exception(hooks_.readOnlyError());
    if (data.empty()) return;
    const auto count = static_cast<std::int64_t>(data.size());
    if (offset < 0 || offset > std::numeric_limits<std::int64_t>::max() - count)
        throw POSIXError(EINVAL, "Invalid write offset");
    change(normalized(rawPath), true, [&](int fd, std::int64_t size) {
        writeAll(fd, data.data(), count, offset);
        return std::max(size, offset + count);
    });
}

void StagingArea::truncate(const std::string& rawPath, std::int64_t size) {
    if (options_.readOnly) std::rethrow_exception(hooks_.readOnlyError());
    if (size < 0) throw POSIXError(EINVAL, "Invalid file size");
    change(normalized(rawPath), size > 0, [&](int fd, std::int64_t) {
        if (::ftruncate(fd, size) != 0) fail(errno, "Unable to resize the staged copy");
        return size;
    });
}

bool StagingArea::setModified(const std::string& rawPath, Date modified) {
    std::lock_guard lock(mutex_);
    auto it = staged_.find(normalized(rawPath));
    if (it == staged_.end() || !it->second.staged.dirty()) return false;
    it->second.staged.modified = modified;
    return true;
}

std::optional<Bytes> StagingArea::read(const std::string& rawPath, ByteRange range) {
    const auto path = normalized(rawPath);
    // Counted from the look-up until the copy is closed: a copy let go with a read in flight is
    // never emptied for reuse under it.
    struct ReadInFlight {
        StagingArea& area;
        std::string url;
        ~ReadInFlight() {
            std::lock_guard lock(area.mutex_);
            if (auto it = area.readsInFlight_.find(url); it != area.readsInFlight_.end() && --it->second == 0)
                area.readsInFlight_.erase(it);
        }
    };
    // A copy let go between the look-up and the open (a deletion) is looked up again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::path url;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::optional<ReadInFlight> inFlight;
        {
            std::lock_guard lock(mutex_);
            auto it = staged_.find(path);
            if (it == staged_.end()) return std::nullopt;
            url = it->second.staged.url;
            start = std::max<std::int64_t>(range.lowerBound, 0);
            end = std::min(range.upperBound, it->second.staged.size);
            if (start >= end) return Bytes{};
            ++readsInFlight_[url.string()];
            inFlight.emplace(*this, url.string());
        }
        const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            fail(errno, "Unable to read the staged copy");
        }
        OpenFile file(fd);
        return readAt(file.fd(), start, end - start, "Unable to read the staged copy");
    }
    return std::nullopt;
}

// MARK: - Uploads

void StagingArea::flush(const std::string& rawPath) {
    const auto path = normalized(rawPath);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto it = flushing_.find(path); it != flushing_.end()) {
            // A change may have landed during that upload: look again once it ends.
            auto done = it->second.done;
            lock.unlock();
            done.get();
            lock.lock();
            continue;
        }
        auto it = staged_.find(path);
        if (it == staged_.end() || !it->second.staged.dirty()) return;
        if (options_.readOnly) std::rethrow_exception(hooks_.readOnlyError());
        if (isHeld(path)) {
            changed_.wait(lock);
            continue;
        }
        std::promise<void> promise;
        const auto id = nextID_++;
        flushing_[path] = Flight{id, promise.get_future().share()};
        lock.unlock();
        std::exception_ptr error;
        try {
            upload(path);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (auto flight = flushing_.find(path); flight != flushing_.end() && flight->second.id == id) flushing_.erase(flight);
        changed_.notify_all();
        if (error) {
            promise.set_exception(error);
            std::rethrow_exception(error);
        }
        promise.set_value();
        return;
    }
}

void StagingArea::upload(const std::string& path) {
    Handle handle;
    std::int64_t version = 0;
    std::unique_ptr<Upload> job;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            auto it = staged_.find(path);
            if (it == staged_.end() || !it->second.staged.dirty()) return;
            handle = Handle{it->second.staged.url, it->second.fileLock};
        }
        std::unique_lock fileLock(*handle.fileLock);
        Staged snapshot;
        {
            std::lock_guard lock(mutex_);
            auto it = staged_.find(path);
            if (it == staged_.end()) return;
            if (it->second.staged.url != handle.url) continue;  // replaced meanwhile: take the new copy
            if (!it->second.staged.dirty()) return;
            snapshot = it->second.staged;
        }
        version = snapshot.version;
        job = hooks_.capture(path, snapshot);
        if (job->readsCopy()) {
            // The copy stays held into the transfer; the upload (or the end of transfer) lets it go.
            handle.fileLock->watchedBy(job.get());
            job->release_ = [copyLock = handle.fileLock] { copyLock->unlock(); };
            fileLock.release();
        }
        break;
    }

    try {
        job->transfer();
    } catch (...) {
        job->releaseCopy();
        throw;
    }
    job->releaseCopy();

    std::string key;
    {
        std::lock_guard fileLock(*handle.fileLock);
        bool letGo = false;
        bool reusable = false;
        {
            std::lock_guard lock(mutex_);
            // By its copy, not by its path: the entry may have moved with a rename.
            auto it = findCopy(path, handle.url);
            if (it == staged_.end()) return;  // deleted meanwhile: nothing to record
            key = it->first;
            auto& staged = it->second.staged;
            staged.uploadedVersion = std::max(staged.uploadedVersion, version);
            if (staged.version == version) {
                staged_.erase(it);
                letGo = true;
                // With the entry gone no read finds the copy any more; one that has it open goes on
                // reading it as it is, so then it is removed, never emptied for reuse.
                reusable = !readsInFlight_.contains(handle.url.string());
            }
        }
        if (letGo) retireCopy(handle.url, reusable);
    }
    job->recorded(key);
    // What it drops names a copy that is gone: a manifest that still names it restores nothing.
    saveManifestKeepingFailure(false);
}

void StagingArea::flushAll() {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, copy] : staged_)
            if (copy.staged.dirty()) paths.push_back(path);
    }
    std::exception_ptr first;
    for (const auto& path : paths) {
        try {
            flush(path);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    std::exception_ptr manifest;
    {
        std::lock_guard lock(mutex_);
        manifest = manifestFailure_;
    }
    if (manifest) {
        saveManifestKeepingFailure();
        std::lock_guard lock(mutex_);
        if (manifestFailure_) std::rethrow_exception(manifestFailure_);
    }
    if (!refused_.empty()) {
        const auto& entry = refused_.front();
        std::string message = "A pending upload was not sent: its recorded path \"" + entry.path +
                              "\" is not a path on this drive. Its staged copy is kept as " +
                              (options_.directory / entry.file).string() + ".";
        if (refused_.size() > 1) message += " (" + std::to_string(refused_.size() - 1) + " more like it in that folder.)";
        throw POSIXError(EINVAL, message);
    }
}

// MARK: - Namespace changes

bool StagingArea::rekey(const std::string& rawFrom, const std::string& rawTo) {
    const auto from = normalized(rawFrom);
    const auto to = normalized(rawTo);
    if (from == to || from == "/") return false;
    std::vector<std::filesystem::path> displaced;
    bool moved = false;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, Copy>> moving;
        for (auto it = staged_.begin(); it != staged_.end();) {
            if (liesUnder(it->first, from)) {
                moving.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
                it = staged_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, copy] : moving) {
            if (auto it = staged_.find(key); it != staged_.end()) {
                displaced.push_back(it->second.staged.url);
                staged_.erase(it);
            }
            staged_.emplace(key, std::move(copy));
            moved = true;
        }
    }
    for (const auto& url : displaced) ::unlink(url.c_str());
    if (moved) saveManifestKeepingFailure();
    return moved;
}

bool StagingArea::drop(const std::string& rawPath) {
    const auto path = normalized(rawPath);
    std::vector<std::filesystem::path> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = staged_.begin(); it != staged_.end();) {
            if (liesUnder(it->first, path)) {
                dropped.push_back(it->second.staged.url);
                it = staged_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& url : dropped) ::unlink(url.c_str());
    if (!dropped.empty()) saveManifestKeepingFailure(false);
    return !dropped.empty();
}

// MARK: - Snapshots

std::optional<StagingArea::Staged> StagingArea::entry(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = staged_.find(normalized(path));
    if (it == staged_.end()) return std::nullopt;
    return it->second.staged;
}

std::optional<StagingArea::Staged> StagingArea::settled(const std::string& rawPath, const std::filesystem::path& snapshot) const {
    const auto path = normalized(rawPath);
    for (;;) {
        std::shared_ptr<CopyLock> copyLock;
        std::filesystem::path url;
        {
            std::lock_guard lock(mutex_);
            auto it = staged_.find(path);
            if (it == staged_.end()) return std::nullopt;
            copyLock = it->second.fileLock;
            url = it->second.staged.url;
        }
        std::lock_guard fileLock(*copyLock);
        Staged staged;
        {
            std::lock_guard lock(mutex_);
            auto it = staged_.find(path);
            if (it == staged_.end()) return std::nullopt;
            if (it->second.staged.url != url) continue;  // replaced meanwhile: take the new copy
            staged = it->second.staged;
        }
        if (!snapshot.empty()) {
            OpenFile from(url, O_RDONLY, "Unable to read the staged copy");
            OpenFile to(snapshot, O_WRONLY | O_CREAT | O_EXCL, "Unable to create a snapshot of the staged copy");
            Bytes buffer(std::size_t{1} << 20);
            for (std::int64_t done = 0; done < staged.size;) {
                auto want = static_cast<std::size_t>(std::min<std::int64_t>(staged.size - done, std::ssize(buffer)));
                ssize_t n = ::pread(from.fd(), buffer.data(), want, done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail(errno, "Unable to read the staged copy");
                if (n == 0) throw POSIXError(EIO, "The staged copy is shorter than the file.");
                writeAll(to.fd(), buffer.data(), n, done);
                done += n;
            }
        }
        return staged;
    }
}

namespace {

// A session's read found the copy changed under it: the session is left unfinished.
struct CopyChanged {};

// Fresh sessions tried before the copy is snapshotted.
constexpr int sessionAttempts = 2;

POSIXError copyGone(const std::string& path) {
    return POSIXError(ENOENT, "The staged copy of " + path + " went away during its upload.");
}


}  // namespace

void StagingArea::sendAsOneVersion(const std::string& rawPath, const Staged& captured,
                                   const std::function<void(std::int64_t, const ChunkReader&)>& send) {
    const auto path = normalized(rawPath);
    Staged expected = captured;
    for (int attempt = 0; attempt < sessionAttempts; ++attempt) {
        try {
            send(expected.size, [&](std::int64_t offset, std::int64_t length) {
                const std::int64_t end = std::min(offset + length, expected.size);
                Bytes bytes = offset < end ? read(path, {offset, end}).value_or(Bytes{}) : Bytes{};
                // The end of the session finishes it: only when no change began before its bytes
                // were read. A short read means the copy shrank under the session.
                if (static_cast<std::int64_t>(bytes.size()) < end - offset || end >= expected.size) {
                    auto now = settled(path);
                    if (!now) throw copyGone(path);
                    if (now->version != expected.version) throw CopyChanged{};
                }
                return bytes;
            });
            return;
        } catch (const CopyChanged&) {
        }
        auto now = settled(path);
        if (!now) throw copyGone(path);
        expected = *now;
    }
    // A private copy taken between changes, removed when sent.
    const auto url = options_.directory / (UUID::random().uuidString() + ".sending");
    struct Removal {
        const std::filesystem::path& url;
        ~Removal() { ::unlink(url.c_str()); }
    } removal{url};
    auto snapshot = settled(path, url);
    if (!snapshot) throw copyGone(path);
    OpenFile file(url, O_RDONLY, "Unable to read the snapshot of the staged copy");
    send(snapshot->size, [&](std::int64_t offset, std::int64_t length) {
        return readAt(file.fd(), offset, std::min(length, snapshot->size - offset),
                      "Unable to read the snapshot of the staged copy");
    });
}

std::vector<std::pair<std::string, StagingArea::Staged>> StagingArea::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Staged>> out;
    out.reserve(staged_.size());
    for (const auto& [path, copy] : staged_) out.emplace_back(path, copy.staged);
    return out;
}

// MARK: - Manifest

void StagingArea::saveManifest(bool durable) {
    // Group commit: a write takes its snapshot of the entries when it starts, so it covers every
    // request made before that; requests made while one write runs share the next one. A write is
    // synced when any request it covers asked for that.
    std::unique_lock lock(mutex_);
    const std::uint64_t mine = ++manifestAsked_;
    if (durable) durableAsked_ = mine;
    while (manifestCovered_ < mine) {
        if (manifestWriting_) {
            manifestWritten_.wait(lock);
            continue;
        }
        manifestWriting_ = true;
        const std::uint64_t covers = manifestAsked_;
        bool sync = durableAsked_ > manifestCovered_;
        std::vector<DriveStorage::ManifestEntry> listed;
        for (const auto& [path, copy] : staged_)
            if (copy.staged.dirty() || copy.manifestHolds > 0)
                listed.push_back({path, copy.staged.url.filename().string(), copy.staged.fileID});
        lock.unlock();
        // An unsynced manifest could reach the disk after a system crash cut or empty: it is
        // synced whenever it names a change that asks for that, not only when such a change is new.
        if (!sync)
            sync = std::any_of(listed.begin(), listed.end(),
                               [&](const DriveStorage::ManifestEntry& entry) { return hooks_.durableManifest(entry.path); });
        // Entries refused at restore stay named (refused_ never changes after it).
        listed.insert(listed.end(), refused_.begin(), refused_.end());
        std::exception_ptr error;
        try {
            writeManifest(listed, sync);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        manifestWriting_ = false;
        manifestCovered_ = covers;
        manifestResult_ = error;
        manifestFailure_ = error;
        manifestWritten_.notify_all();
    }
    // The result of the last write, which covered this request (a later one that failed may
    // report a failure of a change that an earlier one did name: the change then fails safely).
    if (manifestResult_) std::rethrow_exception(manifestResult_);
}

namespace {

// Empties a file through a descriptor of its own. ext4 writes out, at the next close, a file cut
// to zero bytes and written again (its guard for files replaced by truncation); cut and closed
// with nothing written, the file has nothing to write out, and what is written into it later
// stays in memory like the contents of a new file.
bool emptyFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return done;
}

}  // namespace

void StagingArea::writeManifest(const std::vector<DriveStorage::ManifestEntry>& listed, bool sync) {
    // Replaced atomically through this area's spare: the new version is written into the spare,
    // which then takes the manifest's name (trading names with a manifest that is there), so the
    // manifest is always one whole version. A manifest no longer needed becomes the spare, emptied.
    constexpr const char* what = "Unable to write the list of pending uploads";
    const auto manifest = options_.directory / manifestName;
    const auto spare = spareFile(manifestName);
    if (listed.empty()) {
        if (::rename(manifest.c_str(), spare.c_str()) == 0) {
            if (!emptyFile(spare)) ::unlink(spare.c_str());
        } else if (errno != ENOENT && ::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
            fail(errno, what);
        }
        return;
    }
    std::string json;
    try {
        json = DriveStorage::encodeManifest(listed);
    } catch (const std::exception&) {
        throw POSIXError(EILSEQ, "A staged file's name is not valid UTF-8");
    }
    {
        OpenFile file(spare, O_WRONLY | O_CREAT, what);
        // The creation mode passed the umask; it names the user's files: owner-only, exactly.
        if (::fchmod(file.fd(), 0600) != 0) fail(errno, what);
        writeAll(file.fd(), reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<std::int64_t>(json.size()), 0);
        if (::ftruncate(file.fd(), static_cast<off_t>(json.size())) != 0) fail(errno, what);
        if (sync && ::fsync(file.fd()) != 0) fail(errno, what);
    }
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, manifest.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) {
        struct stat st {};
        if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, manifest.c_str(), RENAME_EXCHANGE) == 0)
            return;
    }
    // Something other than a file in the manifest's place, or a file system without these renames:
    // a plain rename, which fails where the manifest can't be replaced.
    if (::rename(spare.c_str(), manifest.c_str()) != 0) fail(errno, what);
}

std::filesystem::path StagingArea::spareFile(std::string_view what) const {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + a string.
    std::string name(".");
    name.append(what).append(".").append(spareTag_).append(".spare");
    return options_.directory / name;
}

void StagingArea::retireCopy(const std::filesystem::path& url, bool reusable) noexcept {
    std::filesystem::path spare;
    if (reusable) {
        std::lock_guard lock(mutex_);
        if (spareCopies_.size() < spareCopiesKept) spare = spareFile(std::to_string(nextSpare_++));
    }
    // Renamed before it is emptied: a manifest that still names the copy finds nothing there (an
    // empty file under its name would be uploaded over the remote file after a crash).
    if (spare.empty() || ::rename(url.c_str(), spare.c_str()) != 0) {
        ::unlink(url.c_str());
        return;
    }
    if (!emptyFile(spare)) {
        ::unlink(spare.c_str());
        return;
    }
    std::lock_guard lock(mutex_);
    spareCopies_.push_back(std::move(spare));
}

int StagingArea::reuseSpareCopy(const std::filesystem::path& url) noexcept {
    for (;;) {
        std::filesystem::path spare;
        {
            std::lock_guard lock(mutex_);
            if (spareCopies_.empty()) return -1;
            spare = std::move(spareCopies_.back());
            spareCopies_.pop_back();
        }
        if (::rename(spare.c_str(), url.c_str()) != 0) {
            ::unlink(spare.c_str());
            continue;
        }
        const int fd = ::open(url.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        ::unlink(url.c_str());
    }
}

void StagingArea::saveManifestKeepingFailure(bool durable) noexcept {
    try {
        saveManifest(durable);
    } catch (...) {
        // Kept in manifestFailure_ by the write, for flushAll.
    }
}

}  // namespace CloudCore
