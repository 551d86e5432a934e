#pragma once
#include "platform/oauth/ServiceError.h"

namespace TolvenmarkGoogle {

// The kinds of GoogleDriveError, in their declaration order.
enum class GoogleDriveErrorKind {
    network,
    authenticationFailed,
    invalidConfiguration,
    forbidden,
    server,
    notFound,
    rateLimited,
    readOnly,
};

// The one error of the Google Drive subsystem, thrown by the HTTP transport, the OAuth client,
// the token source, the Drive REST client and the provider alike. Each case gives a user-facing
// description, the POSIX code the volume answers with and the drive state it implies (connected
// meaning the error says nothing about the connection). The cases and their payloads are those
// of ServiceError: network, authenticationFailed, invalidConfiguration and forbidden carry a
// message, server a status and a message.
class GoogleDriveError : public TolvenmarkOAuth::ServiceError<GoogleDriveError, GoogleDriveErrorKind> {
private:
    using Base = TolvenmarkOAuth::ServiceError<GoogleDriveError, GoogleDriveErrorKind>;
    friend Base;
    GoogleDriveError() = default;
    static TolvenmarkOAuth::ServiceErrorCase caseOf(Kind kind);
};

}  // namespace TolvenmarkGoogle
