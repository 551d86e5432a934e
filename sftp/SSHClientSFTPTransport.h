#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"
#include "sftp/SFTPTransport.h"

namespace TolvenmarkSFTP {

// The SFTP transport over one SSH connection made with libssh2: host-key trust on first use,
// password, Ed25519 or RSA (offered as "rsa-sha2-512", then "ssh-rsa") authentication, an SFTP
// session, and a small cache of open remote file handles.
//
// One mutex covers the SSH session, its SFTP session, its handles and channels (libssh2 is not
// thread-safe); it is held for each request. The connection itself is made outside it.
class SSHClientSFTPTransport : public SFTPTransport {
public:
    enum class AuthMethod { password, privateKey };

    // What a connection needs of the account record and its keychain credentials.
    struct Configuration {
        std::string host;
        std::int64_t port = 22;
        std::string username;
        AuthMethod authMethod = AuthMethod::password;
        std::optional<std::string> hostKey;  // the pinned key, one-line OpenSSH text
        std::optional<std::string> password;
        std::optional<std::string> privateKey;  // OpenSSH private-key text
        std::optional<std::string> passphrase;
    };

    struct Timeouts {
        std::chrono::milliseconds connect{20000};  // TCP connect and SSH handshake
        std::chrono::milliseconds statvfs{10000};  // the whole free-space query
        std::chrono::milliseconds request{60000};  // any one blocking library call
    };

    static constexpr int maxOpenFiles = 8;

    // The transport of an account: host, port, user, method and pinned key of the record, and its
    // keychain secrets. No I/O.
    SSHClientSFTPTransport(const SFTPAccount& account, const SFTPCredentials& credentials);
    static Configuration configuration(const SFTPAccount& account, const SFTPCredentials& credentials);
    explicit SSHClientSFTPTransport(Configuration configuration);
    SSHClientSFTPTransport(Configuration configuration, Timeouts timeouts);
    ~SSHClientSFTPTransport() override;
    SSHClientSFTPTransport(const SSHClientSFTPTransport&) = delete;
    SSHClientSFTPTransport& operator=(const SSHClientSFTPTransport&) = delete;

    // Checks the credentials and builds the authentication, with no network traffic; throws the
    // configuration errors connect() would throw first.
    static void validateConfiguration(const Configuration& configuration);

    void connect() override;
    void disconnect() noexcept override;
    std::vector<SFTPEntry> list(const std::string& path) override;
    SFTPAttributes stat(const std::string& path) override;
    CloudCore::Bytes read(const std::string& path, std::int64_t offset, std::int64_t length) override;
    void write(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) override;
    void createFile(const std::string& path, std::optional<std::uint32_t> mode) override;
    void mkdir(const std::string& path, std::optional<std::uint32_t> mode) override;
    void remove(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void setAttributes(const std::string& path, std::optional<std::int64_t> size, std::optional<std::uint32_t> mode,
                       std::optional<CloudCore::Date> modified) override;
    std::optional<std::string> capturedHostKey() override;
    std::optional<CloudSpace> statvfs(const std::string& path) override;
    bool replacingRename(const std::string& from, const std::string& to) override;

    // For tests: the keys of the open-file cache, least recently used first.
    std::vector<std::string> openFileKeys();

    struct Session;
    struct Handle;

private:
    Handle& readHandle(const std::string& path);
    Handle& writeHandle(const std::string& path);
    Handle& openHandle(const std::string& key, const std::string& path, unsigned long flags);
    void touch(const std::string& key);
    void makeRoom();
    void dropHandles(const std::string& path);
    Session& requireSFTP();

    const Configuration configuration_;
    const Timeouts timeouts_;

    std::mutex ioMutex_;  // the session lock
    std::unique_ptr<Session> session_;
    std::map<std::string, std::unique_ptr<Handle>> openFiles_;
    std::deque<std::string> openOrder_;

    std::mutex keyMutex_;
    std::optional<std::string> captured_;
    std::optional<std::string> firstUseKey_;
};

}  // namespace TolvenmarkSFTP
