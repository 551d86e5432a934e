#include "dropbox/DropboxEndpoints.h"

#include <cstdlib>

#include "dropbox/DropboxError.h"
#include "platform/http/HTTPTransport.h"

namespace TolvenmarkDropbox {

DropboxEndpoints DropboxEndpoints::standard() {
    return DropboxEndpoints{
        "https://api.dropboxapi.com/2/",
        "https://content.dropboxapi.com/2/",
        "https://www.dropbox.com/oauth2/authorize",
        "https://api.dropboxapi.com/oauth2/token",
        "https://api.dropboxapi.com/2/auth/token/revoke",
    };
}

std::optional<DropboxEndpoints> DropboxEndpoints::at(std::string_view origin) {
    auto base = TolvenmarkHTTP::loopbackOrigin(origin);
    if (!base) return std::nullopt;
    return DropboxEndpoints{*base + "/2/", *base + "/2/", *base + "/oauth2/authorize", *base + "/oauth2/token",
                            *base + "/2/auth/token/revoke"};
}

std::optional<std::string> DropboxEndpoints::environmentOverride() {
    const char* value = std::getenv(overrideVariable);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

DropboxEndpoints DropboxEndpoints::fromEnvironment() {
    auto value = environmentOverride();
    if (!value) return standard();
    auto endpoints = at(*value);
    if (!endpoints)
        throw DropboxError::invalidConfiguration(std::string(overrideVariable) +
                                                 " must be an http or https origin of this machine such as http://127.0.0.1:8080 "
                                                 "(localhost, 127.x.x.x or [::1], no path): it only points tests at a "
                                                 "local fake.");
    return *endpoints;
}

}  // namespace TolvenmarkDropbox
