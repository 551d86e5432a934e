#pragma once
#include <chrono>
#include <string>

#include "dropbox/DropboxOAuth.h"
#include "platform/oauth/TokenSource.h"

namespace TolvenmarkDropbox {

// Hands the Dropbox API client a valid access token: the last one while it has more than 120
// seconds left, otherwise a new one from a refresh with the refresh token given at creation (which
// is never replaced, nor written anywhere). One refresh at a time: callers that arrive while one
// runs wait for it and get its token or its error. A failed refresh is not kept: the next call
// tries again. Tokens live in memory only (see TolvenmarkOAuth::TokenSource).
//
// accessToken() throws what the refresh throws (DropboxError). invalidate() forgets the current
// token; invalidate(refused) only when it is the one Dropbox refused.
class DropboxTokenSource : public TolvenmarkOAuth::TokenSource {
public:
    // The margin below which a token counts as stale.
    static constexpr std::chrono::seconds margin{120};

    DropboxTokenSource(DropboxOAuth oauth, std::string refreshToken, DropboxOAuth::Clock now = CloudCore::now);

    const DropboxOAuth& oauth() const { return oauth_; }

private:
    const DropboxOAuth oauth_;
};

}  // namespace TolvenmarkDropbox
