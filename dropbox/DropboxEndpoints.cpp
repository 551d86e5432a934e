/*
 * Builds the set of service addresses, either the public hosts or one loopback origin that takes
 * the same paths, with the choice between them made from an environment variable.
 */
#include "dropbox/DropboxEndpoints.h"

#include "dropbox/DropboxError.h"
#include "platform/http/EndpointOverride.h"
#include "platform/http/HTTPTransport.h"

namespace TolvenmarkDropbox {

DropboxEndpoints DropboxEndpoints::standard() {
    // The fields are filled by position and are all strings, so a swapped pair would still
    // compile; keep the order of the struct here and in at().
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
    // The paths bring their own leading "/", and both RPC and content routes share one base.
    return DropboxEndpoints{*base + "/2/", *base + "/2/", *base + "/oauth2/authorize", *base + "/oauth2/token",
                            *base + "/2/auth/token/revoke"};
}

std::optional<std::string> DropboxEndpoints::environmentOverride() {
    return TolvenmarkHTTP::endpointOverride(overrideVariable);
}

DropboxEndpoints DropboxEndpoints::fromEnvironment() {
    return TolvenmarkHTTP::endpointsFromEnvironment<DropboxError>(overrideVariable, "origin", &standard, &at);
}

}  // namespace TolvenmarkDropbox
