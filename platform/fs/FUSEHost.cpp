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

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace TolvenmarkFS {

namespace {

using NodeID = FUSENodeTable::NodeID;

const CloudCore::Log& hostLog() {
    static const CloudCore::Log log("tech.vellacorde.tolvenmark.fs", "fuse");
    return log;
}

constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint32_t kIOBlockSize = 1 << 20;
constexpr unsigned kMaxTransfer = 1 << 20;
constexpr int kCookieRetries = 2;

bool isUserXattr(const std::string& name) { return name.rfind("user.", 0) == 0 && name.size() > 5; }

timespec nowTimespec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

FSVolumeOpenModes modesFromFlags(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FSVolumeOpenModeWrite;
    case O_RDWR: return FSVolumeOpenModeRead | FSVolumeOpenModeWrite;
    default: return FSVolumeOpenModeRead;
    }
}

// Names the kernel could not handle as a directory entry.
bool isPackableName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

mode_t typeBits(FSItem::ItemType type) {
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

struct FileHandle {
    std::shared_ptr<FSItem> item;
    NodeID node = 0;
    FSVolumeOpenModes modes = 0;
    std::atomic<bool> wroteSinceFlush{false};
    // Flushed, with no write since: most likely being closed, so it keeps nothing open.
    std::atomic<bool> flushed{false};
};

struct DirHandle {
    std::shared_ptr<FSItem> item;
    std::mutex mutex;
    FSDirectoryVerifier verifier = FSDirectoryVerifierInitial;
};

FileHandle* fileHandle(const fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }
DirHandle* dirHandle(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

// Waits for a reply made on any thread, with a time-out.
template <class T>
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value{};
    void set(T v) {
        std::lock_guard lock(mutex);
        if (done) return;
        value = std::move(v);
        done = true;
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [this] { return done; });
    }
};

}  // namespace

class FUSEHost::State : public FSKernelCacheInvalidator, public std::enable_shared_from_this<FUSEHost::State> {
public:
    State(std::shared_ptr<FSVolume> volume, FUSEHostOptions options)
        : volume(std::move(volume)), options(std::move(options)), uid(getuid()), gid(getgid()) {
        ops = dynamic_cast<FSVolumeOperations*>(this->volume.get());
        openClose = dynamic_cast<FSVolumeOpenCloseOperations*>(this->volume.get());
        readWrite = dynamic_cast<FSVolumeReadWriteOperations*>(this->volume.get());
        xattrs = dynamic_cast<FSVolumeXattrOperations*>(this->volume.get());
        cacheHandler = dynamic_cast<FSVolumeDataCacheHandler*>(this->volume.get());
    }

    std::shared_ptr<FSVolume> volume;
    FSVolumeOperations* ops = nullptr;
    FSVolumeOpenCloseOperations* openClose = nullptr;
    FSVolumeReadWriteOperations* readWrite = nullptr;
    FSVolumeXattrOperations* xattrs = nullptr;
    FSVolumeDataCacheHandler* cacheHandler = nullptr;
    FUSEHostOptions options;
    std::shared_ptr<FUSEReplyTracker> tracker = std::make_shared<FUSEReplyTracker>();
    FUSENodeTable nodes;
    uid_t uid;
    gid_t gid;

    std::mutex lifecycleMutex;
    fuse_session* session = nullptr;
    std::atomic<bool> mounted{false};
    bool readOnly = false;
    bool signalHandlers = false;
    bool shutDown = false;

    std::mutex handlesMutex;
    std::unordered_map<NodeID, std::unordered_set<FileHandle*>> handlesByNode;
    // Handles the kernel has not released yet (freed at shutdown when the kernel went away first).
    std::unordered_set<DirHandle*> openDirectories;

    void trackDirectory(DirHandle* handle, bool open) {
        std::lock_guard lock(handlesMutex);
        if (open) {
            openDirectories.insert(handle);
        } else {
            openDirectories.erase(handle);
        }
    }

    static State* from(fuse_req_t req) { return static_cast<State*>(fuse_req_userdata(req)); }
    static std::shared_ptr<State> self(fuse_req_t req) { return from(req)->shared_from_this(); }

    bool openCloseWanted() const { return openClose != nullptr && !openClose->isOpenCloseInhibited(); }

    // --- attributes ----------------------------------------------------------------------

    struct stat toStat(const FSItemAttributes& a, FSItem::Identifier fallbackID) const {
        struct stat st {};
        st.st_ino = a.isValid(FSItem::Attribute::fileID) ? a.fileID() : fallbackID;
        FSItem::ItemType type = a.isValid(FSItem::Attribute::type) ? a.type() : FSItem::ItemType::file;
        mode_t mode;
        if (a.isValid(FSItem::Attribute::mode)) {
            mode = a.mode();
        } else {
            mode = type == FSItem::ItemType::directory ? 0755 : 0644;
        }
        // The item's type decides the file type the kernel sees; the mode gives only permissions, so
        // type bits in a mode word (a server link's own S_IFLNK) never contradict the type.
        if (a.isValid(FSItem::Attribute::type) || (mode & S_IFMT) == 0) mode = typeBits(type) | (mode & 07777);
        st.st_mode = mode;
        st.st_nlink = a.isValid(FSItem::Attribute::linkCount) && a.linkCount() > 0
                          ? a.linkCount()
                          : (S_ISDIR(mode) ? 2 : 1);
        // Owners the volume leaves at 0 (or unset) are the mounting user's.
        st.st_uid = a.isValid(FSItem::Attribute::uid) && a.uid() != 0 ? a.uid() : uid;
        st.st_gid = a.isValid(FSItem::Attribute::gid) && a.gid() != 0 ? a.gid() : gid;
        std::uint64_t size = a.isValid(FSItem::Attribute::size) ? a.size() : 0;
        if (size > static_cast<std::uint64_t>(INT64_MAX)) size = INT64_MAX;
        st.st_size = static_cast<off_t>(size);
        std::uint64_t alloc = a.isValid(FSItem::Attribute::allocSize)
                                  ? a.allocSize()
                                  : (size + kBlockSize - 1) / kBlockSize * kBlockSize;
        st.st_blocks = static_cast<blkcnt_t>(alloc / 512);
        st.st_blksize = kIOBlockSize;
        timespec modify = a.isValid(FSItem::Attribute::modifyTime) ? a.modifyTime() : timespec{};
        st.st_mtim = modify;
        st.st_atim = a.isValid(FSItem::Attribute::accessTime) ? a.accessTime() : modify;
        st.st_ctim = a.isValid(FSItem::Attribute::changeTime) ? a.changeTime() : modify;
        return st;
    }

    fuse_entry_param entryParam(const FSItemAttributes& attributes, FSItem::Identifier identifier) const {
        fuse_entry_param e{};
        e.ino = FUSENodeTable::nodeID(identifier);
        e.generation = 1;
        e.attr = toStat(attributes, identifier);
        e.attr_timeout = options.attributeTimeout;
        e.entry_timeout = options.entryTimeout;
        return e;
    }

    static bool validIdentifier(FSItem::Identifier identifier) {
        return identifier != FSItem::invalidIdentifier && identifier != FSItem::parentOfRootIdentifier;
    }

    void reclaim(const std::shared_ptr<FSItem>& item) {
        if (!item || !ops) return;
        ops->reclaimItem(item, [](std::optional<FSError>) {});
    }

    // Fetches the item's attributes, then calls next with them; errors answer the request.
    void withAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
                        std::function<void(const FSItemAttributes&)> next) {
        ops->getAttributes(FSItemGetAttributesRequest(), item,
                           once<FSAttributesReply>(tracker, [reply, next = std::move(next)](
                                                                std::optional<FSItemAttributes> attributes,
                                                                std::optional<FSError> error) {
                               if (error) {
                                   reply->error(*error);
                               } else if (!attributes) {
                                   reply->error(EIO);
                               } else {
                                   next(*attributes);
                               }
                           }));
    }

    // Answers an entry request with the item, counting the lookup when the reply is delivered.
    void sendEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                   const std::shared_ptr<FSItem>& item, const FSItemAttributes& attributes) {
        FSItem::Identifier identifier = item->itemIdentifier();
        if (!validIdentifier(identifier)) {
            hostLog().error("entry with invalid identifier name=" + name);
            reply->error(EIO);
            return;
        }
        fuse_entry_param e = entryParam(attributes, identifier);
        nodes.addLookup(item, parent, name);
        auto rc = reply->send([&](fuse_req_t req) { return fuse_reply_entry(req, &e); });
        if (!rc || *rc != 0) reclaim(nodes.removeLookup(e.ino));
    }

    void replyEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                    const std::shared_ptr<FSItem>& item) {
        auto me = shared_from_this();
        withAttributes(reply, item, [me, reply, parent, name, item](const FSItemAttributes& attributes) {
            me->sendEntry(reply, parent, name, item, attributes);
        });
    }

    void replyNegativeEntry(const FUSEReplyRef& reply) {
        fuse_entry_param e{};
        e.ino = 0;
        e.entry_timeout = options.entryTimeout;
        reply->send([&](fuse_req_t req) { return fuse_reply_entry(req, &e); });
    }

    void replyAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
                         const FSItemAttributes& attributes) {
        struct stat st = toStat(attributes, item->itemIdentifier());
        double timeout = options.attributeTimeout;
        reply->send([&](fuse_req_t req) { return fuse_reply_attr(req, &st, timeout); });
    }

    // Looks a name up through the volume: item, or nullptr when there is none.
    void lookupChild(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory, const std::string& name,
                     std::function<void(std::shared_ptr<FSItem>)> next) {
        ops->lookupItemNamed(FSFileName::fromBytes(name), directory,
                             once<FSItemNameReply>(tracker, [reply, next = std::move(next)](
                                                                std::shared_ptr<FSItem> item, std::optional<FSFileName>,
                                                                std::optional<FSError> error) {
                                 if (error) {
                                     if (error->isPOSIX() && error->code == ENOENT) {
                                         next(nullptr);
                                     } else {
                                         reply->error(*error);
                                     }
                                     return;
                                 }
                                 if (!item) {
                                     reply->error(EIO);
                                     return;
                                 }
                                 next(std::move(item));
                             }));
    }

    // Calls next(true) when the directory holds at least one entry.
    void directoryHasEntries(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory,
                             std::function<void(bool)> next);

    // --- open and close --------------------------------------------------------------------

    void registerHandle(FileHandle* handle) {
        std::lock_guard lock(handlesMutex);
        handlesByNode[handle->node].insert(handle);
    }

    void unregisterHandle(FileHandle* handle) {
        std::lock_guard lock(handlesMutex);
        auto it = handlesByNode.find(handle->node);
        if (it == handlesByNode.end()) return;
        it->second.erase(handle);
        if (it->second.empty()) handlesByNode.erase(it);
    }

    // The modes that other handles of the same node keep open. A handle flushed since its last
    // write keeps nothing: its release may still be on the way after its close.
    FSVolumeOpenModes modesKeptBesides(const FileHandle* handle) {
        std::lock_guard lock(handlesMutex);
        auto it = handlesByNode.find(handle->node);
        if (it == handlesByNode.end()) return 0;
        FSVolumeOpenModes kept = 0;
        for (const FileHandle* other : it->second) {
            if (other == handle || other->flushed) continue;
            kept |= other->modes;
        }
        return kept;
    }

    struct CreatedEntry {
        NodeID parent;
        std::string name;
        FSItemAttributes attributes;
    };

    void cacheModeClose(const std::shared_ptr<FSItem>& item) {
        if (cacheHandler) cacheHandler->closeItem(item, FSContext{}, [] {});
    }

    void openItem(const FUSEReplyRef& reply, std::shared_ptr<FSItem> item, NodeID node, fuse_file_info fi,
                  std::optional<CreatedEntry> created) {
        FSVolumeOpenModes modes = modesFromFlags(fi.flags);
        auto me = shared_from_this();
        auto finish = [me, reply, item, node, fi, created, modes](bool keepCache) mutable {
            auto* handle = new FileHandle;
            handle->item = item;
            handle->node = node;
            handle->modes = modes;
            me->registerHandle(handle);
            fi.fh = reinterpret_cast<std::uint64_t>(handle);
            fi.keep_cache = keepCache ? 1 : 0;
            fi.direct_io = 0;
            std::optional<int> rc;
            if (created) {
                fuse_entry_param e = me->entryParam(created->attributes, item->itemIdentifier());
                me->nodes.addLookup(item, created->parent, created->name);
                rc = reply->send([&](fuse_req_t req) { return fuse_reply_create(req, &e, &fi); });
                if (!rc || *rc != 0) me->reclaim(me->nodes.removeLookup(e.ino));
            } else {
                rc = reply->send([&](fuse_req_t req) { return fuse_reply_open(req, &fi); });
            }
            if (!rc || *rc != 0) {
                // The kernel will send no release for this handle.
                me->unregisterHandle(handle);
                me->cacheModeClose(item);
                delete handle;
            }
        };
        auto afterCacheMode = [me, reply, item, modes, finish](bool keepCache) mutable {
            if (!me->openCloseWanted()) {
                finish(keepCache);
                return;
            }
            me->openClose->openItem(
                item, modes, once<FSErrorReply>(me->tracker, [me, reply, item, keepCache, finish](
                                                                 std::optional<FSError> error) mutable {
                    if (error) {
                        me->cacheModeClose(item);
                        reply->error(*error);
                        return;
                    }
                    finish(keepCache);
                }));
        };
        if (!cacheHandler) {
            afterCacheMode(false);
            return;
        }
        // The kernel keeps file pages in its cache: the cached mode (1).
        cacheHandler->openItem(item, modes, 1, FSContext{},
                               once<FSOpenItemReply>(tracker, [reply, afterCacheMode](
                                                                  std::optional<FSOpenItemResult> result,
                                                                  std::optional<FSError> error) mutable {
                                   if (error) {
                                       reply->error(*error);
                                       return;
                                   }
                                   afterCacheMode(result && result->grantedCoherency);
                               }));
    }

    void createItem(const FUSEReplyRef& reply, NodeID parent, const std::string& name, FSItem::ItemType type,
                    mode_t mode, std::optional<fuse_file_info> fi) {
        if (readOnly) {
            reply->error(EROFS);
            return;
        }
        if (name.size() > kMaxNameLength) {
            reply->error(ENAMETOOLONG);
            return;
        }
        auto directory = nodes.item(parent);
        if (!directory) {
            reply->error(ESTALE);
            return;
        }
        auto request = std::make_shared<FSItemSetAttributesRequest>();
        request->setMode(mode);
        auto me = shared_from_this();
        ops->createItemNamed(
            FSFileName::fromBytes(name), type, directory, request,
            once<FSItemNameReply>(tracker, [me, reply, parent, name, fi](std::shared_ptr<FSItem> item,
                                                                        std::optional<FSFileName>,
                                                                        std::optional<FSError> error) {
                if (error) {
                    reply->error(*error);
                    return;
                }
                if (!item || !validIdentifier(item->itemIdentifier())) {
                    reply->error(EIO);
                    return;
                }
                if (!fi) {
                    me->replyEntry(reply, parent, name, item);
                    return;
                }
                me->withAttributes(reply, item, [me, reply, parent, name, item, fi](const FSItemAttributes& attributes) {
                    me->openItem(reply, item, FUSENodeTable::nodeID(item->itemIdentifier()), *fi,
                                 CreatedEntry{parent, name, attributes});
                });
            }));
    }

    // --- directories -------------------------------------------------------------------------

    void enumerate(const FUSEReplyRef& reply, DirHandle* handle, std::size_t size, off_t offset, bool plus,
                   int retriesLeft);

    // --- kernel cache ------------------------------------------------------------------------

    std::optional<FSError> setCacheState(const FSItem& item, std::int64_t, std::int64_t,
                                         std::int64_t coherencyAction) override {
        NodeID node = FUSENodeTable::nodeID(item.itemIdentifier());
        return tracker->withSession([&](bool alive) -> std::optional<FSError> {
            if (!alive || session == nullptr || !mounted) return std::nullopt;
            if (node != FUSENodeTable::rootNodeID && !nodes.item(node)) return std::nullopt;  // nothing cached
            if (coherencyAction == FSKernelCacheAction::removed) {
                if (auto entry = nodes.entry(node)) {
                    int rc = fuse_lowlevel_notify_inval_entry(session, entry->first, entry->second.c_str(),
                                                              entry->second.size());
                    if (rc != 0 && rc != -ENOENT) return FSError::posix(-rc);
                }
            }
            int rc = fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
            if (rc != 0 && rc != -ENOENT) return FSError::posix(-rc);
            return std::nullopt;
        });
    }

    // --- lifecycle ---------------------------------------------------------------------------

    void shutdown();
};

// A packer writing into a FUSE directory buffer.
class FUSEDirectoryPacker : public FSDirectoryEntryPacker {
public:
    FUSEDirectoryPacker(std::shared_ptr<FUSEHost::State> state, fuse_req_t request, std::size_t capacity, bool plus,
                        NodeID directory)
        : state_(std::move(state)), request_(request), buffer_(new char[capacity]), capacity_(capacity), plus_(plus), directory_(directory) {}

    bool packEntry(const FSFileName& name, FSItem::ItemType itemType, FSItem::Identifier itemID,
                   FSDirectoryCookie nextCookie, const FSItemAttributes* attributes,
                   std::shared_ptr<FSItem> item) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        const std::string& text = name.data();
        if (!isPackableName(text) || !FUSEHost::State::validIdentifier(itemID)) {
            hostLog().error("skipped a directory entry the kernel cannot take");
            return true;
        }
        off_t off = static_cast<off_t>(std::min<FSDirectoryCookie>(nextCookie, INT64_MAX));
        if (plus_) {
            fuse_entry_param e{};
            if (attributes) {
                e.attr = state_->toStat(*attributes, itemID);
            } else {
                e.attr.st_ino = itemID;
                e.attr.st_mode = typeBits(itemType);
            }
            if (attributes && item && item->itemIdentifier() == itemID) {
                e = state_->entryParam(*attributes, itemID);
            }
            std::size_t need = fuse_add_direntry_plus(request_, nullptr, 0, text.c_str(), nullptr, 0);
            if (used_ + need > capacity_) return false;
            fuse_add_direntry_plus(request_, buffer_.get() + used_, capacity_ - used_, text.c_str(), &e, off);
            used_ += need;
            if (e.ino != 0) pending_.push_back({item, text});
        } else {
            struct stat st {};
            st.st_ino = itemID;
            st.st_mode = typeBits(itemType);
            std::size_t need = fuse_add_direntry(request_, nullptr, 0, text.c_str(), nullptr, 0);
            if (used_ + need > capacity_) return false;
            fuse_add_direntry(request_, buffer_.get() + used_, capacity_ - used_, text.c_str(), &st, off);
            used_ += need;
        }
        return true;
    }

    // Takes no more entries.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    // Sends the page, counting a lookup for every node entry that reached the kernel.
    void send(const FUSEReplyRef& reply) {
        close();
        for (auto& p : pending_) state_->nodes.addLookup(p.item, directory_, p.name);
        auto rc = reply->send([&](fuse_req_t req) { return fuse_reply_buf(req, buffer_.get(), used_); });
        if (!rc || *rc != 0) {
            for (auto& p : pending_) state_->reclaim(state_->nodes.removeLookup(FUSENodeTable::nodeID(p.item->itemIdentifier())));
        }
    }

private:
    struct Pending {
        std::shared_ptr<FSItem> item;
        std::string name;
    };
    std::shared_ptr<FUSEHost::State> state_;
    fuse_req_t request_;
    std::mutex mutex_;
    // Entries are written whole (padding included) before they are sent: the page needs no clearing.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    bool plus_;
    bool closed_ = false;
    NodeID directory_;
    std::vector<Pending> pending_;
};

// Takes nothing: notes whether any entry was offered.
class FirstEntryProbe : public FSDirectoryEntryPacker {
public:
    bool packEntry(const FSFileName&, FSItem::ItemType, FSItem::Identifier, FSDirectoryCookie, const FSItemAttributes*,
                   std::shared_ptr<FSItem>) override {
        found = true;
        return false;
    }
    std::atomic<bool> found{false};
};

void FUSEHost::State::directoryHasEntries(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory,
                                          std::function<void(bool)> next) {
    auto probe = std::make_shared<FirstEntryProbe>();
    ops->enumerateDirectory(directory, FSDirectoryCookieInitial, FSDirectoryVerifierInitial, nullptr, probe,
                            once<FSEnumerateReply>(tracker, [reply, probe, next = std::move(next)](
                                                                FSDirectoryVerifier, std::optional<FSError> error) {
                                if (error) {
                                    reply->error(*error);
                                    return;
                                }
                                next(probe->found.load());
                            }));
}

void FUSEHost::State::enumerate(const FUSEReplyRef& reply, DirHandle* handle, std::size_t size, off_t offset,
                                bool plus, int retriesLeft) {
    auto me = shared_from_this();
    NodeID directoryNode = FUSENodeTable::nodeID(handle->item->itemIdentifier());
    auto packer = std::make_shared<FUSEDirectoryPacker>(me, reply->request(), std::min<std::size_t>(size, kMaxTransfer),
                                                        plus, directoryNode);
    FSDirectoryVerifier verifier;
    {
        std::lock_guard lock(handle->mutex);
        verifier = handle->verifier;
    }
    FSDirectoryCookie cookie = offset < 0 ? 0 : static_cast<FSDirectoryCookie>(offset);
    std::shared_ptr<const FSItemGetAttributesRequest> attributes;
    if (plus) attributes = std::make_shared<const FSItemGetAttributesRequest>();
    ops->enumerateDirectory(
        handle->item, cookie, verifier, attributes, packer,
        once<FSEnumerateReply>(tracker, [me, reply, handle, size, offset, plus, retriesLeft, packer](
                                            FSDirectoryVerifier current, std::optional<FSError> error) {
            packer->close();
            if (error && error->domain == FSError::Domain::fileSystem &&
                error->code == FSError::invalidDirectoryCookie) {
                // The listing changed between pages: go on from the same position in the new one.
                {
                    std::lock_guard lock(handle->mutex);
                    handle->verifier = current;
                }
                if (retriesLeft > 0) {
                    me->enumerate(reply, handle, size, offset, plus, retriesLeft - 1);
                } else {
                    reply->error(EIO);
                }
                return;
            }
            if (error) {
                reply->error(*error);
                return;
            }
            {
                std::lock_guard lock(handle->mutex);
                handle->verifier = current;
            }
            packer->send(reply);
        }));
}

void FUSEHost::State::shutdown() {
    fuse_session* se;
    {
        std::lock_guard lock(lifecycleMutex);
        if (shutDown || session == nullptr) return;
        shutDown = true;
        se = session;
    }
    volume->setKernelCacheInvalidator(nullptr);
    // Late replies after this point are expected to fail quietly.
    fuse_session_exit(se);
    // While the kernel still listens (the loop ended on a signal), let pending requests be answered.
    tracker->waitUntilIdle(options.shutdownTimeout);
    if (mounted.exchange(false)) fuse_session_unmount(se);
    if (ops) {
        auto unmounted = std::make_shared<Waiter<bool>>();
        ops->unmountWithReplyHandler([unmounted] { unmounted->set(true); });
        if (!unmounted->wait(options.shutdownTimeout)) hostLog().error("volume unmount did not finish in time");
        auto deactivated = std::make_shared<Waiter<bool>>();
        ops->deactivateWithOptions(FSTaskOptions{}, [deactivated](std::optional<FSError>) { deactivated->set(true); });
        if (!deactivated->wait(options.shutdownTimeout)) hostLog().error("volume deactivation did not finish in time");
    }
    bool idle = tracker->waitUntilIdle(options.shutdownTimeout);
    tracker->endSession();
    if (signalHandlers) fuse_remove_signal_handlers(se);
    if (!idle) {
        // Requests still with the volume would answer into a destroyed session: keep it.
        hostLog().error("requests still unanswered at exit; leaving the session");
    } else {
        fuse_session_destroy(se);
        // The kernel is gone: handles it never released are ours to free.
        std::lock_guard lock(handlesMutex);
        for (auto& [node, handles] : handlesByNode) {
            for (auto* handle : handles) delete handle;
        }
        for (auto* handle : openDirectories) delete handle;
        handlesByNode.clear();
        openDirectories.clear();
    }
    std::lock_guard lock(lifecycleMutex);
    session = nullptr;
}

// --- the low-level operations -------------------------------------------------------------------

namespace {

using State = FUSEHost::State;

FUSEReplyRef newReply(fuse_req_t req) { return std::make_shared<FUSEReply>(req, State::from(req)->tracker); }

std::shared_ptr<FSItem> itemOrStale(const std::shared_ptr<State>& s, const FUSEReplyRef& reply, fuse_ino_t ino) {
    auto item = s->nodes.item(ino);
    if (!item) reply->error(ESTALE);
    return item;
}

void opInit(void*, fuse_conn_info* conn) {
    conn->max_write = kMaxTransfer;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->want &= ~FUSE_CAP_POSIX_ACL;
    // open(O_TRUNC) must empty the file: without atomic O_TRUNC the kernel sends the truncation
    // as a size change before the open, which the volume applies like any other.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    conn->time_gran = 1;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto directory = itemOrStale(s, reply, parent);
    if (!directory) return;
    std::string text(name);
    if (text.size() > kMaxNameLength) {
        reply->error(ENAMETOOLONG);
        return;
    }
    s->lookupChild(reply, directory, text, [s, reply, parent, text](std::shared_ptr<FSItem> item) {
        if (!item) {
            s->replyNegativeEntry(reply);
            return;
        }
        s->replyEntry(reply, parent, text, item);
    });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    auto* s = State::from(req);
    s->reclaim(s->nodes.forget(ino, nlookup));
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto* s = State::from(req);
    for (size_t i = 0; i < count; i++) s->reclaim(s->nodes.forget(forgets[i].ino, forgets[i].nlookup));
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    s->withAttributes(reply, item, [s, reply, item](const FSItemAttributes& attributes) {
        s->replyAttributes(reply, item, attributes);
    });
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    auto request = std::make_shared<FSItemSetAttributesRequest>();
    if (toSet & FUSE_SET_ATTR_MODE) request->setMode(attr->st_mode);
    if (toSet & FUSE_SET_ATTR_UID) request->setUid(attr->st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request->setGid(attr->st_gid);
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0) {
            reply->error(EINVAL);
            return;
        }
        request->setSize(static_cast<std::uint64_t>(attr->st_size));
    }
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        request->setAccessTime(nowTimespec());
    } else if (toSet & FUSE_SET_ATTR_ATIME) {
        request->setAccessTime(attr->st_atim);
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        request->setModifyTime(nowTimespec());
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        request->setModifyTime(attr->st_mtim);
    }
    if (toSet & FUSE_SET_ATTR_CTIME) request->setChangeTime(attr->st_ctim);
    if (request->validAttributes() == 0) {
        s->withAttributes(reply, item, [s, reply, item](const FSItemAttributes& attributes) {
            s->replyAttributes(reply, item, attributes);
        });
        return;
    }
    s->ops->setAttributes(request, item,
                          once<FSAttributesReply>(s->tracker, [s, reply, item](std::optional<FSItemAttributes> attributes,
                                                                               std::optional<FSError> error) {
                              if (error) {
                                  reply->error(*error);
                              } else if (!attributes) {
                                  reply->error(EIO);
                              } else {
                                  s->replyAttributes(reply, item, *attributes);
                              }
                          }));
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    s->ops->readSymbolicLink(item, once<FSNameReply>(s->tracker, [reply](std::optional<FSFileName> contents,
                                                                          std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else if (!contents || contents->data().find('\0') != std::string::npos) {
                                     reply->error(EIO);
                                 } else {
                                     std::string text = contents->data();
                                     reply->send([&](fuse_req_t r) { return fuse_reply_readlink(r, text.c_str()); });
                                 }
                             }));
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    auto s = State::self(req);
    auto reply = newReply(req);
    if (!S_ISREG(mode)) {
        reply->error(s->readOnly ? EROFS : EOPNOTSUPP);
        return;
    }
    s->createItem(reply, parent, name, FSItem::ItemType::file, S_IFREG | (mode & 07777), std::nullopt);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    auto s = State::self(req);
    s->createItem(newReply(req), parent, name, FSItem::ItemType::directory, S_IFDIR | (mode & 07777), std::nullopt);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    auto s = State::self(req);
    s->createItem(newReply(req), parent, name, FSItem::ItemType::file, S_IFREG | (mode & 07777), *fi);
}

// unlink and rmdir: the kernel names the entry; the volume is asked for its item.
void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directoryWanted) {
    auto s = State::self(req);
    auto reply = newReply(req);
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto directory = itemOrStale(s, reply, parent);
    if (!directory) return;
    std::string text(name);
    s->lookupChild(reply, directory, text, [s, reply, directory, text, directoryWanted](std::shared_ptr<FSItem> item) {
        if (!item) {
            reply->error(ENOENT);
            return;
        }
        s->withAttributes(reply, item, [s, reply, directory, text, directoryWanted, item](const FSItemAttributes& a) {
            bool isDirectory = S_ISDIR(s->toStat(a, item->itemIdentifier()).st_mode);
            if (isDirectory != directoryWanted) {
                reply->error(directoryWanted ? ENOTDIR : EISDIR);
                return;
            }
            // A folder that is not empty is refused by the volume, on the server's word: what this
            // side knows of its children may be stale.
            s->ops->removeItem(item, FSFileName::fromBytes(text), directory,
                               once<FSErrorReply>(s->tracker, [reply](std::optional<FSError> error) {
                                   if (error) {
                                       reply->error(*error);
                                   } else {
                                       reply->error(0);
                                   }
                               }));
        });
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    auto s = State::self(req);
    auto reply = newReply(req);
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto directory = itemOrStale(s, reply, parent);
    if (!directory) return;
    std::string text(name);
    s->ops->createSymbolicLinkNamed(
        FSFileName::fromBytes(text), directory, std::make_shared<FSItemSetAttributesRequest>(),
        FSFileName::fromBytes(link),
        once<FSItemNameReply>(s->tracker, [s, reply, parent, text](std::shared_ptr<FSItem> item,
                                                                  std::optional<FSFileName>, std::optional<FSError> error) {
            if (error) {
                reply->error(*error);
            } else if (!item) {
                reply->error(EIO);
            } else {
                s->replyEntry(reply, parent, text, item);
            }
        }));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    auto s = State::self(req);
    auto reply = newReply(req);
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    auto directory = itemOrStale(s, reply, newparent);
    if (!directory) return;
    std::string text(newname);
    s->ops->createLinkToItem(item, FSFileName::fromBytes(text), directory,
                             once<FSNameReply>(s->tracker, [s, reply, newparent, text, item](
                                                               std::optional<FSFileName>, std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else {
                                     s->replyEntry(reply, newparent, text, item);
                                 }
                             }));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
    auto s = State::self(req);
    auto reply = newReply(req);
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {
        reply->error(EINVAL);  // exchange and whiteout are not offered
        return;
    }
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    std::string from(name);
    std::string to(newname);
    if (to.size() > kMaxNameLength) {
        reply->error(ENAMETOOLONG);
        return;
    }
    auto sourceDirectory = itemOrStale(s, reply, parent);
    if (!sourceDirectory) return;
    auto destinationDirectory = itemOrStale(s, reply, newparent);
    if (!destinationDirectory) return;
    bool noReplace = flags & RENAME_NOREPLACE;
    s->lookupChild(reply, sourceDirectory, from, [=](std::shared_ptr<FSItem> item) {
        if (!item) {
            reply->error(ENOENT);
            return;
        }
        s->lookupChild(reply, destinationDirectory, to, [=](std::shared_ptr<FSItem> over) {
            auto doRename = [=] {
                s->ops->renameItem(
                    item, sourceDirectory, FSFileName::fromBytes(from), FSFileName::fromBytes(to), destinationDirectory,
                    over, once<FSNameReply>(s->tracker, [=](std::optional<FSFileName>, std::optional<FSError> error) {
                        if (error) {
                            reply->error(*error);
                            return;
                        }
                        s->nodes.moveEntry(FUSENodeTable::nodeID(item->itemIdentifier()), newparent, to);
                        reply->error(0);
                    }));
            };
            if (!over) {
                doRename();
                return;
            }
            if (noReplace) {
                reply->error(EEXIST);
                return;
            }
            if (over->itemIdentifier() == item->itemIdentifier()) {
                reply->error(0);  // the same file under both names: nothing to do
                return;
            }
            s->withAttributes(reply, item, [=](const FSItemAttributes& sourceAttributes) {
                s->withAttributes(reply, over, [=](const FSItemAttributes& overAttributes) {
                    bool sourceIsDirectory = S_ISDIR(s->toStat(sourceAttributes, item->itemIdentifier()).st_mode);
                    bool overIsDirectory = S_ISDIR(s->toStat(overAttributes, over->itemIdentifier()).st_mode);
                    if (sourceIsDirectory && !overIsDirectory) {
                        reply->error(ENOTDIR);
                    } else if (!sourceIsDirectory && overIsDirectory) {
                        reply->error(EISDIR);
                    } else if (overIsDirectory) {
                        s->directoryHasEntries(reply, over, [=](bool hasEntries) {
                            if (hasEntries) {
                                reply->error(ENOTEMPTY);
                            } else {
                                doRename();
                            }
                        });
                    } else {
                        doRename();
                    }
                });
            });
        });
    });
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    if (s->readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) {
        reply->error(EROFS);
        return;
    }
    s->openItem(reply, item, ino, *fi, std::nullopt);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto* handle = fileHandle(fi);
    if (!s->readWrite) {
        reply->error(EOPNOTSUPP);
        return;
    }
    size = std::min<size_t>(size, kMaxTransfer);
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
    s->readWrite->readFromFile(handle->item, off, size, buffer,
                               once<FSByteCountReply>(s->tracker, [reply, buffer](std::size_t count,
                                                                                  std::optional<FSError> error) {
                                   if (error) {
                                       reply->error(*error);
                                       return;
                                   }
                                   count = std::min(count, buffer->length());
                                   reply->send([&](fuse_req_t r) {
                                       return fuse_reply_buf(r, reinterpret_cast<const char*>(buffer->data()), count);
                                   });
                               }));
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto* handle = fileHandle(fi);
    if (!s->readWrite) {
        reply->error(EOPNOTSUPP);
        return;
    }
    handle->wroteSinceFlush = true;
    handle->flushed = false;
    CloudCore::Bytes contents(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + size);
    s->readWrite->writeContents(std::move(contents), handle->item, off,
                                once<FSByteCountReply>(s->tracker, [reply, size](std::size_t count,
                                                                                 std::optional<FSError> error) {
                                    if (error) {
                                        reply->error(*error);
                                        return;
                                    }
                                    count = std::min(count, size);
                                    reply->send([&](fuse_req_t r) { return fuse_reply_write(r, count); });
                                }));
}

// Every close(2): the volume uploads when no other handle keeps write access.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto* handle = fileHandle(fi);
    if (!s->openCloseWanted()) {
        reply->error(0);
        return;
    }
    handle->flushed = true;
    handle->wroteSinceFlush = false;
    FSVolumeOpenModes kept = s->modesKeptBesides(handle);
    s->openClose->closeItem(handle->item, kept, once<FSErrorReply>(s->tracker, [reply](std::optional<FSError> error) {
                                if (error) {
                                    reply->error(*error);
                                } else {
                                    reply->error(0);
                                }
                            }));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto s = State::self(req);
    auto* handle = fileHandle(fi);
    s->unregisterHandle(handle);
    fuse_reply_err(req, 0);
    // A safety net for writes that no flush saw (writes through a shared mapping).
    if (s->openCloseWanted() && handle->wroteSinceFlush) {
        FSVolumeOpenModes kept = s->modesKeptBesides(handle);
        s->openClose->closeItem(handle->item, kept, [](std::optional<FSError>) {});
    }
    s->cacheModeClose(handle->item);
    delete handle;
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto* handle = fileHandle(fi);
    if (!s->openCloseWanted()) {
        reply->error(0);
        return;
    }
    handle->wroteSinceFlush = false;
    handle->flushed = true;
    // No mode kept: the volume sends the file's contents now.
    s->openClose->closeItem(handle->item, 0, once<FSErrorReply>(s->tracker, [reply](std::optional<FSError> error) {
                                if (error) {
                                    reply->error(*error);
                                } else {
                                    reply->error(0);
                                }
                            }));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    auto* handle = new DirHandle;
    handle->item = item;
    fuse_file_info copy = *fi;
    copy.fh = reinterpret_cast<std::uint64_t>(handle);
    s->trackDirectory(handle, true);
    auto rc = reply->send([&](fuse_req_t r) { return fuse_reply_open(r, &copy); });
    if (!rc || *rc != 0) {
        s->trackDirectory(handle, false);
        delete handle;
    }
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    s->enumerate(newReply(req), dirHandle(fi), size, off, false, kCookieRetries);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    s->enumerate(newReply(req), dirHandle(fi), size, off, true, kCookieRetries);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    State::from(req)->trackDirectory(dirHandle(fi), false);
    delete dirHandle(fi);
    fuse_reply_err(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
    auto s = State::self(req);
    auto reply = newReply(req);
    FSStatFSResult statistics = s->ops->volumeStatistics();
    std::uint64_t total = statistics.totalBytes();
    std::uint64_t free = std::min(statistics.freeBytes(), total);
    std::uint64_t available = std::min(statistics.availableBytes(), free);
    struct statvfs st {};
    st.f_bsize = kBlockSize;
    st.f_frsize = kBlockSize;
    st.f_blocks = total / kBlockSize;
    st.f_bfree = free / kBlockSize;
    st.f_bavail = available / kBlockSize;
    st.f_files = statistics.totalFiles();
    st.f_ffree = std::min(statistics.freeFiles(), statistics.totalFiles());
    st.f_favail = st.f_ffree;
    st.f_namemax = kMaxNameLength;
    reply->send([&](fuse_req_t r) { return fuse_reply_statfs(r, &st); });
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
    auto s = State::self(req);
    auto reply = newReply(req);
    std::string text(name);
    if (!isUserXattr(text) || !s->xattrs) {
        reply->error(EOPNOTSUPP);
        return;
    }
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    FSSetXattrPolicy policy = FSSetXattrPolicyAlwaysSet;
    if (flags & XATTR_CREATE) {
        policy = FSSetXattrPolicyMustCreate;
    } else if (flags & XATTR_REPLACE) {
        policy = FSSetXattrPolicyMustReplace;
    }
    CloudCore::Bytes bytes(reinterpret_cast<const std::uint8_t*>(value), reinterpret_cast<const std::uint8_t*>(value) + size);
    s->xattrs->setXattrNamed(FSFileName::fromBytes(text), std::move(bytes), item, policy,
                             once<FSErrorReply>(s->tracker, [reply](std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else {
                                     reply->error(0);
                                 }
                             }));
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto s = State::self(req);
    auto reply = newReply(req);
    std::string text(name);
    if (!isUserXattr(text) || !s->xattrs) {
        // This file system keeps no security labels, ACLs or trusted attributes: "not supported"
        // rather than "no such attribute" lets a tool ask once per file system instead of once
        // per file (ls -l asks for the label and the ACL of every entry and remembers the answer).
        reply->error(EOPNOTSUPP);
        return;
    }
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    s->xattrs->getXattrNamed(FSFileName::fromBytes(text), item,
                             once<FSDataReply>(s->tracker, [reply, size](std::optional<CloudCore::Bytes> value,
                                                                         std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else if (!value) {
                                     reply->error(ENODATA);
                                 } else if (size == 0) {
                                     reply->send([&](fuse_req_t r) { return fuse_reply_xattr(r, value->size()); });
                                 } else if (value->size() > size) {
                                     reply->error(ERANGE);
                                 } else {
                                     reply->send([&](fuse_req_t r) {
                                         return fuse_reply_buf(r, reinterpret_cast<const char*>(value->data()), value->size());
                                     });
                                 }
                             }));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    auto answer = [reply, size](const std::string& list) {
        if (size == 0) {
            reply->send([&](fuse_req_t r) { return fuse_reply_xattr(r, list.size()); });
        } else if (list.size() > size) {
            reply->error(ERANGE);
        } else {
            reply->send([&](fuse_req_t r) { return fuse_reply_buf(r, list.data(), list.size()); });
        }
    };
    if (!s->xattrs) {
        answer(std::string());
        return;
    }
    s->xattrs->listXattrsOfItem(item, once<FSXattrNamesReply>(s->tracker, [reply, answer](
                                                                              std::optional<std::vector<FSFileName>> names,
                                                                              std::optional<FSError> error) {
                                    if (error) {
                                        reply->error(*error);
                                        return;
                                    }
                                    std::string list;
                                    if (names) {
                                        for (const auto& n : *names) {
                                            const std::string& text = n.data();
                                            if (!isUserXattr(text) || text.find('\0') != std::string::npos) continue;
                                            list += text;
                                            list.push_back('\0');
                                        }
                                    }
                                    answer(list);
                                }));
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    auto s = State::self(req);
    auto reply = newReply(req);
    std::string text(name);
    if (!isUserXattr(text) || !s->xattrs) {
        reply->error(ENODATA);
        return;
    }
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    s->xattrs->setXattrNamed(FSFileName::fromBytes(text), std::nullopt, item, FSSetXattrPolicyDelete,
                             once<FSErrorReply>(s->tracker, [reply](std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else {
                                     reply->error(0);
                                 }
                             }));
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.create = opCreate;
    return ops;
}

}  // namespace

// --- FUSEHost ------------------------------------------------------------------------------------

FUSEHost::FUSEHost(std::shared_ptr<FSVolume> volume, FUSEHostOptions options)
    : state_(std::make_shared<State>(std::move(volume), std::move(options))) {}

FUSEHost::~FUSEHost() {
    state_->shutdown();
    state_->volume->setKernelCacheInvalidator(nullptr);
}

std::optional<FSError> FUSEHost::mount() {
    auto s = state_;
    if (!s->ops) return FSError::posix(EINVAL, "The volume offers no file-system operations.");
    {
        std::lock_guard lock(s->lifecycleMutex);
        if (s->session != nullptr || s->shutDown) return FSError::posix(EBUSY, "The volume is already mounted.");
    }
    struct Activation {
        std::shared_ptr<FSItem> root;
        std::optional<FSError> error;
    };
    auto activation = std::make_shared<Waiter<Activation>>();
    s->ops->activateWithOptions(FSTaskOptions{}, [activation](std::shared_ptr<FSItem> root, std::optional<FSError> error) {
        activation->set(Activation{std::move(root), std::move(error)});
    });
    auto stopVolume = [s] {
        auto unmounted = std::make_shared<Waiter<bool>>();
        s->ops->unmountWithReplyHandler([unmounted] { unmounted->set(true); });
        unmounted->wait(s->options.shutdownTimeout);
        auto deactivated = std::make_shared<Waiter<bool>>();
        s->ops->deactivateWithOptions(FSTaskOptions{}, [deactivated](std::optional<FSError>) { deactivated->set(true); });
        deactivated->wait(s->options.shutdownTimeout);
    };
    if (!activation->wait(s->options.activationTimeout)) {
        stopVolume();
        return FSError::posix(ETIMEDOUT, "The volume did not activate in time.");
    }
    Activation result;
    {
        std::lock_guard lock(activation->mutex);
        result = activation->value;
    }
    if (result.error) return result.error;
    if (!result.root) {
        stopVolume();
        return FSError::posix(EIO, "The volume gave no root item.");
    }
    s->nodes.setRoot(result.root);
    s->readOnly = s->options.readOnly || s->volume->mountsReadOnly();

    std::string fsname = s->options.fsname.empty() ? "tolvenmark:" + s->volume->volumeID().uuid.uuidString()
                                                   : s->options.fsname;
    std::string mountOptions = "fsname=" + fsname + ",subtype=" + s->options.subtype;
    if (s->readOnly) mountOptions += ",ro";
    std::vector<std::string> argvStrings = {"tolvenmarkfs", "-o", mountOptions};
    if (s->options.debug) argvStrings.push_back("-d");
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_lowlevel_ops operations = makeOperations();
    fuse_session* se = fuse_session_new(&args, &operations, sizeof(operations), s.get());
    fuse_opt_free_args(&args);
    if (se == nullptr) {
        stopVolume();
        return FSError::posix(EINVAL, "Unable to start the FUSE session.");
    }
    if (fuse_session_mount(se, s->options.mountpoint.c_str()) != 0) {
        fuse_session_destroy(se);
        stopVolume();
        return FSError::posix(EIO, "Unable to mount the volume at " + s->options.mountpoint + ".");
    }
    {
        std::lock_guard lock(s->lifecycleMutex);
        s->session = se;
    }
    s->mounted = true;
    s->volume->setKernelCacheInvalidator(s);
    auto mounted = std::make_shared<Waiter<bool>>();
    s->ops->mountWithOptions(FSTaskOptions{}, [mounted](std::optional<FSError>) { mounted->set(true); });
    mounted->wait(s->options.activationTimeout);
    return std::nullopt;
}

int FUSEHost::serve() {
    auto s = state_;
    fuse_session* se;
    {
        std::lock_guard lock(s->lifecycleMutex);
        se = s->session;
    }
    if (se == nullptr) return EINVAL;
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, std::max(2u, s->options.maxThreads));
    fuse_loop_cfg_set_idle_threads(config, 8);
    int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    s->shutdown();
    return rc < 0 ? -rc : 0;
}

bool FUSEHost::installSignalHandlers() {
    auto s = state_;
    std::lock_guard lock(s->lifecycleMutex);
    if (s->session == nullptr) return false;
    if (fuse_set_signal_handlers(s->session) != 0) return false;
    s->signalHandlers = true;
    return true;
}

FUSEHost::Statistics FUSEHost::statistics() const {
    Statistics statistics;
    statistics.secondRepliesRefused = state_->tracker->secondReplies();
    statistics.droppedRepliesAnsweredEIO = state_->tracker->droppedReplies();
    statistics.outstandingRequests = state_->tracker->outstanding();
    statistics.nodes = state_->nodes.size();
    return statistics;
}

std::uint64_t FUSEHost::lookupCount(FSItem::Identifier identifier) const {
    return state_->nodes.lookupCount(FUSENodeTable::nodeID(identifier));
}

bool FUSEHost::isMounted() const { return state_->mounted; }

}  // namespace TolvenmarkFS
