#pragma once
#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/fs/FSError.h"

namespace TolvenmarkFS {

// Session-wide bookkeeping of replies: whether replies may still be sent (the session exists),
// how many requests are unanswered, and how often a volume misbehaved.
class FUSEReplyTracker {
public:
    // Runs body(true) while the session may be answered, body(false) once it is gone; the
    // session cannot be torn down while body runs.
    template <class F>
    auto withSession(F&& body) {
        std::shared_lock lock(sessionMutex_);
        return body(sessionAlive_);
    }
    // Makes every later reply a no-op; waits for replies being sent right now.
    void endSession();

    // A request arrived / was answered (or dropped).
    void requestStarted();
    void requestFinished();
    // Waits until no request is unanswered, at most the time-out. True when none is.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    std::uint64_t outstanding() const;

    void noteSecondReply() { secondReplies_++; }
    void noteDroppedReply() { droppedReplies_++; }
    std::uint64_t secondReplies() const { return secondReplies_; }
    std::uint64_t droppedReplies() const { return droppedReplies_; }

private:
    std::shared_mutex sessionMutex_;
    bool sessionAlive_ = true;
    mutable std::mutex countMutex_;
    std::condition_variable idle_;
    std::uint64_t outstanding_ = 0;
    std::atomic<std::uint64_t> secondReplies_{0};
    std::atomic<std::uint64_t> droppedReplies_{0};
};

// The one answer to one kernel request. The first reply is sent; later ones are refused. If the
// last reference goes away without a reply, the request is answered EIO.
class FUSEReply {
public:
    FUSEReply(fuse_req_t request, std::shared_ptr<FUSEReplyTracker> tracker);
    ~FUSEReply();
    FUSEReply(const FUSEReply&) = delete;
    FUSEReply& operator=(const FUSEReply&) = delete;

    // Sends through send(request) unless answered already. Gives the libfuse result (0 when
    // delivered), or nothing when the request was answered before (the call is refused) or the
    // session is gone.
    std::optional<int> send(const std::function<int(fuse_req_t)>& send);
    // Answers with an errno (0 = success).
    bool error(int code);
    // Answers with the errno of a volume's error.
    bool error(const FSError& error);
    bool isAnswered() const { return answered_; }
    fuse_req_t request() const { return request_; }
    const std::shared_ptr<FUSEReplyTracker>& tracker() const { return tracker_; }

    // The errno to give the kernel for a volume's error: never ENOSYS (it switches features off
    // for the whole mount), never out of range.
    static int errnoFor(const FSError& error);

private:
    fuse_req_t request_;
    std::shared_ptr<FUSEReplyTracker> tracker_;
    std::atomic<bool> answered_{false};
};

using FUSEReplyRef = std::shared_ptr<FUSEReply>;

// Wraps a callable as a volume reply handler that runs at most once; further calls are refused
// and counted on the tracker.
template <class Handler>
struct FUSEOnce;

template <class... Args>
struct FUSEOnce<std::function<void(Args...)>> {
    template <class F>
    static std::function<void(Args...)> wrap(std::shared_ptr<FUSEReplyTracker> tracker, F body) {
        auto called = std::make_shared<std::atomic<bool>>(false);
        auto shared = std::make_shared<F>(std::move(body));
        return [called, tracker = std::move(tracker), shared](Args... args) {
            if (called->exchange(true)) {
                tracker->noteSecondReply();
                return;
            }
            (*shared)(std::move(args)...);
        };
    }
};

template <class Handler, class F>
Handler once(const std::shared_ptr<FUSEReplyTracker>& tracker, F body) {
    return FUSEOnce<Handler>::wrap(tracker, std::move(body));
}

}  // namespace TolvenmarkFS
