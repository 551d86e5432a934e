#include "dropbox/DropboxError.h"

#include <cerrno>

namespace TolvenmarkDropbox {

using State = CloudCore::MountStatus::State;

DropboxError DropboxError::networkFailure(const std::exception& failure) {
    if (auto error = dynamic_cast<const CloudCore::Error*>(&failure)) return network(error->description());
    return network(failure.what());
}

std::string DropboxError::errorDescription() const {
    switch (kind_) {
        case Kind::network: return "Can't reach Dropbox: " + message_;
        case Kind::authenticationFailed: return "Dropbox sign-in is no longer valid: " + message_;
        case Kind::invalidConfiguration: return message_;
        case Kind::forbidden: return "Dropbox refused the request: " + message_;
        case Kind::server: return "Dropbox error " + std::to_string(status_) + ": " + message_;
        case Kind::notFound: return "Not found on Dropbox.";
        case Kind::conflict: return "Something with that name is already there.";
        case Kind::insufficientSpace: return "Your Dropbox is full.";
        case Kind::rateLimited: return "Dropbox is rate limiting requests; try again shortly.";
        case Kind::readOnly: return "This drive is read-only.";
    }
    return {};
}

int DropboxError::posixCode() const {
    switch (kind_) {
        case Kind::network: return ENOTCONN;
        case Kind::authenticationFailed: return EACCES;
        case Kind::invalidConfiguration: return EINVAL;
        case Kind::forbidden: return EACCES;
        case Kind::server: return EIO;
        case Kind::notFound: return ENOENT;
        case Kind::conflict: return EEXIST;
        case Kind::insufficientSpace: return ENOSPC;
        case Kind::rateLimited: return EAGAIN;
        case Kind::readOnly: return EROFS;
    }
    return EIO;
}

State DropboxError::mountState() const {
    switch (kind_) {
        case Kind::network: return State::offline;
        case Kind::authenticationFailed: return State::authenticationFailed;
        case Kind::invalidConfiguration:
        case Kind::server:
        case Kind::rateLimited: return State::error;
        case Kind::forbidden:
        case Kind::notFound:
        case Kind::conflict:
        case Kind::insufficientSpace:
        case Kind::readOnly: return State::connected;
    }
    return State::error;
}

}  // namespace TolvenmarkDropbox
