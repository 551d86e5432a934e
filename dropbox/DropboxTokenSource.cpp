#include "dropbox/DropboxTokenSource.h"

namespace TolvenmarkDropbox {

DropboxTokenSource::DropboxTokenSource(DropboxOAuth oauth, std::string refreshToken, DropboxOAuth::Clock now)
    : oauth_(std::move(oauth)), refreshToken_(std::move(refreshToken)), now_(std::move(now)) {}

std::string DropboxTokenSource::accessToken() {
    std::promise<DropboxTokens> promise;
    {
        std::unique_lock lock(lock_);
        if (current_ && current_->expiresAt - now_() > margin) return current_->accessToken;
        if (refreshing_) {
            auto flight = *refreshing_;
            lock.unlock();
            return flight.get().accessToken;
        }
        refreshing_ = promise.get_future().share();
    }
    try {
        DropboxTokens tokens = oauth_.refresh(refreshToken_);
        {
            std::lock_guard lock(lock_);
            current_ = tokens;
            refreshing_.reset();
        }
        promise.set_value(tokens);
        return tokens.accessToken;
    } catch (...) {
        {
            std::lock_guard lock(lock_);
            refreshing_.reset();
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

void DropboxTokenSource::invalidate() {
    std::lock_guard lock(lock_);
    current_.reset();
}

void DropboxTokenSource::invalidate(const std::string& refusedToken) {
    std::lock_guard lock(lock_);
    if (current_ && current_->accessToken == refusedToken) current_.reset();
}

}  // namespace TolvenmarkDropbox
