/*
 * Builds and takes apart the query text of URLs and builds form bodies. One encoder serves two
 * sets of kept characters: percentEncode(), which formBody() uses for values, keeps only the
 * unreserved ones, while urlWithQuery() also leaves punctuation that a query may hold.
 * queryItems() splits first and decodes after, so an encoded separator stays part of its name or
 * value.
 */
#include "platform/oauth/URLQuery.h"

namespace TolvenmarkOAuth {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Characters a query may carry as they are; "+", "&" and "=" are left out on purpose.
bool isQuerySafe(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';': case ':': case '@':
        case '/': case '?': return true;
        default: return false;
    }
}

template <class Keep>
std::string encode(std::string_view text, Keep keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text too; "+"
    // is 0x2B and becomes "%2B".
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two more characters: "%41" decodes to "A", while "%4" at the end fails
        // the whole text.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string percentEncode(std::string_view text) { return encode(text, isUnreserved); }

CloudCore::Bytes formBody(const std::map<std::string, std::string>& form) {
    std::string text;
    for (const auto& [name, value] : form) {
        if (!text.empty()) text += '&';
        // Names go in unencoded, so callers must pass names that need no escaping; the map yields
        // them in sorted order.
        text += name;
        text += '=';
        text += percentEncode(value);
    }
    return CloudCore::bytesFrom(text);
}

// Nothing comes back both for a missing name and for one written without "="; of duplicates the
// first counts, even when it has no value.
std::optional<std::string> queryValue(std::string_view name, const std::vector<URLQueryItem>& items) {
    for (const auto& item : items)
        if (item.name == name) return item.value;
    return std::nullopt;
}

std::vector<URLQueryItem> queryItems(std::string_view url) {
    auto fragment = url.find('#');
    if (fragment != std::string_view::npos) url = url.substr(0, fragment);
    auto mark = url.find('?');
    if (mark == std::string_view::npos) return {};
    std::string_view query = url.substr(mark + 1);
    std::vector<URLQueryItem> items;
    while (true) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        auto eq = part.find('=');
        auto name = percentDecode(part.substr(0, eq));
        // One bad escape discards every item, so a caller never gets part of a query.
        if (!name) return {};
        URLQueryItem item{*name, std::nullopt};
        // "a=1&b=&c" gives a the value "1", b an empty value and c none.
        if (eq != std::string_view::npos) {
            auto value = percentDecode(part.substr(eq + 1));
            if (!value) return {};
            item.value = *value;
        }
        items.push_back(std::move(item));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return items;
}

std::string urlWithQuery(std::string_view url, const std::vector<URLQueryItem>& items) {
    auto fragment = url.find('#');
    std::string_view tail = fragment == std::string_view::npos ? std::string_view() : url.substr(fragment);
    std::string_view head = url.substr(0, fragment);
    // A query already in the URL is replaced, not extended: "/p?a=1#f" with b=2 becomes
    // "/p?b=2#f", and an empty list just removes the old query.
    head = head.substr(0, head.find('?'));
    std::string out(head);
    if (!items.empty()) {
        out += '?';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += '&';
            first = false;
            out += encode(item.name, isQuerySafe);
            if (item.value) {
                out += '=';
                out += encode(*item.value, isQuerySafe);
            }
        }
    }
    out += tail;
    return out;
}

}  // namespace TolvenmarkOAuth
