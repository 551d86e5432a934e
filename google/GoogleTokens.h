#pragma once
#include <optional>
#include <string>

#include "core/Dates.h"

namespace TolvenmarkGoogle {

// What Google's token endpoint yields. Holds secrets: never log or print any of it.
struct GoogleTokens {
    std::string accessToken;
    CloudCore::Date expiresAt{};
    std::optional<std::string> refreshToken;
    // The granted scopes, space-separated, as the response gave them.
    std::optional<std::string> scope;

    static constexpr const char* fullDriveScope = "https://www.googleapis.com/auth/drive";
    static constexpr const char* appFilesScope = "https://www.googleapis.com/auth/drive.file";

    // True when no scope was reported or the full Drive scope was granted.
    bool canWriteDrive() const;
    // True when no scope was reported or the full Drive or the per-file scope was granted.
    bool canWriteAppFiles() const;

    friend bool operator==(const GoogleTokens&, const GoogleTokens&) = default;
};

}  // namespace TolvenmarkGoogle
