#include "google/GoogleEndpoints.h"

#include <cstdlib>

#include "google/GoogleDriveError.h"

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
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view rest;
    if (base.starts_with("http://")) rest = base.substr(7);
    else if (base.starts_with("https://")) rest = base.substr(8);
    else return std::nullopt;
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed) return std::nullopt;
    }
    std::string b(base);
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
        throw GoogleDriveError::invalidConfiguration(std::string(environmentVariable) +
                                                     " must be an http or https URL with a host and no path.");
    return *endpoints;
}

}  // namespace TolvenmarkGoogle
