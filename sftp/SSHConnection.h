#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sftp/SFTPClient.h"

namespace TolvenmarkSFTP {

// One SSH connection (made with libssh) carrying SFTP channels, and the thread that moves its
// bytes: it encrypts and sends what the channels' clients queue, and decrypts what arrives and
// hands it to them, so no caller ever waits for the network while holding the connection.
//
// Part of the SFTP transport: nothing else sees the SSH library.
//
// Threads: after `open`, only the connection's own thread calls the library. The clients are safe
// from any thread. A failure of the connection, of any channel, or of any client (a malformed
// reply, a request that ran out of time) fails every channel: the connection is lost for good.
class SSHConnection {
public:
    struct Login {
        std::string username;
        bool usesKey = false;
        std::string password;
        std::string privateKey;  // OpenSSH private-key text
        std::optional<std::string> passphrase;
        ~Login();  // the secrets are overwritten first
    };

    struct Settings {
        std::string host;
        std::int64_t port = 22;
        std::chrono::milliseconds connectTimeout{20000};  // TCP connect, handshake, login and channels
        std::size_t channels = 1;
    };

    // Connects, shows the server's host key (one-line OpenSSH text) to `checkHostKey` before any
    // authentication (it throws to refuse), logs in, calls `authenticated` (when given) once the
    // server has accepted the login, and starts the "sftp" subsystem on each channel, waiting for
    // the servers' VERSION replies. Throws SFTPProviderError: connectionFailed, timedOut,
    // authenticationFailed; or what checkHostKey or authenticated throws.
    static std::unique_ptr<SSHConnection> open(const Settings& settings, Login& login,
                                               const std::function<void(const std::string&)>& checkHostKey,
                                               const std::function<void()>& authenticated = {});
    // Stops the thread; a live server is told goodbye without being waited for.
    ~SSHConnection();
    SSHConnection(const SSHConnection&) = delete;
    SSHConnection& operator=(const SSHConnection&) = delete;

    std::size_t channelCount() const;
    SFTPClient& channel(std::size_t index);
    // The connection or one of its channels failed: nothing more is answered on it.
    bool lost() const;
    // Fails every channel with the error (idempotent: the first error stays).
    void abandon(std::exception_ptr error);
    // The error that lost the connection (null while it is not lost).
    std::exception_ptr failure() const;
    // The cipher negotiated for sending, for diagnostics.
    std::string cipher() const;

    struct Impl;

private:
    explicit SSHConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace TolvenmarkSFTP
