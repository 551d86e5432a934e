#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace TolvenmarkGoogle {

// Where the Google OAuth and Drive clients send their requests. Google's real hosts unless a
// caller passes another base explicitly (tests, through a constructor argument or the
// environment variable below); nothing read from an account file can change them.
struct GoogleEndpoints {
    std::string authorization;  // the sign-in page, path "/o/oauth2/v2/auth"
    std::string token;          // path "/token"
    std::string revocation;     // path "/revoke"
    std::string drive;          // the Drive API, path "/drive/v3/"
    std::string upload;         // the Drive upload endpoint, path "/upload/drive/v3/"

    // Google's own HTTPS endpoints.
    static GoogleEndpoints google();
    // Every endpoint at one base "http(s)://host[:port]" of this machine (its scheme and host
    // replace Google's); nothing when the base is not of that form or names any other host, so
    // no override can send a token off this machine.
    static std::optional<GoogleEndpoints> at(std::string_view base);

    // The variable that redirects every Google endpoint of the process to one base.
    static constexpr const char* environmentVariable = "TOLVENMARK_GOOGLE_BASE_URL";
    // The variable's value when it is set and not empty.
    static std::optional<std::string> overrideFromEnvironment();
    // google(), or at() of the variable when it is set. Throws GoogleDriveError::invalidConfiguration
    // when the variable is set to anything at() refuses: a mistyped override never sends a test's
    // requests to Google, and no override sends them to another machine.
    static GoogleEndpoints fromEnvironment();

    friend bool operator==(const GoogleEndpoints&, const GoogleEndpoints&) = default;
};

}  // namespace TolvenmarkGoogle
