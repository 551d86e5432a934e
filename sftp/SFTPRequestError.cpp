/*
 * Builds the server-status and local forms of a request failure, and derives the lost-connection
 * test and display text from the stored fields.
 */
#include "sftp/SFTPRequestError.h"

#include "sftp/SFTPClient.h"

namespace TolvenmarkSFTP {

SFTPRequestError SFTPRequestError::status(std::uint32_t code, std::string message) {
    return SFTPRequestError(0, code, std::move(message));
}

SFTPRequestError SFTPRequestError::local(std::string message) {
    SFTPRequestError error(0, std::nullopt, std::move(message));
    // Without a status code the constructor chose Kind::transport, so the kind is replaced here.
    error.kind_ = Kind::local;
    return error;
}

bool SFTPRequestError::isConnectionClosed() const {
    if (kind_ == Kind::local) return false;
    if (sftpStatus_) return *sftpStatus_ == SFTPClient::fxNoConnection || *sftpStatus_ == SFTPClient::fxConnectionLost;
    // Only channelClosed counts: a time-out or protocol failure gives false.
    return libraryCode_ == channelClosed;
}

std::string SFTPRequestError::description() const {
    // With no message, code -1002 reads "SFTP transport error -1002".
    std::string text = message_.empty() ? "SFTP transport error " + std::to_string(libraryCode_) : message_;
    if (sftpStatus_) text += " (SFTP status " + std::to_string(*sftpStatus_) + ")";
    return text;
}

}  // namespace TolvenmarkSFTP
