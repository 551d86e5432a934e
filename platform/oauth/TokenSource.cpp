#include "platform/oauth/TokenSource.h"

namespace TolvenmarkOAuth {

TokenSource::TokenSource(std::chrono::seconds margin, Clock now, Refresh refresh)
    : margin_(margin), now_(std::move(now)), refresh_(std::move(refresh)) {}

std::string TokenSource::accessToken() {
    std::promise<AccessToken> promise;
    {
        std::unique_lock guard(lock_);
        if (current_ && current_->expiresAt - now_() > margin_) return current_->value;
        if (refreshing_.valid()) {
            auto joined = refreshing_;
            guard.unlock();
            return joined.get().value;
        }
        refreshing_ = promise.get_future().share();
    }
    // This caller runs the refresh; others join its future.
    try {
        AccessToken token = refresh_();
        {
            std::lock_guard guard(lock_);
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
        throw;
    }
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
