/*
 * Keeps the text, errno and drive state of each error kind in one switch. A refused sign-in and a
 * refused request both answer EACCES, but the latter leaves the drive connected.
 */
#include "google/GoogleDriveError.h"

#include <cerrno>

namespace TolvenmarkGoogle {

using State = CloudCore::MountStatus::State;

TolvenmarkOAuth::ServiceErrorCase GoogleDriveError::caseOf(Kind kind) {
    switch (kind) {
        case Kind::network: return {"Can't reach Google Drive: ", ENOTCONN, State::offline};
        // Linux has no EAUTH: a refused sign-in answers EACCES.
        case Kind::authenticationFailed:
            return {"Google sign-in is no longer valid: ", EACCES, State::authenticationFailed};
        case Kind::invalidConfiguration: return {"", EINVAL, State::error};
        case Kind::forbidden: return {"Google Drive refused the request: ", EACCES, State::connected};
        case Kind::server: return {"Google Drive error ", EIO, State::error};
        case Kind::notFound: return {"Not found on Google Drive.", ENOENT, State::connected};
        case Kind::rateLimited:
            return {"Google Drive is rate limiting requests; try again shortly.", EAGAIN, State::error};
        case Kind::readOnly: return {"Google Drive drives are read-only in this version.", EROFS, State::connected};
    }
    // Reached just by a value outside the enumerators; with no default label above, compilers can
    // warn when a new kind has no case.
    return {"", EIO, State::error};
}

}  // namespace TolvenmarkGoogle
