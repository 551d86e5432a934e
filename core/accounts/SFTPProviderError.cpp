/*
 * Turns one error value into a message for the user, an errno code for the volume and a state for
 * the drive. The three methods each switch on the same kind, independently of each other, so a new
 * kind needs a place in each. The stored texts affect only the message.
 */
#include "core/accounts/SFTPProviderError.h"

#include <cerrno>

namespace TolvenmarkSFTP {

using State = CloudCore::MountStatus::State;

std::string SFTPProviderError::errorDescription() const {
    switch (kind_) {
        case Kind::invalidConfiguration: return first_;
        case Kind::unsupportedKeyType:
            return "Unsupported private-key type (" + first_ + "). Use an ed25519 or RSA OpenSSH key.";
        // The first text is the expected key and the second the received one, in the order the
        // factory takes them.
        case Kind::hostKeyMismatch:
            return "The server's host key changed.\nExpected: " + first_ + "\nReceived: " + second_ +
                   "\nIf you did not change the server, stop here \u2014 someone may be intercepting the connection.";
        case Kind::connectionFailed: return "Could not connect to the SFTP server: " + first_;
        case Kind::notConnected: return "Not connected to the SFTP server.";
        case Kind::authenticationFailed: return "The SFTP server rejected the username, password, or key.";
        case Kind::timedOut: return "The SFTP server took too long to respond.";
        case Kind::unsupportedOperation: return "This operation is not supported by the SFTP provider.";
    }
    return {};
}

int SFTPProviderError::posixCode() const {
    switch (kind_) {
        case Kind::invalidConfiguration:
        case Kind::unsupportedKeyType: return EINVAL;
        // Linux has no EAUTH: refused credentials and keys answer EACCES.
        case Kind::hostKeyMismatch:
        case Kind::authenticationFailed: return EACCES;
        case Kind::connectionFailed:
        case Kind::notConnected: return ENOTCONN;
        case Kind::timedOut: return ETIMEDOUT;
        case Kind::unsupportedOperation: return ENOTSUP;
    }
    // Reached only with a value outside the enumeration.
    return EIO;
}

State SFTPProviderError::mountState() const {
    switch (kind_) {
        case Kind::hostKeyMismatch: return State::hostKeyMismatch;
        case Kind::connectionFailed:
        case Kind::notConnected:
        // A timeout has its own errno but shares the offline state with a failed or missing
        // connection.
        case Kind::timedOut: return State::offline;
        case Kind::authenticationFailed: return State::authenticationFailed;
        // Configuration, key-type and unsupported-operation errors end here, and so would a new
        // kind without its own case.
        default: return State::error;
    }
}

}  // namespace TolvenmarkSFTP
