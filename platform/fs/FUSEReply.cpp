/*
 * Delivers the single answer to a kernel request and counts the requests still waiting for one. A
 * FUSEReply counts itself in when built and out once, by whichever of send and the destructor sets
 * answered_ first. Sending holds the session lock shared while endSession takes it exclusively, so
 * no reply goes out through these paths once the session has ended.
 */
#include "platform/fs/FUSEReply.h"

#include <cerrno>

namespace TolvenmarkFS {

void FUSEReplyTracker::endSession() {
    std::unique_lock lock(sessionMutex_);
    sessionAlive_ = false;
}

void FUSEReplyTracker::requestStarted() {
    std::lock_guard lock(countMutex_);
    outstanding_++;
}

void FUSEReplyTracker::requestFinished() {
    std::lock_guard lock(countMutex_);
    if (outstanding_ > 0) outstanding_--;
    if (outstanding_ == 0) idle_.notify_all();
}

bool FUSEReplyTracker::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(countMutex_);
    return idle_.wait_for(lock, timeout, [this] { return outstanding_ == 0; });
}

std::uint64_t FUSEReplyTracker::outstanding() const {
    std::lock_guard lock(countMutex_);
    return outstanding_;
}

FUSEReply::FUSEReply(fuse_req_t request, std::shared_ptr<FUSEReplyTracker> tracker)
    : request_(request), tracker_(std::move(tracker)) {
    tracker_->requestStarted();
}

FUSEReply::~FUSEReply() {
    if (!answered_.exchange(true)) {
        tracker_->noteDroppedReply();
        tracker_->withSession([&](bool alive) {
            if (alive) fuse_reply_err(request_, EIO);
            return 0;
        });
        tracker_->requestFinished();
    }
}

std::optional<int> FUSEReply::send(const std::function<int(fuse_req_t)>& sendReply) {
    if (answered_.exchange(true)) {
        tracker_->noteSecondReply();
        return std::nullopt;
    }
    auto result = tracker_->withSession([&](bool alive) -> std::optional<int> {
        if (!alive) return std::nullopt;
        return sendReply(request_);
    });
    // Answered: a handler kept alive afterwards no longer holds the session up.
    tracker_->requestFinished();
    return result;
}

bool FUSEReply::error(int code) {
    // True means libfuse was called, even if it returned a failure code.
    return send([code](fuse_req_t req) { return fuse_reply_err(req, code); }).has_value();
}

bool FUSEReply::error(const FSError& fsError) { return error(errnoFor(fsError)); }

int FUSEReply::errnoFor(const FSError& error) {
    if (error.domain != FSError::Domain::posix) return EIO;
    int code = error.code;
    // ENOSYS lies within the valid range, so it needs its own test.
    if (code == ENOSYS) return EOPNOTSUPP;
    // Zero would tell the kernel that the failed request succeeded.
    if (code <= 0 || code >= 4096) return EIO;
    return code;
}

}  // namespace TolvenmarkFS
