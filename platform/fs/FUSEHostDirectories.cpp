// Directories: open handles and listings, paged into the kernel's buffers.
#include "platform/fs/FUSEHostState.h"

namespace TolvenmarkFS {

namespace FUSEHostDetail {

// A packer writing into a FUSE directory buffer.
class FUSEDirectoryPacker : public FSDirectoryEntryPacker {
public:
    // One packer serves one page. The capacity is in bytes and bounds the reply; directory is the
    // parent under which send() counts the lookups.
    FUSEDirectoryPacker(std::shared_ptr<FUSEHost::State> state, fuse_req_t request, std::size_t capacity, bool plus,
                        NodeID directory)
        : state_(std::move(state)), request_(request), buffer_(new char[capacity]), capacity_(capacity), plus_(plus), directory_(directory) {}

    // Adds one entry to the page and returns false if it was not taken, because the page is full
    // or closed. An entry with an unusable name or identifier is skipped but returns true, so that
    // one bad entry does not end the listing.
    bool packEntry(const FSFileName& name, FSItem::ItemType itemType, FSItem::Identifier itemID,
                   FSDirectoryCookie nextCookie, const FSItemAttributes* attributes,
                   std::shared_ptr<FSItem> item) override {
        // Calls may come from another thread than the one that closes and sends the page.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        const std::string& text = name.data();
        if (!isPackableName(text) || !FUSEHost::State::validIdentifier(itemID)) {
            hostLog().error("skipped a directory entry the kernel cannot take");
            return true;
        }
        // The cookie goes out as the entry's offset, and the kernel sends it back to continue
        // after this entry. off_t is signed, so a cookie of 2^63 or more is capped at INT64_MAX.
        off_t off = static_cast<off_t>(std::min<FSDirectoryCookie>(nextCookie, INT64_MAX));
        if (plus_) {
            fuse_entry_param e{};
            // Only an entry with attributes and its matching item gets a node number, which the
            // kernel counts as a lookup. The other two cases leave e.ino at 0: the kernel then
            // lists the name but looks it up separately when it needs the node.
            if (attributes && item && item->itemIdentifier() == itemID) {
                e = state_->entryParam(*attributes, itemID);
            } else if (attributes) {
                e.attr = state_->toStat(*attributes, itemID);
            } else {
                e.attr.st_ino = itemID;
                e.attr.st_mode = typeBits(itemType);
            }
            // Called without a buffer, libfuse only returns the padded size of the entry. With
            // capacity 4096, 4000 bytes used and 160 needed, 4160 exceeds the page and the entry
            // is left for the next one.
            std::size_t need = fuse_add_direntry_plus(request_, nullptr, 0, text.c_str(), nullptr, 0);
            if (used_ + need > capacity_) return false;
            fuse_add_direntry_plus(request_, buffer_.get() + used_, capacity_ - used_, text.c_str(), &e, off);
            used_ += need;
            // Remembers just the entries that cost a lookup, so that send() can count them. The
            // item is moved away here, after its last use.
            if (e.ino != 0) pending_.push_back({std::move(item), text});
        } else {
            struct stat st {};
            st.st_ino = itemID;
            st.st_mode = typeBits(itemType);
            // A plain entry is a 24-byte header and the name, rounded up to 8 bytes: a name of
            // three letters takes 27, so 32.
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
        state_->nodes.addLookups(pending_, directory_);
        auto rc = reply->send([&](fuse_req_t req) { return fuse_reply_buf(req, buffer_.get(), used_); });
        if (!rc || *rc != 0) {
            for (auto& p : pending_) state_->reclaim(state_->nodes.removeLookup(FUSENodeTable::nodeID(p.item->itemIdentifier())));
        }
    }

private:
    using Pending = FUSENodeTable::Entry;
    std::shared_ptr<FUSEHost::State> state_;
    fuse_req_t request_;
    // Guards closed_ and the filling of the page; send() relies on close() instead of holding it
    // throughout.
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
    // Atomic because the enumeration may run on another thread than the one that reads the result.
    std::atomic<bool> found{false};
};

}  // namespace FUSEHostDetail

// Keeps the set of open directory handles from which shutdown() frees those the kernel never
// released. It shares handlesMutex with the file handles.
void FUSEHost::State::trackDirectory(DirHandle* handle, bool open) {
    std::lock_guard lock(handlesMutex);
    if (open) {
        openDirectories.insert(handle);
    } else {
        openDirectories.erase(handle);
    }
}

// Finds out whether a directory has entries by starting a listing that stops at the first one. On
// an error the request is answered here and next is never called; otherwise answering is left to
// next.
void FUSEHost::State::directoryHasEntries(const FUSEReplyRef& reply, const std::shared_ptr<FSItem>& directory,
                                          std::function<void(bool)> next) {
    auto probe = std::make_shared<FirstEntryProbe>();
    // No attributes are asked for, since only the presence of an entry matters.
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

// Lists one page from the given position and answers the request. The callback holds the bare
// handle, so the handle must outlive the answer. Each attempt builds its own packer, so entries
// gathered before a failed attempt are never sent and cost no lookups.
void FUSEHost::State::enumerate(const FUSEReplyRef& reply, DirHandle* handle, std::size_t size, off_t offset,
                                bool plus, int retriesLeft) {
    auto me = shared_from_this();
    NodeID directoryNode = FUSENodeTable::nodeID(handle->item->itemIdentifier());
    auto packer = std::make_shared<FUSEDirectoryPacker>(me, reply->request(), std::min<std::size_t>(size, kMaxTransfer),
                                                        plus, directoryNode);
    FSDirectoryVerifier verifier;
    {
        // Held only for the copy: the reply callback takes the same mutex and may run before
        // enumerateDirectory() returns.
        std::lock_guard lock(handle->mutex);
        verifier = handle->verifier;
    }
    // The offset is the cookie of the last entry the kernel took, or 0 at the start of the
    // listing; a negative one also starts from the beginning.
    FSDirectoryCookie cookie = offset < 0 ? 0 : static_cast<FSDirectoryCookie>(offset);
    std::shared_ptr<const FSItemGetAttributesRequest> attributes;
    // Attributes are requested only for readdirplus; a plain listing passes null and needs just
    // names, types and identifiers.
    if (plus) attributes = std::make_shared<const FSItemGetAttributesRequest>();
    ops->enumerateDirectory(
        handle->item, cookie, verifier, attributes, packer,
        once<FSEnumerateReply>(tracker, [me, reply, handle, size, offset, plus, retriesLeft, packer](
                                            FSDirectoryVerifier current, std::optional<FSError> error) {
            // From here on a late packEntry() is refused, whatever the outcome.
            packer->close();
            if (error && error->domain == FSError::Domain::fileSystem &&
                error->code == FSError::invalidDirectoryCookie) {
                // The listing changed between pages: go on from the same position in the new one.
                {
                    std::lock_guard lock(handle->mutex);
                    handle->verifier = current;
                }
                // With 2 retries left, the listing is tried at 2, 1 and 0, three times in all,
                // before the request fails with EIO.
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
                // The next page is requested with this verifier, which lets the volume notice a
                // change in between.
                handle->verifier = current;
            }
            packer->send(reply);
        }));
}

namespace FUSEHostDetail {

// The handle is tracked before the reply, since a readdir or releasedir can follow at once. If the
// reply fails, the kernel will not release the handle, so it is removed and freed here.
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

// Asks for names only, so no lookups are counted for this listing.
void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    s->enumerate(newReply(req), dirHandle(fi), size, off, false, kCookieRetries);
}

// Same listing with attributes, which saves the kernel a separate lookup for each entry that
// carries a node.
void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto s = State::self(req);
    s->enumerate(newReply(req), dirHandle(fi), size, off, true, kCookieRetries);
}

// Taken out of the tracked set before it is deleted, so that shutdown() cannot free it again.
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    State::from(req)->trackDirectory(dirHandle(fi), false);
    delete dirHandle(fi);
    fuse_reply_err(req, 0);
}

// Succeeds at once without involving the volume, so fsync on a directory waits for nothing.
void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

}  // namespace FUSEHostDetail

}  // namespace TolvenmarkFS
