#pragma once
#include <exception>

#include "platform/oauth/ServiceError.h"

namespace TolvenmarkDropbox {

// The kinds of DropboxError, in their declaration order.
enum class DropboxErrorKind {
    network,
    authenticationFailed,
    invalidConfiguration,
    forbidden,
    server,
    notFound,
    conflict,
    insufficientSpace,
    rateLimited,
    readOnly,
};

// The one error of the Dropbox provider, thrown by its OAuth client, token source, API client and
// the provider itself. Each case carries a user-facing description, the POSIX code the volume
// answers with and the drive state it implies (connected: the error says nothing about the
// connection). Linux has no EAUTH: a sign-in that is no longer valid answers EACCES. The cases
// and payloads are those of ServiceError, with conflict and insufficientSpace added.
class DropboxError : public TolvenmarkOAuth::ServiceError<DropboxError, DropboxErrorKind> {
public:
    static DropboxError conflict() { return make(Kind::conflict); }
    static DropboxError insufficientSpace() { return make(Kind::insufficientSpace); }
    // `network` for a failed exchange, carrying the failure's description (what() for errors
    // that are not the system's own).
    static DropboxError networkFailure(const std::exception& failure);

private:
    using Base = TolvenmarkOAuth::ServiceError<DropboxError, DropboxErrorKind>;
    friend Base;
    DropboxError() = default;
    static TolvenmarkOAuth::ServiceErrorCase caseOf(Kind kind);
};

}  // namespace TolvenmarkDropbox
