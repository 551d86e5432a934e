#include "sftp/SFTPRequestError.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

namespace TolvenmarkSFTP {

SFTPRequestError SFTPRequestError::status(std::uint32_t code, std::string message) {
    return SFTPRequestError(LIBSSH2_ERROR_SFTP_PROTOCOL, code, std::move(message));
}

SFTPRequestError SFTPRequestError::local(std::string message) {
    SFTPRequestError error(0, std::nullopt, std::move(message));
    error.kind_ = Kind::local;
    return error;
}

bool SFTPRequestError::isConnectionClosed() const {
    if (kind_ == Kind::local) return false;
    if (sftpStatus_) return *sftpStatus_ == LIBSSH2_FX_NO_CONNECTION || *sftpStatus_ == LIBSSH2_FX_CONNECTION_LOST;
    switch (libraryCode_) {
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        case LIBSSH2_ERROR_CHANNEL_FAILURE:
        case LIBSSH2_ERROR_BAD_SOCKET: return true;
        default: return false;
    }
}

std::string SFTPRequestError::description() const {
    std::string text = message_.empty() ? "SSH library error " + std::to_string(libraryCode_) : message_;
    if (sftpStatus_) text += " (SFTP status " + std::to_string(*sftpStatus_) + ")";
    return text;
}

}  // namespace TolvenmarkSFTP
