// Answers built from the volume's items: attributes as the kernel's stat, entries counted in the
// node table, lookups through the volume.
#include "platform/fs/FUSEHostState.h"

namespace TolvenmarkFS {

// Takes each field from the attributes if it is marked valid and from a default if not, so it
// gives a usable stat even for an empty set. The unlink, rmdir and rename checks also read the
// file type from here, which keeps them in line with what the kernel was told.
struct stat FUSEHost::State::toStat(const FSItemAttributes& a, FSItem::Identifier fallbackID) const {
    struct stat st {};
    st.st_ino = a.isValid(FSItem::Attribute::fileID) ? a.fileID() : fallbackID;
    // This default gives way to type bits in the mode: with no type and a mode of 040755, the test
    // further down is false and the item stays a folder.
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
    // A count of 0 is treated as unset. A folder then gets 2, the usual count for its own "." and
    // its name in the parent, and the rest get 1.
    st.st_nlink = a.isValid(FSItem::Attribute::linkCount) && a.linkCount() > 0
                      ? a.linkCount()
                      : (S_ISDIR(mode) ? 2 : 1);
    // Owners the volume leaves at 0 (or unset) are the mounting user's.
    st.st_uid = a.isValid(FSItem::Attribute::uid) && a.uid() != 0 ? a.uid() : uid;
    st.st_gid = a.isValid(FSItem::Attribute::gid) && a.gid() != 0 ? a.gid() : gid;
    std::uint64_t size = a.isValid(FSItem::Attribute::size) ? a.size() : 0;
    // off_t is signed, so a size of 2^63 or more would turn negative in the cast.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) size = INT64_MAX;
    st.st_size = static_cast<off_t>(size);
    // Without an allocated size, the size is rounded up to whole 4096-byte blocks: 5000 bytes give
    // (5000 + 4095) / 4096 = 2 blocks, or 8192 bytes, and so an st_blocks of 16.
    std::uint64_t alloc = a.isValid(FSItem::Attribute::allocSize)
                              ? a.allocSize()
                              : (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    // st_blocks counts units of 512 bytes, whatever st_blksize says.
    st.st_blocks = static_cast<blkcnt_t>(alloc / 512);
    st.st_blksize = kIOBlockSize;
    // Read first because it also stands in for a missing access or change time. With no modify
    // time either, these show the epoch.
    timespec modify = a.isValid(FSItem::Attribute::modifyTime) ? a.modifyTime() : timespec{};
    st.st_mtim = modify;
    st.st_atim = a.isValid(FSItem::Attribute::accessTime) ? a.accessTime() : modify;
    st.st_ctim = a.isValid(FSItem::Attribute::changeTime) ? a.changeTime() : modify;
    return st;
}

// The generation stays 1, so the node number alone tells items apart. Both time-outs come from the
// options: one for how long the kernel may trust the attributes, the other for the name.
fuse_entry_param FUSEHost::State::entryParam(const FSItemAttributes& attributes, FSItem::Identifier identifier) const {
    fuse_entry_param e{};
    e.ino = FUSENodeTable::nodeID(identifier);
    e.generation = 1;
    e.attr = toStat(attributes, identifier);
    e.attr_timeout = options.attributeTimeout;
    e.entry_timeout = options.entryTimeout;
    return e;
}

// Tells the volume that the kernel no longer refers to the item. Callers pass on what the node
// table returns, null included. The volume's error is dropped because no request is waiting for
// it.
void FUSEHost::State::reclaim(const std::shared_ptr<FSItem>& item) {
    if (!item || !ops) return;
    ops->reclaimItem(item, [](std::optional<FSError>) {});
}

FSErrorReply FUSEHost::State::answerStatus(const FUSEReplyRef& reply, std::function<void()> succeeded) {
    return once<FSErrorReply>(tracker, [reply, succeeded = std::move(succeeded)](std::optional<FSError> error) {
        if (error) {
            reply->error(*error);
            return;
        }
        // Runs before the reply: once the kernel has its answer it may send a request that depends
        // on the change, on another thread.
        if (succeeded) succeeded();
        reply->error(0);
    });
}

// next runs only on success and then has the duty to answer the request. On an error the answer
// has been given here and next is dropped, so callers need no error path.
void FUSEHost::State::withAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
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

void FUSEHost::State::sendEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                                const std::shared_ptr<FSItem>& item, const FSItemAttributes& attributes) {
    FSItem::Identifier identifier = item->itemIdentifier();
    if (!validIdentifier(identifier)) {
        hostLog().error("entry with invalid identifier name=" + name);
        reply->error(EIO);
        return;
    }
    fuse_entry_param e = entryParam(attributes, identifier);
    // Counted before the reply is sent, since the kernel may use or forget the node the moment it
    // has the entry, and another thread may serve that request.
    nodes.addLookup(item, parent, name);
    auto rc = reply->send([&](fuse_req_t req) { return fuse_reply_entry(req, &e); });
    // No result, or a non-zero one, means that the kernel did not take the entry and will never
    // send a forget for it. The count is taken back here, or the item would stay in the table for
    // good.
    if (!rc || *rc != 0) reclaim(nodes.removeLookup(e.ino));
}

void FUSEHost::State::replyEntry(const FUSEReplyRef& reply, NodeID parent, const std::string& name,
                                 const std::shared_ptr<FSItem>& item) {
    auto me = shared_from_this();
    withAttributes(reply, item, [me, reply, parent, name, item](const FSItemAttributes& attributes) {
        me->sendEntry(reply, parent, name, item, attributes);
    });
}

void FUSEHost::State::replyNegativeEntry(const FUSEReplyRef& reply) {
    // Node number 0 with a time-out tells the kernel that the name does not exist and for how long
    // to believe it. No lookup is counted, as there is no node.
    fuse_entry_param e{};
    e.ino = 0;
    e.entry_timeout = options.entryTimeout;
    reply->send([&](fuse_req_t req) { return fuse_reply_entry(req, &e); });
}

// Counts no lookup, unlike sendEntry: the kernel already holds this node and only refreshes its
// attributes.
void FUSEHost::State::replyAttributes(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& item,
                                      const FSItemAttributes& attributes) {
    struct stat st = toStat(attributes, item->itemIdentifier());
    double timeout = options.attributeTimeout;
    reply->send([&](fuse_req_t req) { return fuse_reply_attr(req, &st, timeout); });
}

// Calls next with the item, or with null for a name that does not exist, and leaves the answer to
// it. Other errors are answered here and next is not called, so next can read null as "no such
// name" and nothing else.
void FUSEHost::State::lookupChild(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory, const std::string& name,
                                  std::function<void(std::shared_ptr<FSItem>)> next) {
    ops->lookupItemNamed(FSFileName::fromBytes(name), directory,
                         once<FSItemNameReply>(tracker, [reply, next = std::move(next)](
                                                            std::shared_ptr<FSItem> item, std::optional<FSFileName>,
                                                            std::optional<FSError> error) {
                             if (error) {
                                 // The code is compared only for POSIX errors, because the same
                                 // number in another error domain means something else.
                                 if (error->isPOSIX() && error->code == ENOENT) {
                                     next(nullptr);
                                 } else {
                                     reply->error(*error);
                                 }
                                 return;
                             }
                             // A success without an item must not reach next, which would take the
                             // null for a missing name.
                             if (!item) {
                                 reply->error(EIO);
                                 return;
                             }
                             next(std::move(item));
                         }));
}

}  // namespace TolvenmarkFS
