/*
 * Reads an environment variable that can replace a service's base URL, and words the error for a
 * refused value.
 */
#include "platform/http/EndpointOverride.h"

#include <cstdlib>

namespace TolvenmarkHTTP {

std::optional<std::string> endpointOverride(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    // Copied because a later change to the environment may overwrite the text getenv() points to.
    return std::string(value);
}

std::string refusedEndpointOverride(const char* variable, std::string_view what) {
    return std::string(variable) + " must be an http or https " + std::string(what) +
           " of this machine such as http://127.0.0.1:8080 (localhost, 127.x.x.x or [::1], no path): it only "
           "points tests at a local fake.";
}

}  // namespace TolvenmarkHTTP
