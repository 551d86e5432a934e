#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/Dates.h"
#include "google/GoogleOAuth.h"
#include "google/GoogleTokens.h"
#include "platform/oauth/TokenSource.h"

namespace TolvenmarkGoogle {

// Hands the Drive client a valid access token for every request. Reuses the last token while
// more than 60 seconds of it remain, otherwise refreshes it with the refresh token it was given
// (never replaced, never written anywhere). Tokens live in memory only.
//
// Thread safety: any number of threads may ask at once; at most one refresh runs at a time and
// every caller that asks meanwhile waits for it and gets its token or its error (see
// TolvenmarkOAuth::TokenSource).
//
// accessToken() throws what the refresh throws (GoogleDriveError). invalidate() forgets the
// current token; invalidate(refused) only when it is the refused one.
class GoogleTokenSource : public TolvenmarkOAuth::TokenSource {
public:
    GoogleTokenSource(GoogleOAuth oauth, std::string refreshToken, std::function<CloudCore::Date()> now);

    static constexpr std::chrono::seconds reuseMargin{60};
};

}  // namespace TolvenmarkGoogle
