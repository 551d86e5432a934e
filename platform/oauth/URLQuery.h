#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.h"

namespace TolvenmarkOAuth {

// One item of a URL's query: a name and a value that may be absent ("a" in "?a&b=1").
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// The body of a form POST (application/x-www-form-urlencoded): the fields sorted by name, each
// written as the name, "=" and the value with every byte but ASCII letters, digits and "-._~"
// percent-encoded (upper-case hex); joined by "&". An empty form gives an empty body.
CloudCore::Bytes formBody(const std::map<std::string, std::string>& form);

// The value of the first item named exactly `name` (case-sensitive); nothing when no item has the
// name or that first item has no value. Later items of the same name are never looked at.
std::optional<std::string> queryValue(std::string_view name, const std::vector<URLQueryItem>& items);

// The query items of a URL, percent-decoded ("+" stays "+"); empty when the URL has no query or
// its query is not validly percent-encoded.
std::vector<URLQueryItem> queryItems(std::string_view url);

// The URL with its query replaced by the items, percent-encoded for a query; "+", "&" and "=" are
// always encoded, so values such as Drive queries reach the server unchanged.
std::string urlWithQuery(std::string_view url, const std::vector<URLQueryItem>& items);

// Percent-encoding: every byte but ASCII letters, digits and "-._~" becomes "%XX".
std::string percentEncode(std::string_view text);

}  // namespace TolvenmarkOAuth
