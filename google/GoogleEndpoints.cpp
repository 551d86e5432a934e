#include "google/GoogleEndpoints.h"

#include <cstdlib>

#include "google/GoogleDriveError.h"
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
    const char* value = std::getenv(environmentVariable);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

GoogleEndpoints GoogleEndpoints::fromEnvironment() {
    auto base = overrideFromEnvironment();
    if (!base) return google();
    auto endpoints = at(*base);
    if (!endpoints)
        throw GoogleDriveError::invalidConfiguration(
            std::string(environmentVariable) +
            " must be an http or https URL of this machine such as http://127.0.0.1:8080 (localhost, "
            "127.x.x.x or [::1], no path): it only points tests at a local fake.");
    return *endpoints;
}

}  // namespace TolvenmarkGoogle
