// Extended attributes: the user namespace, passed to the volume.
#include "platform/fs/FUSEHostState.h"

namespace TolvenmarkFS {

namespace FUSEHostDetail {

// The value reaches the volume only after the name, the read-only flag and the item have been
// checked, in that order. A name outside the user namespace therefore gets EOPNOTSUPP even on a
// read-only mount. The volume's answer arrives through the handler from answerStatus, possibly
// after this function has returned.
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
    // With no flag the attribute is created or overwritten. XATTR_CREATE is tested first, so if
    // both bits were set the policy would be MustCreate.
    FSSetXattrPolicy policy = FSSetXattrPolicyAlwaysSet;
    if (flags & XATTR_CREATE) {
        policy = FSSetXattrPolicyMustCreate;
    } else if (flags & XATTR_REPLACE) {
        policy = FSSetXattrPolicyMustReplace;
    }
    // The value is counted, not terminated, so zero bytes inside it are kept. It is copied because
    // libfuse's buffer is only good until this handler returns. A size of 0 gives an empty value,
    // which differs from the nullopt that opRemovexattr passes.
    CloudCore::Bytes bytes(reinterpret_cast<const std::uint8_t*>(value), reinterpret_cast<const std::uint8_t*>(value) + size);
    s->xattrs->setXattrNamed(FSFileName::fromBytes(text), std::move(bytes), item, policy,
                             s->answerStatus(reply));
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
    // The handler owns a reference to the reply, so the request stays open until the volume
    // answers. If the volume drops the handler uncalled, the reply's destructor answers EIO.
    s->xattrs->getXattrNamed(FSFileName::fromBytes(text), item,
                             once<FSDataReply>(s->tracker, [reply, size](std::optional<CloudCore::Bytes> value,
                                                                         std::optional<FSError> error) {
                                 if (error) {
                                     reply->error(*error);
                                 } else if (!value) {
                                     // Neither error nor value means the attribute does not exist.
                                     // An attribute with an empty value goes on to the branches
                                     // below.
                                     reply->error(ENODATA);
                                 } else if (size == 0) {
                                     // Size 0 asks only for the length and must be tested before
                                     // the comparison below. For a 10-byte value, size 0 answers
                                     // 10, size 4 gives ERANGE and size 64 gives the 10 bytes.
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
    // Shared by the path without attribute support and the volume's handler, so both follow the
    // same size rules as opGetxattr.
    auto answer = [reply, size](const std::string& list) {
        if (size == 0) {
            reply->send([&](fuse_req_t r) { return fuse_reply_xattr(r, list.size()); });
        } else if (list.size() > size) {
            reply->error(ERANGE);
        } else {
            reply->send([&](fuse_req_t r) { return fuse_reply_buf(r, list.data(), list.size()); });
        }
    };
    // Listing succeeds with an empty list here, where opGetxattr and opSetxattr answer EOPNOTSUPP.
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
                                            // Names that opGetxattr would refuse are not listed. A
                                            // name with a zero byte inside would be read as two
                                            // names, since that byte is the separator.
                                            if (!isUserXattr(text) || text.find('\0') != std::string::npos) continue;
                                            list += text;
                                            // Each name, the last included, ends in a zero byte:
                                            // "user.a" and "user.bc" make 7 + 8 = 15 bytes.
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
        // Removing an attribute that cannot exist here reports it as missing, and does so before
        // the read-only check.
        reply->error(ENODATA);
        return;
    }
    if (s->readOnly) {
        reply->error(EROFS);
        return;
    }
    auto item = itemOrStale(s, reply, ino);
    if (!item) return;
    // Removal is a set without a value, under the delete policy.
    s->xattrs->setXattrNamed(FSFileName::fromBytes(text), std::nullopt, item, FSSetXattrPolicyDelete,
                             s->answerStatus(reply));
}

}  // namespace FUSEHostDetail

}  // namespace TolvenmarkFS
