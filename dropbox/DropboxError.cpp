/*
 * Maps failures to what the user and the volume see: caseOf gives each kind its text, POSIX code
 * and drive state, and networkFailure wraps a transport exception as a network error.
 */
#include "dropbox/DropboxError.h"

#include <cerrno>

namespace TolvenmarkDropbox {

using State = CloudCore::MountStatus::State;

DropboxError DropboxError::networkFailure(const std::exception& failure) {
    // The pointer form of dynamic_cast gives null for other exception types, which then fall back
    // to what().
    if (auto error = dynamic_cast<const CloudCore::Error*>(&failure)) return network(error->description());
    return network(failure.what());
}

TolvenmarkOAuth::ServiceErrorCase DropboxError::caseOf(Kind kind) {
    switch (kind) {
        // Losing the network marks the drive offline, while refusals such as notFound or conflict
        // leave it connected.
        case Kind::network: return {"Can't reach Dropbox: ", ENOTCONN, State::offline};
        case Kind::authenticationFailed:
            return {"Dropbox sign-in is no longer valid: ", EACCES, State::authenticationFailed};
        case Kind::invalidConfiguration: return {"", EINVAL, State::error};
        case Kind::forbidden: return {"Dropbox refused the request: ", EACCES, State::connected};
        case Kind::server: return {"Dropbox error ", EIO, State::error};
        case Kind::notFound: return {"Not found on Dropbox.", ENOENT, State::connected};
        case Kind::conflict: return {"Something with that name is already there.", EEXIST, State::connected};
        case Kind::insufficientSpace: return {"Your Dropbox is full.", ENOSPC, State::connected};
        case Kind::rateLimited: return {"Dropbox is rate limiting requests; try again shortly.", EAGAIN, State::error};
        case Kind::readOnly: return {"This drive is read-only.", EROFS, State::connected};
    }
    // Reached only by a value outside the enumerators; a new kind needs its own case above.
    return {"", EIO, State::error};
}

}  // namespace TolvenmarkDropbox
