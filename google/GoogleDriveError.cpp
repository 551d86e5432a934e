#include "google/GoogleDriveError.h"

#include <cerrno>

namespace TolvenmarkGoogle {

using State = CloudCore::MountStatus::State;

std::string GoogleDriveError::errorDescription() const {
    switch (kind_) {
        case Kind::network: return "Can't reach Google Drive: " + message_;
        case Kind::authenticationFailed: return "Google sign-in is no longer valid: " + message_;
        case Kind::invalidConfiguration: return message_;
        case Kind::forbidden: return "Google Drive refused the request: " + message_;
        case Kind::server: return "Google Drive error " + std::to_string(status_) + ": " + message_;
        case Kind::notFound: return "Not found on Google Drive.";
        case Kind::rateLimited: return "Google Drive is rate limiting requests; try again shortly.";
        case Kind::readOnly: return "Google Drive drives are read-only in this version.";
    }
    return {};
}

int GoogleDriveError::posixCode() const {
    switch (kind_) {
        case Kind::network: return ENOTCONN;
        // Linux has no EAUTH: a refused sign-in answers EACCES.
        case Kind::authenticationFailed: return EACCES;
        case Kind::invalidConfiguration: return EINVAL;
        case Kind::forbidden: return EACCES;
        case Kind::server: return EIO;
        case Kind::notFound: return ENOENT;
        case Kind::rateLimited: return EAGAIN;
        case Kind::readOnly: return EROFS;
    }
    return EIO;
}

State GoogleDriveError::mountState() const {
    switch (kind_) {
        case Kind::network: return State::offline;
        case Kind::authenticationFailed: return State::authenticationFailed;
        case Kind::invalidConfiguration:
        case Kind::server:
        case Kind::rateLimited: return State::error;
        case Kind::forbidden:
        case Kind::notFound:
        case Kind::readOnly: return State::connected;
    }
    return State::error;
}

}  // namespace TolvenmarkGoogle
