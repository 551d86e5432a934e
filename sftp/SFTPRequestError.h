#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// A failed request of the SSH library: its error code, the SFTP status code when the server
// answered with a status reply (SSH_FX_NO_SUCH_FILE 2, SSH_FX_PERMISSION_DENIED 3, ...), and the
// library's message.
class SFTPRequestError : public CloudCore::Error {
public:
    SFTPRequestError(int libraryCode, std::optional<std::uint32_t> sftpStatus, std::string message)
        : libraryCode_(libraryCode), sftpStatus_(sftpStatus), message_(std::move(message)) {}
    static SFTPRequestError status(std::uint32_t code, std::string message = {});

    int libraryCode() const { return libraryCode_; }
    const std::optional<std::uint32_t>& sftpStatus() const { return sftpStatus_; }
    // The library reports the connection, or the SFTP channel on it, closed or broken.
    bool isConnectionClosed() const;
    std::string description() const override;

private:
    int libraryCode_;
    std::optional<std::uint32_t> sftpStatus_;
    std::string message_;
};

}  // namespace TolvenmarkSFTP
