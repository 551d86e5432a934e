#pragma once
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "core/Dates.h"
#include "google/GoogleOAuth.h"
#include "google/GoogleTokens.h"

namespace TolvenmarkGoogle {

// Hands the Drive client a valid access token for every request. Reuses the last token while
// more than 60 seconds of it remain, otherwise refreshes it with the refresh token it was given
// (never replaced, never written anywhere). Tokens live in memory only.
//
// Thread safety: any number of threads may ask at once; at most one refresh runs at a time and
// every caller that asks meanwhile waits for it and gets its token or its error. The lock guards
// `current_` and `refreshing_` only; it is never held across the token request.
class GoogleTokenSource {
public:
    GoogleTokenSource(GoogleOAuth oauth, std::string refreshToken, std::function<CloudCore::Date()> now);

    // A token with more than 60 seconds left; throws what the refresh throws (GoogleDriveError).
    std::string accessToken();
    // Forgets the current token, so the next call refreshes; a refresh in flight finishes and
    // stores its result.
    void invalidate();
    // Forgets the current token only when it is the one that was refused: a request that comes
    // back 401 after another one already brought a fresh token leaves that token alone.
    void invalidate(const std::string& refusedToken);

    static constexpr std::chrono::seconds reuseMargin{60};

private:
    const GoogleOAuth oauth_;
    const std::string refreshToken_;
    const std::function<CloudCore::Date()> now_;

    std::mutex lock_;
    std::optional<GoogleTokens> current_;
    std::shared_future<GoogleTokens> refreshing_;  // valid while a refresh runs
};

}  // namespace TolvenmarkGoogle
