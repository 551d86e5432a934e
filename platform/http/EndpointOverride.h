#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace TolvenmarkHTTP {

// The value of the environment variable that moves every endpoint of a service to one base, when
// it is set and not empty. Only tests set it, to point a client at a local fake; an account file
// never chooses the endpoints.
std::optional<std::string> endpointOverride(const char* variable);

// Why an override was refused: "<variable> must be an http or https <what> of this machine such as
// ...". `what` is the service's word for the base ("URL", "origin").
std::string refusedEndpointOverride(const char* variable, std::string_view what);

// A service's endpoints as the environment chooses them: standard() when `variable` is unset or
// empty, else at() of its value, where at() yields nothing for anything but a base on this
// machine (see loopbackOrigin). Throws Error::invalidConfiguration (refusedEndpointOverride) when
// at() refuses the value: a mistyped override never sends a test's requests to the real service,
// and no override sends them to another machine.
template <class Error, class Endpoints>
Endpoints endpointsFromEnvironment(const char* variable, std::string_view what, Endpoints (*standard)(),
                                   std::optional<Endpoints> (*at)(std::string_view)) {
    auto base = endpointOverride(variable);
    if (!base) return standard();
    if (auto endpoints = at(*base)) return *endpoints;
    throw Error::invalidConfiguration(refusedEndpointOverride(variable, what));
}

}  // namespace TolvenmarkHTTP
