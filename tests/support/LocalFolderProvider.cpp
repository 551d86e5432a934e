/*
 * Presents a folder on the local disk as a cloud provider whose calls tests can count, delay or
 * make fail. Item ids are absolute-looking paths under that folder, with "/" for the folder
 * itself, so an id changes when its item is renamed or moved. Each operation first goes through
 * enter, which counts it and runs the hook set for it; the file operations then turn the id into a
 * disk path with localPath, and those that return an item read it back from disk with record.
 * Failed system calls surface as POSIXError carrying errno. The mutex guards the hooks, the counts
 * and the space settings, not the file operations.
 */
#include "tests/support/LocalFolderProvider.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Errors.h"

namespace TolvenmarkTests {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::POSIXError;

namespace {

[[noreturn]] void throwErrno(int code) { throw POSIXError(code); }

// Refuses with EINVAL a name that is not a single path component. A slash would put the new id at
// another level of the tree, and a NUL would cut the path short in the system calls.
void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw POSIXError(EINVAL);
}

// Closes the descriptor on every way out, including a throw; the -1 of a failed open is left
// alone.
struct FD {
    int fd = -1;
    ~FD() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LocalFolderProvider::LocalFolderProvider(std::filesystem::path root) : root_(std::move(root)) {}

// The root already ends in a slash, so it gets none added: "/" and "a" give "/a", "/a" and "b"
// give "/a/b".
std::string LocalFolderProvider::childID(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// Maps an id to its place on disk: with root /tmp/x, "/a/b" becomes /tmp/x/a/b. An id that is
// empty, lacks the leading slash, holds a NUL or has a "." or ".." component throws EINVAL.
std::filesystem::path LocalFolderProvider::localPath(const std::string& id) const {
    if (id.empty() || id[0] != '/' || id.find('\0') != std::string::npos) throw POSIXError(EINVAL);
    if (id == "/") return root_;
    std::filesystem::path rel(id.substr(1));
    for (const auto& part : rel)
        if (part == ".." || part == ".") throw POSIXError(EINVAL);
    return root_ / rel;
}

// Replaces the operation's earlier hook; an empty hook removes it.
void LocalFolderProvider::setHook(Operation op, Hook hook) {
    std::lock_guard lock(mutex_);
    if (hook)
        hooks_[op] = std::move(hook);
    else
        hooks_.erase(op);
}

void LocalFolderProvider::clearHooks() {
    std::lock_guard lock(mutex_);
    hooks_.clear();
}

int LocalFolderProvider::calls(Operation op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

void LocalFolderProvider::resetCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// With useFolder set, space() reports the figures of the disk holding the root and ignores the
// value given here.
void LocalFolderProvider::setSpace(std::optional<CloudCore::CloudSpace> space, bool useFolder) {
    std::lock_guard lock(mutex_);
    space_ = space;
    spaceFromFolder_ = useFolder;
}

// The count goes up before the hook runs, so a call the hook makes fail is still counted. An
// exception from the hook leaves the operation before it touches the disk.
void LocalFolderProvider::enter(Operation op, const std::string& id) {
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        ++calls_[op];
        auto it = hooks_.find(op);
        if (it != hooks_.end()) hook = it->second;
    }
    // Runs on a copy with the mutex released, so a hook may itself call setHook or calls, and a
    // slow one does not hold up other threads.
    if (hook) hook(id);
}

// Builds the item from lstat, so a symbolic link is described as itself and not as its target.
CloudItem LocalFolderProvider::record(const std::string& id) const {
    struct stat st {};
    if (::lstat(localPath(id).c_str(), &st) != 0) throwErrno(errno);
    CloudItem item;
    item.id = id;
    if (id != "/") {
        // "/a/b" splits into parent "/a" and name "b"; for "/a" the slash is at 0 and the parent
        // is "/".
        auto slash = id.rfind('/');
        item.parentID = slash == 0 ? std::string("/") : id.substr(0, slash);
        item.name = id.substr(slash + 1);
    } else {
        item.name = "/";
    }
    item.isDirectory = S_ISDIR(st.st_mode);
    item.size = item.isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    // Whole microseconds; the finer part of the nanoseconds is dropped.
    item.mtime = CloudCore::Date(std::chrono::microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                                           st.st_mtim.tv_nsec / 1000));
    item.mode = st.st_mode;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    return item;
}

std::vector<CloudItem> LocalFolderProvider::list(const std::string& folder) {
    enter(Operation::list, folder);
    std::vector<CloudItem> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(localPath(folder), ec);
    if (ec) throw POSIXError(ec.value());
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        try {
            out.push_back(record(childID(folder, name)));
        } catch (const POSIXError&) {
            // Removed while listing: leave it out.
        }
    }
    return out;
}

CloudItem LocalFolderProvider::stat(const std::string& id) {
    enter(Operation::stat, id);
    return record(id);
}

// Returns fewer bytes than asked when the file ends first: 4 bytes from offset 8 of a 10-byte file
// give 2, and a range starting past the end gives none.
Bytes LocalFolderProvider::read(const std::string& id, CloudCore::ByteRange range) {
    enter(Operation::read, id);
    FD f{::open(localPath(id).c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throwErrno(errno);
    Bytes out(static_cast<size_t>(range.count()));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(f.fd, out.data() + done, out.size() - done, range.lowerBound + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// Overwrites in place: the file must already exist, and bytes outside the written range stay as
// they are. pwrite may store only part, so the loop goes on from what is done.
void LocalFolderProvider::write(const std::string& id, const Bytes& data, std::int64_t offset) {
    enter(Operation::write, id);
    if (offset < 0) throw POSIXError(EINVAL);
    FD f{::open(localPath(id).c_str(), O_WRONLY | O_CLOEXEC)};
    if (f.fd < 0) throwErrno(errno);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno);
        }
        done += static_cast<size_t>(n);
    }
}

CloudItem LocalFolderProvider::mkdir(const std::string& parent, const std::string& name) {
    enter(Operation::mkdir, parent);
    checkName(name);
    auto id = childID(parent, name);
    if (::mkdir(localPath(id).c_str(), 0755) != 0) throwErrno(errno);
    return record(id);
}

CloudItem LocalFolderProvider::rename(const std::string& id, const std::string& to) {
    enter(Operation::rename, id);
    checkName(to);
    if (id == "/") throw POSIXError(EINVAL);
    auto slash = id.rfind('/');
    std::string parent = slash == 0 ? "/" : id.substr(0, slash);
    auto newID = childID(parent, to);
    if (::rename(localPath(id).c_str(), localPath(newID).c_str()) != 0) throwErrno(errno);
    return record(newID);
}

void LocalFolderProvider::remove(const std::string& id) {
    enter(Operation::remove, id);
    if (id == "/") throw POSIXError(EBUSY);
    auto path = localPath(id);
    // lstat makes a link to a directory go to unlink, not rmdir. rmdir refuses a directory that
    // still has entries.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throwErrno(errno);
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) throwErrno(errno);
}

CloudItem LocalFolderProvider::createFile(const std::string& parent, const std::string& name,
                                          std::optional<std::uint32_t> mode) {
    enter(Operation::createFile, parent);
    checkName(name);
    auto id = childID(parent, name);
    // O_EXCL makes an existing name fail with EEXIST instead of opening that file.
    FD f{::open(localPath(id).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode ? (*mode & 07777) : 0644)};
    if (f.fd < 0) throwErrno(errno);
    // open applies the process umask to the mode, so it is set again here: 0666 under umask 022
    // would otherwise end as 0644.
    if (mode) ::fchmod(f.fd, *mode & 07777);
    return record(id);
}

CloudItem LocalFolderProvider::makeDirectory(const std::string& parent, const std::string& name,
                                             std::optional<std::uint32_t> mode) {
    enter(Operation::makeDirectory, parent);
    checkName(name);
    auto id = childID(parent, name);
    auto path = localPath(id);
    if (::mkdir(path.c_str(), mode ? (*mode & 07777) : 0755) != 0) throwErrno(errno);
    if (mode) ::chmod(path.c_str(), *mode & 07777);
    return record(id);
}

CloudItem LocalFolderProvider::move(const std::string& id, const std::string& toParent, const std::string& newName,
                                    bool replacing) {
    enter(Operation::move, id);
    checkName(newName);
    if (id == "/") throw POSIXError(EINVAL);
    auto newID = childID(toParent, newName);
    // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one step,
    // failing with EEXIST; a separate check would leave a gap between the two.
    unsigned flags = replacing ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, localPath(id).c_str(), AT_FDCWD, localPath(newID).c_str(), flags) != 0)
        throwErrno(errno);
    return record(newID);
}

// Only the given attributes change. The time comes last because truncating updates the
// modification time itself. A failure part way leaves the earlier changes in place.
CloudItem LocalFolderProvider::setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                             std::optional<std::uint32_t> mode,
                                             std::optional<CloudCore::Date> modified) {
    enter(Operation::setAttributes, id);
    auto path = localPath(id);
    if (size) {
        if (*size < 0) throw POSIXError(EINVAL);
        if (::truncate(path.c_str(), *size) != 0) throwErrno(errno);
    }
    if (mode && ::chmod(path.c_str(), *mode & 07777) != 0) throwErrno(errno);
    if (modified) {
        auto us = modified->time_since_epoch().count();
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        auto secs = us / 1000000;
        auto rem = us % 1000000;
        // Division rounds toward zero, but tv_nsec must not be negative. For -1 microsecond, secs
        // 0 and rem -1 become secs -1 and rem 999999.
        if (rem < 0) {
            rem += 1000000;
            --secs;
        }
        times[1].tv_sec = secs;
        times[1].tv_nsec = rem * 1000;
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(errno);
    }
    return record(id);
}

std::optional<CloudCore::CloudSpace> LocalFolderProvider::space() {
    enter(Operation::space, "/");
    std::lock_guard lock(mutex_);
    if (!spaceFromFolder_) return space_;
    struct statvfs vfs {};
    if (::statvfs(root_.c_str(), &vfs) != 0) throwErrno(errno);
    CloudCore::CloudSpace s;
    s.totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    s.freeBytes = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    s.availableBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return s;
}

// An exception leaving a noexcept function would end the process, so one thrown by the hook is
// dropped here.
void LocalFolderProvider::disconnect() noexcept {
    try {
        enter(Operation::disconnect, "/");
    } catch (...) {
    }
}

// write hands its bytes straight to the file, so there is nothing held back to send; flushing only
// counts and runs the hook.
void LocalFolderProvider::flush(const std::string& id) { enter(Operation::flush, id); }
void LocalFolderProvider::flushAll() { enter(Operation::flushAll, "/"); }

}  // namespace TolvenmarkTests
