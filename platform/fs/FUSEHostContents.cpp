// File contents: open handles, reads and writes, and the close that uploads.
#include "platform/fs/FUSEHostState.h"

namespace TolvenmarkFS {

// Makes the handle visible to modesKeptBesides() and to shutdown(), which frees the handles still
// registered. The map holds bare pointers and does not own them in normal operation.
void FUSEHost::State::registerHandle(FileHandle* handle) {
    std::lock_guard lock(handlesMutex);
    handlesByNode[handle->node].insert(handle);
}

void FUSEHost::State::unregisterHandle(FileHandle* handle) {
    std::lock_guard lock(handlesMutex);
    auto it = handlesByNode.find(handle->node);
    if (it == handlesByNode.end()) return;
    it->second.erase(handle);
    // Dropping the empty set keeps the map limited to nodes that have open handles.
    if (it->second.empty()) handlesByNode.erase(it);
}

// Joins the modes of the other handles on the same node that are not yet flushed; 0 means that
// nobody else needs the file. Suppose A and B are both open for writing. When A is flushed, the
// result holds B's write mode. When B is flushed next, A is skipped as already flushed and the
// result is 0.
FSVolumeOpenModes FUSEHost::State::modesKeptBesides(const FileHandle* handle) {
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

// Counterpart of the cacheHandler->openItem() call in openItem(). Each successful one needs
// exactly one close, whether the open fails later or the handle is released. The answer is not
// waited for.
void FUSEHost::State::cacheModeClose(const std::shared_ptr<FSItem>& item) {
    if (cacheHandler) cacheHandler->closeItem(item, FSContext{}, [] {});
}

// Opens in up to three steps, each started by the answer to the one before: the cache handler, the
// volume's own open, then the handle and the reply to the kernel. A step the volume does not offer
// is skipped. With created set, the reply also carries the new entry, for a create request. The
// fuse_file_info is taken by value because libfuse's own copy is gone once the request handler
// returns.
void FUSEHost::State::openItem(const FUSEReplyRef& reply, std::shared_ptr<FSItem> item, NodeID node, fuse_file_info fi,
                               std::optional<CreatedEntry> created) {
    FSVolumeOpenModes modes = modesFromFlags(fi.flags);
    auto me = shared_from_this();
    auto finish = [me, reply, item, node, fi, created, modes](bool keepCache) mutable {
        auto* handle = new FileHandle;
        handle->item = item;
        handle->node = node;
        handle->modes = modes;
        // Registered before the reply, since the kernel may use or release the handle as soon as
        // it has the answer.
        me->registerHandle(handle);
        fi.fh = reinterpret_cast<std::uint64_t>(handle);
        // Lets the kernel keep pages from earlier opens. It is set only if the cache handler
        // granted coherency; otherwise the kernel drops them at this open.
        fi.keep_cache = keepCache ? 1 : 0;
        fi.direct_io = 0;
        std::optional<int> rc;
        if (created) {
            fuse_entry_param e = me->entryParam(created->attributes, item->itemIdentifier());
            // The lookup is counted before the reply for the same reason: a forget may follow at
            // once. If the reply fails, the kernel never got the entry and the count is taken
            // back.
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
                    // The cache handler's open had already succeeded, so it is undone before the
                    // error goes out.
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
    FSContext context;
    context.completesCreation = created.has_value();
    cacheHandler->openItem(item, modes, 1, context,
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

namespace FUSEHostDetail {

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    // The access mode is a two-bit value in which O_RDONLY is 0, so it must be masked and
    // compared, not tested as a flag. O_RDWR | O_APPEND masks to O_RDWR and is refused on a
    // read-only mount.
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
    // The reply callback holds the buffer too, which keeps it alive until the volume has answered.
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
    s->readWrite->readFromFile(handle->item, off, size, buffer,
                               once<FSByteCountReply>(s->tracker, [reply, buffer](std::size_t count,
                                                                                  std::optional<FSError> error) {
                                   if (error) {
                                       reply->error(*error);
                                       return;
                                   }
                                   // Never sends more than the buffer holds, whatever count the
                                   // volume reports. A count below the requested size tells the
                                   // kernel that the file ends there.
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
    // Set before the write is handed over. Clearing flushed makes this handle count again in
    // modesKeptBesides(), and wroteSinceFlush lets opRelease notice data that no flush followed.
    handle->wroteSinceFlush = true;
    handle->flushed = false;
    // libfuse's buffer is valid only until this handler returns, while the volume may answer
    // later, so the bytes are copied.
    CloudCore::Bytes contents(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + size);
    auto answer = once<FSByteCountReply>(s->tracker, [reply, size](std::size_t count, std::optional<FSError> error) {
        if (error) {
            reply->error(*error);
            return;
        }
        // The kernel rejects a count above what it sent: for a write of 4096 bytes, a reported
        // 5000 becomes 4096.
        count = std::min(count, size);
        reply->send([&](fuse_req_t r) { return fuse_reply_write(r, count); });
    });
    // The write's flags are the descriptor's as they are now (fcntl may have changed O_APPEND); a
    // page written back from a mapping has its own place.
    if ((fi->flags & O_APPEND) && !fi->writepage) {
        s->readWrite->appendContents(std::move(contents), handle->item, off, std::move(answer));
    } else {
        s->readWrite->writeContents(std::move(contents), handle->item, off, std::move(answer));
    }
}

// Every close(2): the volume uploads when no other handle keeps write access.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto* handle = fileHandle(fi);
    if (!s->openCloseWanted()) {
        // Error 0 is how a plain success is sent.
        reply->error(0);
        return;
    }
    handle->flushed = true;
    handle->wroteSinceFlush = false;
    FSVolumeOpenModes kept = s->modesKeptBesides(handle);
    // The kernel's answer waits for the volume's, so a failed upload shows up as the error of
    // close(2).
    s->openClose->closeItem(handle->item, kept, s->answerStatus(reply));
}

// Comes once per handle, after its last descriptor and mapping are gone. The handle is
// unregistered first so that shutdown() cannot free it a second time.
void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto s = State::self(req);
    auto* handle = fileHandle(fi);
    s->unregisterHandle(handle);
    // The kernel ignores the result of a release, so it is answered before the closing work.
    fuse_reply_err(req, 0);
    // A safety net for writes that no flush saw (writes through a shared mapping).
    if (s->openCloseWanted() && handle->wroteSinceFlush) {
        FSVolumeOpenModes kept = s->modesKeptBesides(handle);
        s->openClose->closeItem(handle->item, kept, [](std::optional<FSError>) {});
    }
    s->cacheModeClose(handle->item);
    delete handle;
}

// fsync and fdatasync are treated alike, since the datasync argument is ignored. Marking the
// handle as flushed keeps it from holding back another handle's close until it writes again.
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
    s->openClose->closeItem(handle->item, 0, s->answerStatus(reply));
}

}  // namespace FUSEHostDetail

}  // namespace TolvenmarkFS
