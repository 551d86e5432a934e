/*
 * Holds the text checks behind requests: header fields are found and replaced without regard to
 * case, and a base URL is accepted only when it names this machine. loopbackOrigin() cuts scheme,
 * host and port out of the text without decoding anything, then leaves the host to
 * isLoopbackHost() and the port to decimalAtMost(). A path, query or user information stays in one
 * of those two pieces and fails there.
 */
#include "platform/http/HTTPTransport.h"

#include <strings.h>

namespace TolvenmarkHTTP {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The views need not end in a null byte, so the lengths are compared first and bound
    // strncasecmp.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number of at most `digits` digits that is at most `limit`.
bool decimalAtMost(std::string_view text, std::size_t digits, unsigned limit) {
    // Checking the length before the loop keeps value from overflowing: with 5 digits it reaches
    // 99999 at most.
    if (!allDigits(text) || text.size() > digits) return false;
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= limit;
}

}  // namespace

std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
    for (const auto& [field, value] : fields)
        if (sameName(field, name)) return value;
    return std::nullopt;
}

void HTTPRequest::setValue(std::string value, std::string_view field) {
    std::erase_if(headers, [&](const auto& entry) { return sameName(entry.first, field); });
    headers.emplace_back(std::string(field), std::move(value));
}

HTTPReplyTooLarge::HTTPReplyTooLarge(int status, std::size_t limit)
    : HTTPTransportError("The server's reply is larger than the " + std::to_string(limit) +
                         " bytes this request can need."),
      status_(status) {}

bool isLoopbackHost(std::string_view host) {
    if (sameName(host, "localhost")) return true;
    if (host == "[::1]" || host == "::1") return true;
    // 127.a.b.c: the first part exactly "127" (a leading zero would make it octal to some parsers).
    if (!host.starts_with("127.")) return false;
    std::string_view rest = host.substr(4);
    for (int part = 0; part < 3; ++part) {
        auto dot = rest.find('.');
        // The last part takes all that remains, so 127.0.0.1.5 leaves "1.5" here and fails as a
        // number.
        std::string_view piece = part < 2 ? rest.substr(0, dot) : rest;
        if (part < 2 && dot == std::string_view::npos) return false;
        if (!decimalAtMost(piece, 3, 255)) return false;
        if (part < 2) rest = rest.substr(dot + 1);
    }
    return true;
}

std::optional<std::string> loopbackOrigin(std::string_view base) {
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view rest;
    if (base.starts_with("http://")) rest = base.substr(7);
    else if (base.starts_with("https://")) rest = base.substr(8);
    else return std::nullopt;
    std::string_view host = rest, port;
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Brackets are handled before any search for a port because the address itself holds
        // colons; "[::1]:8080" gives host "[::1]" and port "8080".
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (!port.empty() && !decimalAtMost(port, 5, 65535)) return std::nullopt;
    if (host == "::1" || !isLoopbackHost(host)) return std::nullopt;
    return std::string(base);
}

}  // namespace TolvenmarkHTTP
