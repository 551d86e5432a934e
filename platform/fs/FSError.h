#pragma once
#include <optional>
#include <string>

namespace TolvenmarkFS {

// The error object handed to a reply: a POSIX-domain error (an errno value, with or without a
// description) or a file-system-domain error (only the invalid directory cookie is used).
struct FSError {
    enum class Domain { posix, fileSystem };

    // File-system-domain code: a directory cookie that no longer matches the listing.
    static constexpr int invalidDirectoryCookie = 4506;

    Domain domain = Domain::posix;
    int code = 0;
    // The localized description; absent for a plain refusal.
    std::optional<std::string> localizedDescription;

    static FSError posix(int code) { return FSError{Domain::posix, code, std::nullopt}; }
    static FSError posix(int code, std::string description) {
        return FSError{Domain::posix, code, std::move(description)};
    }
    static FSError fileSystem(int code) { return FSError{Domain::fileSystem, code, std::nullopt}; }

    bool isPOSIX() const { return domain == Domain::posix; }
    // The description, or a generic text built from the code.
    std::string description() const;

    friend bool operator==(const FSError&, const FSError&) = default;
};

}  // namespace TolvenmarkFS
