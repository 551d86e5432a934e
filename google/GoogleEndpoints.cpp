/*
 * Supplies the five URLs that the OAuth and Drive clients send to, either on fixed Google hosts or
 * with the same paths on a loopback origin. fromEnvironment hands both builders to a shared helper
 * along with the variable's name.
 */
#include "google/GoogleEndpoints.h"

#include "google/GoogleDriveError.h"
#include "platform/http/EndpointOverride.h"
#include "platform/http/HTTPTransport.h"

namespace TolvenmarkGoogle {

GoogleEndpoints GoogleEndpoints::google() {
    return {
        "https://accounts.google.com/o/oauth2/v2/auth",
        "https://oauth2.googleapis.com/token",
        "https://oauth2.googleapis.com/revoke",
        "https://www.googleapis.com/drive/v3/",
        "https://www.googleapis.com/upload/drive/v3/",
    };
}

std::optional<GoogleEndpoints> GoogleEndpoints::at(std::string_view base) {
    auto origin = TolvenmarkHTTP::loopbackOrigin(base);
    if (!origin) return std::nullopt;
    const std::string& b = *origin;
    return GoogleEndpoints{b + "/o/oauth2/v2/auth", b + "/token", b + "/revoke", b + "/drive/v3/", b + "/upload/drive/v3/"};
}

std::optional<std::string> GoogleEndpoints::overrideFromEnvironment() {
    return TolvenmarkHTTP::endpointOverride(environmentVariable);
}

GoogleEndpoints GoogleEndpoints::fromEnvironment() {
    return TolvenmarkHTTP::endpointsFromEnvironment<GoogleDriveError>(environmentVariable, "URL", &google, &at);
}

}  // namespace TolvenmarkGoogle
