/*
 * Tells Google's own document types apart from folders and turns Drive's decimal size text into a
 * number.
 */
#include "google/DriveFile.h"

#include <charconv>

namespace TolvenmarkGoogle {

bool DriveFile::isGoogleNative() const {
    return std::string_view(mimeType).starts_with("application/vnd.google-apps.") && !isFolder();
}

std::int64_t DriveFile::byteSize() const { return size ? parseDecimal(*size).value_or(0) : 0; }

std::optional<std::int64_t> DriveFile::parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts a minus but no plus, so with the plus cut off "+-5" would otherwise
        // pass as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace TolvenmarkGoogle
