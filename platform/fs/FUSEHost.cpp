/*
 * Runs one volume as a mounted FUSE file system, from activation to teardown. Mounting activates
 * the volume, gives its root item to the node table, and only then creates and mounts the libfuse
 * session whose requests reach the handlers in the op table. Serving blocks in the libfuse loop
 * and ends by running the shutdown, which the destructor also calls, so the shutdown lets only its
 * first caller past a flag. Session, shutdown flag and signal handler registration are set under
 * the lifecycle mutex. A host is good for one mount, because the shutdown flag is never reset.
 */
#include "platform/fs/FUSEHost.h"

#include <cerrno>

#include "platform/fs/FUSEHostState.h"

namespace TolvenmarkFS {

// Drops what the kernel has cached about an item. It runs while the volume holds this object as
// its invalidator, which mount() sets and shutdown() clears. An item the node table does not know
// is a success, as is a host that is no longer mounted.
std::optional<FSError> FUSEHost::State::setCacheState(const FSItem& item, std::int64_t, std::int64_t,
                                                      std::int64_t coherencyAction) {
    NodeID node = FUSENodeTable::nodeID(item.itemIdentifier());
    // The notifications stay inside withSession because shutdown() calls endSession() before it
    // destroys the session they use.
    return tracker->withSession([&](bool alive) -> std::optional<FSError> {
        if (!alive || session == nullptr || !mounted) return std::nullopt;
        if (node != FUSENodeTable::rootNodeID && !nodes.item(node)) return std::nullopt;  // nothing cached
        // A removed item also loses its name in the parent directory; entry holds the parent's
        // node and the name. Other actions touch only the inode.
        if (coherencyAction == FSKernelCacheAction::removed) {
            if (auto entry = nodes.entry(node)) {
                int rc = fuse_lowlevel_notify_inval_entry(session, entry->first, entry->second.c_str(),
                                                          entry->second.size());
                // ENOENT means the kernel has no such entry cached, so there is nothing left to
                // invalidate.
                if (rc != 0 && rc != -ENOENT) return FSError::posix(-rc);
            }
        }
        // Offset 0 with length 0 covers the whole file, cached attributes included.
        int rc = fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
        if (rc != 0 && rc != -ENOENT) return FSError::posix(-rc);
        return std::nullopt;
    });
}

// Tears everything down in a fixed order: stop the loop, let requests finish, unmount, stop the
// volume, then free the session and the handles. Up to four waits each take shutdownTimeout at
// most, so with the default 30 seconds a volume that never answers can hold this up for about two
// minutes.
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
    // The exchange makes the unmount happen once, and setCacheState() does nothing from here on.
    if (mounted.exchange(false)) fuse_session_unmount(se);
    if (ops) {
        // Shared with the reply handler, so an answer that arrives after the timeout still finds a
        // live object.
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
    // Open handles are kept along with the session: a pending listing still uses its DirHandle in
    // the reply callback.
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
    // Makes a later serve() return EINVAL; a later mount() is still refused because shutDown stays
    // true.
    session = nullptr;
}

// --- the volume-wide operations and the op table --------------------------------------------

namespace FUSEHostDetail {

// Negotiates the connection with the kernel before other requests arrive.
void opInit(void*, fuse_conn_info* conn) {
    conn->max_write = kMaxTransfer;
    // Without the write-back cache, writes reach opWrite as the program makes them, with the
    // descriptor's flags, which opWrite needs to recognise appends.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->want &= ~FUSE_CAP_POSIX_ACL;
    // open(O_TRUNC) must empty the file: without atomic O_TRUNC the kernel sends the truncation
    // as a size change before the open, which the volume applies like any other.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // Optional features are wanted only if the kernel offers them, since libfuse fails the
    // initialisation over an unsupported one.
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    conn->max_background = 64;
    // The kernel regards the file system as congested at 48 background requests, before the limit
    // of 64 is reached.
    conn->congestion_threshold = 48;
    conn->time_gran = 1;
}

// Clamps the volume's numbers so that available <= free <= total. With total 100, free 120 and
// available 110, both free and available become 100. The byte counts are then divided down to
// whole blocks, because statvfs counts in units of f_frsize.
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

fuse_lowlevel_ops makeOperations() {
    // Zero-initialised, so operations not assigned below stay null and libfuse answers them
    // itself.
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

}  // namespace FUSEHostDetail

// --- FUSEHost ------------------------------------------------------------------------------------

FUSEHost::FUSEHost(std::shared_ptr<FSVolume> volume, FUSEHostOptions options)
    : state_(std::make_shared<State>(std::move(volume), std::move(options))) {}

FUSEHost::~FUSEHost() {
    state_->shutdown();
    state_->volume->setKernelCacheInvalidator(nullptr);
}

// Each failure after activation was asked for stops the volume again, except when activation
// itself reports an error.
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
        // Copied under the waiter's mutex because the reply handler may run on another thread.
        result = activation->value;
    }
    if (result.error) return result.error;
    if (!result.root) {
        stopVolume();
        return FSError::posix(EIO, "The volume gave no root item.");
    }
    // The root must be known before the kernel mount, as requests can refer to it from then on.
    s->nodes.setRoot(result.root);
    s->readOnly = s->options.readOnly || s->volume->mountsReadOnly();

    std::string fsname = s->options.fsname.empty() ? "tolvenmark:" + s->volume->volumeID().uuid.uuidString()
                                                   : s->options.fsname;
    std::string mountOptions = "fsname=" + fsname + ",subtype=" + s->options.subtype;
    if (s->readOnly) mountOptions += ",ro";
    std::vector<std::string> argvStrings = {"tolvenmarkfs", "-o", mountOptions};
    if (s->options.debug) argvStrings.push_back("-d");
    std::vector<char*> argv;
    // The pointers lead into argvStrings, so that vector must not change after this and must
    // outlive the session's creation.
    for (auto& a : argvStrings) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_lowlevel_ops operations = makeOperations();
    // libfuse copies the op table but keeps the bare State pointer, so the State must outlive the
    // session.
    fuse_session* se = fuse_session_new(&args, &operations, sizeof(operations), s.get());
    fuse_opt_free_args(&args);
    if (se == nullptr) {
        stopVolume();
        return FSError::posix(EINVAL, "Unable to start the FUSE session.");
    }
    if (fuse_session_mount(se, s->options.mountpoint.c_str()) != 0) {
        // The session has not been stored yet, so shutdown() would not find it and it is destroyed
        // here.
        fuse_session_destroy(se);
        stopVolume();
        return FSError::posix(EIO, "Unable to mount the volume at " + s->options.mountpoint + ".");
    }
    {
        std::lock_guard lock(s->lifecycleMutex);
        s->session = se;
    }
    s->mounted = true;
    // Set after mounted, since setCacheState() ignores calls until then.
    s->volume->setKernelCacheInvalidator(s);
    auto mounted = std::make_shared<Waiter<bool>>();
    s->ops->mountWithOptions(FSTaskOptions{}, [mounted](std::optional<FSError>) { mounted->set(true); });
    mounted->wait(s->options.activationTimeout);
    return std::nullopt;
}

// Blocks the calling thread until the loop ends, and returns only after shutdown() has finished.
// Without a mounted session it returns EINVAL at once.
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
    // At least two threads, so a maxThreads of 0 or 1 becomes 2.
    fuse_loop_cfg_set_max_threads(config, std::max(2u, s->options.maxThreads));
    fuse_loop_cfg_set_idle_threads(config, 8);
    int rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    s->shutdown();
    // The kernel ends the connection with ECONNABORTED rather than ENODEV when the connection was
    // aborted, and (seen on Linux 6.18) at times when it tears down a lazily detached mount whose
    // last request has just been answered: either way the file system is gone, which is how the
    // loop is meant to end. libfuse takes only ENODEV for that and reports the other as a failure.
    if (rc == -ECONNABORTED) rc = 0;
    // libfuse gives a negative errno for a failure and the positive signal number when a signal
    // ended the loop. So -EIO returns EIO, while a signal returns 0.
    return rc < 0 ? -rc : 0;
}

// Needs a successful mount() first. The flag tells shutdown() to take the handlers away again
// before it destroys the session they point to.
bool FUSEHost::installSignalHandlers() {
    auto s = state_;
    std::lock_guard lock(s->lifecycleMutex);
    if (s->session == nullptr) return false;
    if (fuse_set_signal_handlers(s->session) != 0) return false;
    s->signalHandlers = true;
    return true;
}

// The counters are read one after another, so under load they need not belong to the same moment.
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

// Stays true until shutdown() runs, even if the kernel has already dropped the mount.
bool FUSEHost::isMounted() const { return state_->mounted; }

}  // namespace TolvenmarkFS
