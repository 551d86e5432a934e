#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// A failed SFTP request: a code of the transport (one of the failures below, 0 for a status
// reply), the SFTP status code when the server answered with a status reply (SSH_FX_NO_SUCH_FILE 2,
// SSH_FX_PERMISSION_DENIED 3, ...), and a message.
//
// Every failure is one of three kinds, and only the second is a lost connection:
// - the server's answer (a status reply): the session is fine;
// - a transport or protocol failure (the connection or the SFTP channel broke, a malformed reply,
//   no answer within the request time-out): the session is closed and never used again;
// - a local refusal (a bound of this system, such as the size of a listing): the session is fine.
class SFTPRequestError : public CloudCore::Error {
public:
    enum class Kind { status, transport, local };

    // The transport's codes of the failures that are not the server's answer.
    static constexpr int channelClosed = -1001;    // the SFTP channel or the connection under it ended
    static constexpr int timedOut = -1002;         // no reply within the time allowed
    static constexpr int protocolFailure = -1003;  // a malformed or unexpected reply

    // A status reply when `sftpStatus` is given, otherwise a transport or protocol failure.
    SFTPRequestError(int libraryCode, std::optional<std::uint32_t> sftpStatus, std::string message)
        : kind_(sftpStatus ? Kind::status : Kind::transport),
          libraryCode_(libraryCode),
          sftpStatus_(sftpStatus),
          message_(std::move(message)) {}
    static SFTPRequestError status(std::uint32_t code, std::string message = {});
    // Refused here, with the session left as it was; the message says why.
    static SFTPRequestError local(std::string message);

    Kind kind() const { return kind_; }
    int libraryCode() const { return libraryCode_; }
    const std::optional<std::uint32_t>& sftpStatus() const { return sftpStatus_; }
    // The connection, or the SFTP channel on it, closed or broken.
    bool isConnectionClosed() const;
    std::string description() const override;

private:
    Kind kind_;
    int libraryCode_;
    std::optional<std::uint32_t> sftpStatus_;
    std::string message_;
};

}  // namespace TolvenmarkSFTP
