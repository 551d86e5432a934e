#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Dates.h"

namespace TolvenmarkGoogle {

// One Drive file or folder as the Drive API describes it.
struct DriveFile {
    std::string id;
    std::string name;
    std::string mimeType;
    std::optional<std::string> size;  // decimal text, as Drive sends it
    std::optional<CloudCore::Date> modifiedTime;
    std::optional<CloudCore::Date> createdTime;
    std::optional<std::string> md5Checksum;

    static constexpr const char* folderMimeType = "application/vnd.google-apps.folder";

    bool isFolder() const { return mimeType == folderMimeType; }
    // Google's own documents (Docs, Sheets, shortcuts...): a Google type that is not a folder.
    bool isGoogleNative() const;
    // `size` as a 64-bit integer (optional sign); 0 when absent, malformed or out of range.
    std::int64_t byteSize() const;

    // A decimal 64-bit integer with an optional leading "+" or "-"; nothing for anything else.
    static std::optional<std::int64_t> parseDecimal(std::string_view text);

    friend bool operator==(const DriveFile&, const DriveFile&) = default;
};

// The account summary of about(): the user and the storage quota.
struct DriveAbout {
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> usage;

    friend bool operator==(const DriveAbout&, const DriveAbout&) = default;
};

}  // namespace TolvenmarkGoogle
