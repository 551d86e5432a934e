/*
 * Decides whether a token's granted scopes allow writing, by looking for an accepted scope in the
 * space-separated list.
 */
#include "google/GoogleTokens.h"

#include <initializer_list>
#include <string_view>

namespace TolvenmarkGoogle {

namespace {
bool grants(const std::optional<std::string>& scope, std::initializer_list<std::string_view> wanted) {
    if (!scope) return true;
    std::string_view rest = *scope;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        std::string_view entry = rest.substr(0, space);
        // Whole entries are compared because the full Drive scope is a prefix of the "drive.file"
        // one; a substring search would confuse them.
        for (auto w : wanted)
            if (!entry.empty() && entry == w) return true;
        if (space == std::string_view::npos) break;
        rest = rest.substr(space + 1);
    }
    return false;
}
}  // namespace

bool GoogleTokens::canWriteDrive() const { return grants(scope, {fullDriveScope}); }

bool GoogleTokens::canWriteAppFiles() const { return grants(scope, {fullDriveScope, appFilesScope}); }

}  // namespace TolvenmarkGoogle
