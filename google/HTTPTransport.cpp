/*
 * Looks up and replaces header fields without regard to letter case.
 */
#include "google/HTTPTransport.h"

#include <strings.h>

namespace TolvenmarkGoogle {

namespace {
bool sameName(std::string_view a, std::string_view b) {
    // Equal sizes are required first, as strncasecmp alone would accept a mere prefix.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
    for (const auto& [field, value] : fields)
        if (sameName(field, name)) return value;
    return std::nullopt;
}

void HTTPRequest::setValue(std::string value, std::string_view field) {
    // Erases every match before appending, so setting "content-type" over two "Content-Type"
    // fields leaves one, at the end.
    std::erase_if(headers, [&](const auto& entry) { return sameName(entry.first, field); });
    headers.emplace_back(std::string(field), std::move(value));
}

}  // namespace TolvenmarkGoogle
