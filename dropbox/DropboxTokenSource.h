#pragma once
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "dropbox/DropboxOAuth.h"

namespace TolvenmarkDropbox {

// Hands the Dropbox API client a valid access token: the last one while it has more than 120
// seconds left, otherwise a new one from a refresh with the refresh token given at creation (which
// is never replaced, nor written anywhere). One refresh at a time: callers that arrive while one
// runs wait for it and get its token or its error. A failed refresh is not kept: the next call
// tries again. Tokens live in memory only.
//
// Thread safety: any thread. The lock guards `current_` and `refreshing_` only; the refresh runs
// on the thread of the caller that started it, outside the lock.
class DropboxTokenSource {
public:
    // The margin below which a token counts as stale.
    static constexpr std::chrono::seconds margin{120};

    DropboxTokenSource(DropboxOAuth oauth, std::string refreshToken, DropboxOAuth::Clock now = CloudCore::now);

    // A token to send; throws what the refresh throws (DropboxError).
    std::string accessToken();
    // Forgets the current token; a refresh in flight goes on.
    void invalidate();
    // Forgets the current token only when it is the one Dropbox refused: a request that comes back
    // 401 after another one already brought a fresh token leaves that token alone.
    void invalidate(const std::string& refusedToken);

    const DropboxOAuth& oauth() const { return oauth_; }

private:
    const DropboxOAuth oauth_;
    const std::string refreshToken_;
    const DropboxOAuth::Clock now_;

    std::mutex lock_;
    std::optional<DropboxTokens> current_;
    std::optional<std::shared_future<DropboxTokens>> refreshing_;
};

}  // namespace TolvenmarkDropbox
