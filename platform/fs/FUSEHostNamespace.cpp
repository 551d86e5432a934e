// Names and the node table: lookup and forget, attributes, creating, removing, linking and renaming.
#include "platform/fs/FUSEHostState.h"

#ifndef RENAME_NOREPLACE
// Defined here just for headers that lack it; the bit has the value Linux's renameat2 uses, which
// is what arrives in opRename's flags.
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace TolvenmarkFS {

// Shared by mknod, mkdir and create. fi chooses the ending: without it the reply is a plain entry
// through replyEntry; with it the item is also opened, and openItem gives the answer. The name and
// fi are copied into the callback because the volume may reply after the op has returned, when the
// kernel's request data is gone.
void FUSEHost::State::createItem(const FUSEReplyRef& reply, NodeID parent, const std::string& name, FSItem::ItemType type,
                                 mode_t mode, std::optional<fuse_file_info> fi) {
    if (readOnly) {
        reply->error(EROFS);
        return;
    }
    // The length is in bytes: a name of 255 bytes passes, one of 256 is refused before the volume
    // is asked.
    if (name.size() > kMaxNameLength) {
        reply->error(ENAMETOOLONG);
        return;
    }
    // The table turns the kernel's node number back into an item. A number it does not know gets
    // ESTALE, not ENOENT, because it is the node that is gone and not the name.
    auto directory = nodes.item(parent);
    if (!directory) {
        reply->error(ESTALE);
        return;
    }
    auto request = std::make_shared<FSItemSetAttributesRequest>();
    request->setMode(mode);
    // The callback holds this reference, so the state outlives a volume reply that comes late.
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
            // A success without a usable item counts as a failure. The node number is derived from
            // the identifier, so an invalid one must not reach nodeID below.
            if (!item || !validIdentifier(item->itemIdentifier())) {
                reply->error(EIO);
                return;
            }
            if (!fi) {
                me->replyEntry(reply, parent, name, item);
                return;
            }
            // The attributes are fetched before the open because CreatedEntry has to bring them
            // along: the reply to a create describes the new entry as well as the open file.
            me->withAttributes(reply, item, [me, reply, parent, name, item, fi](const FSItemAttributes& attributes) {
                me->openItem(reply, item, FUSENodeTable::nodeID(item->itemIdentifier()), *fi,
                             CreatedEntry{parent, name, attributes});
            });
        }));
}

namespace FUSEHostDetail {

// A missing name is answered with a negative entry instead of an ENOENT error, which lets the
// kernel remember the absence for the entry time-out and spare the volume repeated lookups.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto s = State::self(req);
    auto reply = newReply(req);
    auto directory = itemOrStale(s, reply, parent);
    if (!directory) return;
    // name points into the request's buffer, which is good only until the op returns. The
    // callbacks need their own copy.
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

// The kernel gives back nlookup of the references that entry replies had counted on this node.
// Whatever item the table hands back goes to reclaim, which ignores a null pointer. Nothing here
// waits for a callback, so the raw state pointer is enough.
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    auto* s = State::from(req);
    s->reclaim(s->nodes.forget(ino, nlookup));
    // A forget has no answer in the protocol; fuse_reply_none just frees the request.
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto* s = State::from(req);
    // Each element has its own node and count, but the batch is a single request, so it is
    // finished once, after the loop.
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

// Turns the kernel's bit mask into a request that holds just the fields to change, so the volume
// can tell a field set to 0 from one left alone. The reply must carry the attributes as they are
// after the change.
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
        // st_size is signed while the request takes an unsigned size: -1 would become
        // 18446744073709551615 in the cast below.
        if (attr->st_size < 0) {
            reply->error(EINVAL);
            return;
        }
        request->setSize(static_cast<std::uint64_t>(attr->st_size));
    }
    // The NOW bit is tested first because the kernel may set it together with the plain ATIME bit,
    // and then the time in attr is not the one wanted. The modify time below follows the same
    // rule.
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
    // With none of the bits above in toSet there is nothing to send to the volume. The kernel
    // still expects attributes, so the request is answered like a getattr.
    if (request->validAttributes() == 0) {
        s->withAttributes(reply, item, [s, reply, item](const FSItemAttributes& attributes) {
            s->replyAttributes(reply, item, attributes);
        });
        return;
    }
    // The volume returns the new attributes with its reply, which saves a second fetch. A success
    // without them is answered with EIO, since there is nothing to tell the kernel.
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
                                     // fuse_reply_readlink takes a C string, which ends at the
                                     // first NUL byte: a target of "a", NUL, "b" would reach the
                                     // kernel as "a". Such a target is refused instead of
                                     // shortened.
                                     reply->error(EIO);
                                 } else {
                                     std::string text = contents->data();
                                     reply->send([&](fuse_req_t r) { return fuse_reply_readlink(r, text.c_str()); });
                                 }
                             }));
}

// Makes regular files only, so the device number goes unused. On a read-only mount a fifo or
// device node gets EROFS before the lack of support is mentioned; for a regular file createItem
// makes that check.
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
    // The mask keeps the permission, setuid, setgid and sticky bits and the type is added here, so
    // 0755 becomes 040755 whether or not the kernel sent type bits.
    s->createItem(newReply(req), parent, name, FSItem::ItemType::directory, S_IFDIR | (mode & 07777), std::nullopt);
}

// Passing *fi is what sets this apart from mknod: createItem then opens the new file, and one
// reply serves both the creation and the open.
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
    // The second half of the removal, written as a callback so that it can run on an item from the
    // node table or on one the volume looked up. A null item comes only from the lookup.
    auto remove = [s, reply, parent, directory, text, directoryWanted](std::shared_ptr<FSItem> item) {
        if (!item) {
            reply->error(ENOENT);
            return;
        }
        // unlink and rmdir differ only in the type they accept, and the type is known once the
        // attributes are here. The table drops the name after the volume has reported success, so
        // a refused removal leaves the entry known.
        s->withAttributes(reply, item, [s, reply, parent, directory, text, directoryWanted, item](const FSItemAttributes& a) {
            bool isDirectory = S_ISDIR(s->toStat(a, item->itemIdentifier()).st_mode);
            // rmdir on a file has directoryWanted true and isDirectory false and gets ENOTDIR;
            // unlink on a folder is the reverse and gets EISDIR.
            if (isDirectory != directoryWanted) {
                reply->error(directoryWanted ? ENOTDIR : EISDIR);
                return;
            }
            // A folder that is not empty is refused by the volume, on the server's word: what this
            // side knows of its children may be stale.
            s->ops->removeItem(item, FSFileName::fromBytes(text), directory,
                               s->answerStatus(reply, [s, parent, text] { s->nodes.removeName(parent, text); }));
        });
    };
    // The kernel removes an entry it holds (it looks a name up again once its entry timed out):
    // the item this mount last gave it under that name is the one it resolved. A name no reply
    // of this mount gave is looked up.
    if (auto known = s->nodes.child(parent, text)) return remove(std::move(known));
    // The same callback follows, so a name found this way passes the same type check, and a
    // missing one ends in ENOENT.
    s->lookupChild(reply, directory, text, std::move(remove));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

// link is the text the symlink will hold and name is the entry to create in parent. The text goes
// to the volume as plain bytes and is not resolved or checked here.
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
    // The attribute request is empty because the kernel sends no mode with a symlink; permissions
    // and owner are left to the volume.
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

// The volume's reply holds only a name, so the entry is built from the item that was already
// there. replyEntry fetches its attributes afresh, which lets the new link count show, and counts
// one more lookup on the same node.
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

// Looks up the source, then the destination, and checks what would be replaced before the volume
// is asked to rename. Each step runs in the callback of the one before it, and each path ends in
// exactly one answer. Unlike removeEntry, both names are looked up through the volume and not in
// the node table.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
    auto s = State::self(req);
    auto reply = newReply(req);
    // Flags 0 and 1 pass. 2 (exchange) and 3 (exchange with no-replace) leave a bit standing after
    // the mask and are refused.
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
    // These lambdas capture by copy, since they run after opRename has returned; the copies keep
    // the state, the items and the reply alive.
    s->lookupChild(reply, sourceDirectory, from, [=](std::shared_ptr<FSItem> item) {
        if (!item) {
            reply->error(ENOENT);
            return;
        }
        s->lookupChild(reply, destinationDirectory, to, [=](std::shared_ptr<FSItem> over) {
            // Kept as a value because four branches below may end here, some only after more
            // volume calls. over is null when the destination name is free, which tells the volume
            // that nothing is replaced.
            auto doRename = [=] {
                s->ops->renameItem(
                    item, sourceDirectory, FSFileName::fromBytes(from), FSFileName::fromBytes(to), destinationDirectory,
                    over, once<FSNameReply>(s->tracker, [=](std::optional<FSFileName>, std::optional<FSError> error) {
                        if (error) {
                            reply->error(*error);
                            return;
                        }
                        // Done only after the volume agreed, and before the reply, so that the
                        // kernel's next request for the new name finds the table up to date. The
                        // node keeps its number, which comes from the item and not from its name.
                        s->nodes.moveEntry(FUSENodeTable::nodeID(item->itemIdentifier()), newparent, to);
                        reply->error(0);
                    }));
            };
            if (!over) {
                doRename();
                return;
            }
            // Tested before the same-file case: with the no-replace flag, an existing destination
            // is an error even if it is another link to the source.
            if (noReplace) {
                reply->error(EEXIST);
                return;
            }
            // Without this test a folder renamed onto itself would go on to the emptiness check
            // and get ENOTEMPTY if it held anything.
            if (over->itemIdentifier() == item->itemIdentifier()) {
                reply->error(0);  // the same file under both names: nothing to do
                return;
            }
            // Both types are needed for the checks, so the two fetches are nested. If either
            // fails, withAttributes has answered and nothing is renamed.
            s->withAttributes(reply, item, [=](const FSItemAttributes& sourceAttributes) {
                s->withAttributes(reply, over, [=](const FSItemAttributes& overAttributes) {
                    bool sourceIsDirectory = S_ISDIR(s->toStat(sourceAttributes, item->itemIdentifier()).st_mode);
                    bool overIsDirectory = S_ISDIR(s->toStat(overAttributes, over->itemIdentifier()).st_mode);
                    // A folder may replace only an empty folder, and a non-folder only a
                    // non-folder. Moving a folder onto a file gives ENOTDIR; a file onto a folder
                    // gives EISDIR.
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

}  // namespace FUSEHostDetail

}  // namespace TolvenmarkFS
