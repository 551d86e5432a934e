#include "google/GoogleTokenSource.h"

namespace TolvenmarkGoogle {

GoogleTokenSource::GoogleTokenSource(GoogleOAuth oauth, std::string refreshToken, std::function<CloudCore::Date()> now)
    : oauth_(std::move(oauth)), refreshToken_(std::move(refreshToken)), now_(std::move(now)) {}

std::string GoogleTokenSource::accessToken() {
    std::promise<GoogleTokens> promise;
    {
        std::unique_lock guard(lock_);
        if (current_ && current_->expiresAt - now_() > reuseMargin) return current_->accessToken;
        if (refreshing_.valid()) {
            auto joined = refreshing_;
            guard.unlock();
            return joined.get().accessToken;
        }
        refreshing_ = promise.get_future().share();
    }
    // This caller runs the refresh; others join its future.
    try {
        GoogleTokens tokens = oauth_.refresh(refreshToken_);
        {
            std::lock_guard guard(lock_);
            current_ = tokens;
            refreshing_ = {};
        }
        promise.set_value(tokens);
        return tokens.accessToken;
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            refreshing_ = {};
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

void GoogleTokenSource::invalidate() {
    std::lock_guard guard(lock_);
    current_.reset();
}

void GoogleTokenSource::invalidate(const std::string& refusedToken) {
    std::lock_guard guard(lock_);
    if (current_ && current_->accessToken == refusedToken) current_.reset();
}

}  // namespace TolvenmarkGoogle
