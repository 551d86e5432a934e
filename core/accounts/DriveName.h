#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"

namespace TolvenmarkSFTP {

// The rules for a drive's name (an account's displayName): cleaning, refusal messages, and a free
// name when the wanted one is taken. Characters are user-perceived characters (grapheme clusters).
class DriveName {
public:
    static constexpr std::size_t maxLength = 40;

    // White space (a character whose first code point is White_Space) removed at both ends and every
    // inner run of it replaced by one space.
    static std::string clean(std::string_view name);

    // Why the name can't be used, or nothing when it can. Names of other drives are compared without
    // regard to case or diacritics; the account with the id `excluding` is left out.
    static std::optional<std::string> problem(std::string_view name, const std::optional<CloudCore::UUID>& excluding,
                                              const std::vector<SFTPAccount>& accounts);

    // The name itself when it has no problem, else the first of "name 2", "name 3", ... that has none
    // (as built, not cleaned). When no number can help (the name has another problem, or every free
    // candidate is too long) the name is returned unchanged.
    static std::string suggestion(std::string_view name, const std::vector<SFTPAccount>& accounts);
};

}  // namespace TolvenmarkSFTP
