/*
 * Moves an OAuth client and a refresh token into the refresh step handed to the base TokenSource,
 * which does the rest.
 */
#include "google/GoogleTokenSource.h"

#include "google/GoogleDriveError.h"

namespace TolvenmarkGoogle {

GoogleTokenSource::GoogleTokenSource(GoogleOAuth oauth, std::string refreshToken, std::function<CloudCore::Date()> now)
    : TokenSource(reuseMargin, std::move(now), refreshThrough(std::move(oauth), std::move(refreshToken)),
                  copying<GoogleDriveError>()) {}

}  // namespace TolvenmarkGoogle
