// The state a FUSE host shares between its op groups, and the ops each group's file defines.
// Private to the FUSEHost*.cpp files.
#pragma once

#include "platform/fs/FUSEHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Log.h"
#include "platform/fs/FSVolumeOperations.h"
#include "platform/fs/FUSENodeTable.h"
#include "platform/fs/FUSEReply.h"

namespace TolvenmarkFS {

namespace FUSEHostDetail {

using NodeID = FUSENodeTable::NodeID;

// The log is built on first use, and C++ makes that safe against two threads arriving at once. As
// the function is inline, all files that include this header share one log.
inline const CloudCore::Log& hostLog() {
    static const CloudCore::Log log("tech.vellacorde.tolvenmark.fs", "fuse");
    return log;
}

// In bytes, as Linux counts a name: 128 characters of two bytes each make 256 and are too long.
inline constexpr std::size_t kMaxNameLength = 255;
// The unit toStat rounds a size up to when the volume gives no allocated size.
inline constexpr std::uint64_t kBlockSize = 4096;
// Reported as st_blksize, the 1 MiB that programs are advised to read and write at a time. It
// plays no part in counting blocks.
inline constexpr std::uint32_t kIOBlockSize = 1 << 20;
inline constexpr unsigned kMaxTransfer = 1 << 20;
inline constexpr int kCookieRetries = 2;

// rfind with position 0 can match only at the start, so it tests the prefix without searching the
// whole name. "user." alone has 5 characters and is refused; "user.a" passes.
inline bool isUserXattr(const std::string& name) { return name.rfind("user.", 0) == 0 && name.size() > 5; }

// Uses the wall clock because file times are calendar times; a monotonic clock counts from an
// arbitrary start.
inline timespec nowTimespec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// The access mode is a small number and not a set of bits: O_RDONLY is 0 and cannot be tested with
// a bit. The mask first removes flags such as O_APPEND, and whatever is neither write-only nor
// read-write counts as reading.
inline FSVolumeOpenModes modesFromFlags(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FSVolumeOpenModeWrite;
    case O_RDWR: return FSVolumeOpenModeRead | FSVolumeOpenModeWrite;
    default: return FSVolumeOpenModeRead;
    }
}

// Names the kernel could not handle as a directory entry.
inline bool isPackableName(const std::string& name) {
    // "." and ".." are names each folder has for itself and its parent, so a volume entry that
    // bears one would clash with them.
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) return false;
    // A slash would split the name into a path. A std::string may hold a NUL byte, but the C
    // string handed to the kernel would end there.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Gives only the type part of a mode; toStat adds the permissions. A type without a case of its
// own shows as a regular file.
inline mode_t typeBits(FSItem::ItemType type) {
    switch (type) {
    case FSItem::ItemType::directory: return S_IFDIR;
    case FSItem::ItemType::symlink: return S_IFLNK;
    case FSItem::ItemType::fifo: return S_IFIFO;
    case FSItem::ItemType::charDevice: return S_IFCHR;
    case FSItem::ItemType::blockDevice: return S_IFBLK;
    case FSItem::ItemType::socket: return S_IFSOCK;
    default: return S_IFREG;
    }
}

// One open file. Its address travels through the kernel in fi->fh, so the object must stay in
// place until the kernel releases the handle. The two flags are atomic because requests on one
// handle can run on different threads.
struct FileHandle {
    // Held by the handle itself, so the item lives as long as the open file even if the node table
    // lets go of it.
    std::shared_ptr<FSItem> item;
    NodeID node = 0;
    FSVolumeOpenModes modes = 0;
    std::atomic<bool> wroteSinceFlush{false};
    // Flushed, with no write since: most likely being closed, so it keeps nothing open.
    std::atomic<bool> flushed{false};
};

// One open folder, found again through fi->fh in the same way as a FileHandle. The verifier starts
// at the initial value for each open, so one reader's listing does not disturb another's.
struct DirHandle {
    std::shared_ptr<FSItem> item;
    std::mutex mutex;
    FSDirectoryVerifier verifier = FSDirectoryVerifierInitial;
};

// The cast cannot be checked: fi must come from a request on an open file. A folder's fi->fh holds
// a DirHandle, and reading it as a FileHandle would be undefined behaviour.
inline FileHandle* fileHandle(const fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }
inline DirHandle* dirHandle(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

// Waits for a reply made on any thread, with a time-out.
template <class T>
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Starts as a default T, so T must have a default constructor. It holds a reply only once wait
    // has returned true.
    T value{};
    // The first value stays. A second reply is ignored, so it cannot change the value while the
    // waiting thread reads it.
    void set(T v) {
        std::lock_guard lock(mutex);
        if (done) return;
        value = std::move(v);
        done = true;
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping and after each wake-up, so a value set before
        // wait was called is not missed and a stray wake-up does not end the wait. The result is
        // false only if the time ran out with no value set.
        return cv.wait_for(lock, timeout, [this] { return done; });
    }
};

}  // namespace FUSEHostDetail

using namespace FUSEHostDetail;

// What the ops of one mount share. libfuse carries a plain pointer to it as user data, and
// callbacks hold it through shared_from_this, so it has to be owned by a shared_ptr before the
// first request arrives.
class FUSEHost::State : public FSKernelCacheInvalidator, public std::enable_shared_from_this<FUSEHost::State> {
public:
    State(std::shared_ptr<FSVolume> volume, FUSEHostOptions options)
        : volume(std::move(volume)), options(std::move(options)), uid(getuid()), gid(getgid()) {
        // A volume supports a group of operations by implementing its interface; the casts leave
        // null where it does not. this-> is needed, as the constructor's parameter of the same
        // name has been moved from and is empty by now.
        ops = dynamic_cast<FSVolumeOperations*>(this->volume.get());
        openClose = dynamic_cast<FSVolumeOpenCloseOperations*>(this->volume.get());
        readWrite = dynamic_cast<FSVolumeReadWriteOperations*>(this->volume.get());
        xattrs = dynamic_cast<FSVolumeXattrOperations*>(this->volume.get());
        cacheHandler = dynamic_cast<FSVolumeDataCacheHandler*>(this->volume.get());
    }

    // Owns the object that the five plain pointers below refer to. They are other views of the
    // same volume and are valid only as long as it is held here.
    std::shared_ptr<FSVolume> volume;
    FSVolumeOperations* ops = nullptr;
    FSVolumeOpenCloseOperations* openClose = nullptr;
    FSVolumeReadWriteOperations* readWrite = nullptr;
    FSVolumeXattrOperations* xattrs = nullptr;
    FSVolumeDataCacheHandler* cacheHandler = nullptr;
    FUSEHostOptions options;
    // Handed to each reply from newReply and to the once wrappers around volume callbacks. It is
    // shared, so it can outlive this state if a reply still holds it.
    std::shared_ptr<FUSEReplyTracker> tracker = std::make_shared<FUSEReplyTracker>();
    FUSENodeTable nodes;
    // The user and group of the mounting process, which toStat shows as owner of items that have
    // none or are owned by 0.
    uid_t uid;
    gid_t gid;

    std::mutex lifecycleMutex;
    fuse_session* session = nullptr;
    std::atomic<bool> mounted{false};
    // A plain bool that the ops read without a lock, so it must have its final value before
    // requests are served. The ops that change names test it before they ask the volume.
    bool readOnly = false;
    bool signalHandlers = false;
    bool shutDown = false;

    std::mutex handlesMutex;
    // Plain pointers that free nothing by themselves, so a handle must be taken out of its set
    // before it is deleted.
    std::unordered_map<NodeID, std::unordered_set<FileHandle*>> handlesByNode;
    // Handles the kernel has not released yet (freed at shutdown when the kernel went away first).
    std::unordered_set<DirHandle*> openDirectories;

    void trackDirectory(DirHandle* handle, bool open);

    // Enough for an op that finishes before it returns, such as forget. An op that leaves a
    // callback behind needs self instead.
    static State* from(fuse_req_t req) { return static_cast<State*>(fuse_req_userdata(req)); }
    // The shared pointer goes into the callbacks and keeps the state alive until the last of them
    // is gone.
    static std::shared_ptr<State> self(fuse_req_t req) { return from(req)->shared_from_this(); }

    // The null test has to come first, since a volume without the interface cannot be asked. The
    // volume's answer is not stored but asked for on each call.
    bool openCloseWanted() const { return openClose != nullptr && !openClose->isOpenCloseInhibited(); }

    // --- attributes ----------------------------------------------------------------------

    struct stat toStat(const FSItemAttributes& a, FSItem::Identifier fallbackID) const;

    fuse_entry_param entryParam(const FSItemAttributes& attributes, FSItem::Identifier identifier) const;

    // Both values are reserved and name no item the kernel could be given. Entries that carry one
    // are answered with EIO before they reach the node table.
    static bool validIdentifier(FSItem::Identifier identifier) {
        return identifier != FSItem::invalidIdentifier && identifier != FSItem::parentOfRootIdentifier;
    }

    void reclaim(const std::shared_ptr<FSItem>& item);

    // A volume reply that answers the request with its error, or with success (running
    // `succeeded` first, when given).
    FSErrorReply answerStatus(const FUSEReplyRef& reply, std::function<void()> succeeded = {});

    // Fetches the item's attributes, then calls next with them; errors answer the request.
    void withAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
                        std::function<void(const FSItemAttributes&)> next);

    // Answers an entry request with the item, counting the lookup when the reply is delivered.
    void sendEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                   const std::shared_ptr<FSItem>& item, const FSItemAttributes& attributes);

    void replyEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                    const std::shared_ptr<FSItem>& item);

    void replyNegativeEntry(const FUSEReplyRef& reply);

    void replyAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
                         const FSItemAttributes& attributes);

    // Looks a name up through the volume: item, or nullptr when there is none.
    void lookupChild(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory, const std::string& name,
                     std::function<void(std::shared_ptr<FSItem>)> next);

    // Calls next(true) when the directory holds at least one entry.
    void directoryHasEntries(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory,
                             std::function<void(bool)> next);

    // --- open and close --------------------------------------------------------------------

    void registerHandle(FileHandle* handle);

    void unregisterHandle(FileHandle* handle);

    // The modes that other handles of the same node keep open. A handle flushed since its last
    // write keeps nothing: its release may still be on the way after its close.
    FSVolumeOpenModes modesKeptBesides(const FileHandle* handle);

    // What a create has to add to an open: the parent and name under which the new node is
    // recorded, and the attributes for the entry part of the reply.
    struct CreatedEntry {
        NodeID parent;
        std::string name;
        FSItemAttributes attributes;
    };

    void cacheModeClose(const std::shared_ptr<FSItem>& item);

    // fi is taken by value because the open may finish after the op has returned, and libfuse's
    // own copy is gone by then.
    void openItem(const FUSEReplyRef& reply, std::shared_ptr<FSItem> item, NodeID node, fuse_file_info fi,
                  std::optional<CreatedEntry> created);

    void createItem(const FUSEReplyRef& reply, NodeID parent, const std::string& name, FSItem::ItemType type,
                    mode_t mode, std::optional<fuse_file_info> fi);

    // --- directories -------------------------------------------------------------------------

    void enumerate(const FUSEReplyRef& reply, DirHandle* handle, std::size_t size, off_t offset, bool plus,
                   int retriesLeft);

    // --- kernel cache ------------------------------------------------------------------------

    std::optional<FSError> setCacheState(const FSItem& item, std::int64_t, std::int64_t,
                                         std::int64_t coherencyAction) override;

    // --- lifecycle ---------------------------------------------------------------------------

    void shutdown();
};

namespace FUSEHostDetail {

using State = FUSEHost::State;

// Called once for each request. The reply is shared by all callbacks of the op, whichever of them
// gives the answer in the end.
inline FUSEReplyRef newReply(fuse_req_t req) { return std::make_shared<FUSEReply>(req, State::from(req)->tracker); }

// When this returns null the request has already been answered with ESTALE, so the caller must
// return without a reply of its own.
inline std::shared_ptr<FSItem> itemOrStale(const std::shared_ptr<State>& s, const FUSEReplyRef& reply, fuse_ino_t ino) {
    auto item = s->nodes.item(ino);
    if (!item) reply->error(ESTALE);
    return item;
}

// The low-level operations, by group (see makeOperations for the table).
void opInit(void*, fuse_conn_info* conn);
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
// The two forget ops are the only ones the kernel expects no answer to, so they have no way to
// report an error.
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*);
void opReadlink(fuse_req_t req, fuse_ino_t ino);
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags);
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi);
// Comes with each close of a descriptor, so a file whose descriptor was duplicated may be flushed
// several times before its one release.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
// Comes once for each successful open, after the last descriptor is closed. The kernel does not
// hand its result to the program, so a write error has to be reported at flush.
void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi);
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
// off is 0 at the start of a listing and otherwise the offset that came with the last entry the
// kernel took, so a listing is continued from there.
void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);
// Here each entry returned also counts as a lookup that the kernel will later forget, except for
// "." and "..".
void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*);
void opStatfs(fuse_req_t req, fuse_ino_t);
void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
// A size of 0 asks only how long the value is, so that the program can make room for it;
// opListxattr uses size in the same way for the list of names.
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name);

}  // namespace FUSEHostDetail

}  // namespace TolvenmarkFS
