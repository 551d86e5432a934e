#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace TolvenmarkDropbox {

// Where the Dropbox services are reached: Dropbox's own hosts over HTTPS unless a caller names
// another origin on purpose (tests point every endpoint at a local fake). An account file never
// chooses the endpoints.
struct DropboxEndpoints {
    std::string rpcBase;        // RPC routes under "/2/"
    std::string contentBase;    // content routes (uploads, downloads) under "/2/"
    std::string authorizePage;  // the sign-in page, "/oauth2/authorize"
    std::string token;          // the token endpoint, "/oauth2/token"
    std::string revoke;         // token revocation, "/2/auth/token/revoke"

    // The environment variable that moves every endpoint to one origin.
    static constexpr const char* overrideVariable = "TOLVENMARK_DROPBOX_BASE_URL";

    // Dropbox's real endpoints.
    static DropboxEndpoints standard();
    // Every endpoint with its path on one origin of this machine, "http://host[:port]" or
    // "https://host[:port]" with a loopback host (a trailing "/" is allowed); nothing for any other
    // text or host, so no override can send a token off this machine.
    static std::optional<DropboxEndpoints> at(std::string_view origin);
    // The value of the override variable when it is set and not empty.
    static std::optional<std::string> environmentOverride();
    // standard(), or at() of the override variable when it is set. Throws DropboxError
    // invalidConfiguration when the variable is set to anything at() refuses.
    static DropboxEndpoints fromEnvironment();

    friend bool operator==(const DropboxEndpoints&, const DropboxEndpoints&) = default;
};

}  // namespace TolvenmarkDropbox
