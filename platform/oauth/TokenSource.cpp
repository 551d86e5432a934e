/*
 * Hands out a cached token and lets one caller refresh it for all who ask meanwhile. accessToken()
 * takes one of three paths, chosen under the lock: return the cached value, wait on the future of
 * a running refresh, or publish a future and run the refresh itself.
 */
#include "platform/oauth/TokenSource.h"

namespace TolvenmarkOAuth {

TokenSource::TokenSource(std::chrono::seconds margin, Clock now, Refresh refresh, Copy copy)
    : margin_(margin), now_(std::move(now)), refresh_(std::move(refresh)), copy_(std::move(copy)) {}

std::exception_ptr TokenSource::ownCopy(const std::exception_ptr& error) const {
    return copy_ ? copy_(error) : error;
}

std::string TokenSource::accessToken() {
    std::promise<AccessToken> promise;
    {
        std::unique_lock guard(lock_);
        // The comparison is strict: with a margin of 60 seconds, a token with exactly 60 left is
        // refreshed.
        if (current_ && current_->expiresAt - now_() > margin_) return current_->value;
        if (refreshing_.valid()) {
            auto joined = refreshing_;
            guard.unlock();
            std::exception_ptr own;
            try {
                return joined.get().value;
            } catch (...) {
                own = ownCopy(std::current_exception());
            }
            joined = {};  // the shared error is let go before this caller's own copy is thrown
            std::rethrow_exception(own);
        }
        refreshing_ = promise.get_future().share();
    }
    // This caller runs the refresh; others join its future.
    std::exception_ptr own;
    try {
        // refresh_ must not ask this source for a token: it would wait on the future it has yet to
        // fulfil.
        AccessToken token = refresh_();
        {
            std::lock_guard guard(lock_);
            // Both members change under one lock, so no caller finds the old token with no refresh
            // to join and starts a second one.
            current_ = token;
            refreshing_ = {};
        }
        promise.set_value(token);
        return token.value;
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            refreshing_ = {};
        }
        promise.set_exception(std::current_exception());
        own = ownCopy(std::current_exception());
    }
    promise = {};  // the waiters' shared error stays with them alone
    std::rethrow_exception(own);
}

void TokenSource::invalidate() {
    std::lock_guard guard(lock_);
    current_.reset();
}

void TokenSource::invalidate(const std::string& refusedToken) {
    std::lock_guard guard(lock_);
    if (current_ && current_->value == refusedToken) current_.reset();
}

}  // namespace TolvenmarkOAuth
