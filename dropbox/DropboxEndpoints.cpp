#include "dropbox/DropboxEndpoints.h"

#include <cstdlib>

#include "dropbox/DropboxError.h"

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
    std::string_view rest;
    if (origin.rfind("http://", 0) == 0) rest = origin.substr(7);
    else if (origin.rfind("https://", 0) == 0) rest = origin.substr(8);
    else return std::nullopt;
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
        if (!allowed) return std::nullopt;
    }
    std::string base(origin.substr(0, origin.size() - (origin.back() == '/' ? 1 : 0)));
    return DropboxEndpoints{base + "/2/", base + "/2/", base + "/oauth2/authorize", base + "/oauth2/token",
                            base + "/2/auth/token/revoke"};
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
                                                 " must be an http or https origin such as http://127.0.0.1:8080.");
    return *endpoints;
}

}  // namespace TolvenmarkDropbox
