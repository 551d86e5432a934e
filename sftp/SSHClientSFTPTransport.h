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
//
// A request that fails other than by the server's status reply (the connection or channel broke,
// a malformed reply, no answer within the request time-out) may leave a request half sent or an
// answer unread, which the library would hand to the next request of the same kind. The session
// is then closed at once and never used again: later requests fail with notConnected until
// connect() makes a new one.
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

        Configuration() = default;
        Configuration(const Configuration&) = default;
        Configuration(Configuration&&) = default;
        Configuration& operator=(const Configuration&) = default;
        Configuration& operator=(Configuration&&) = default;
        // The secrets are overwritten before their memory is freed.
        ~Configuration();
    };

    struct Timeouts {
        std::chrono::milliseconds connect{20000};  // TCP connect and SSH handshake
        std::chrono::milliseconds statvfs{10000};  // the whole free-space query
        std::chrono::milliseconds request{60000};  // any one blocking library call
    };

    // Bounds of what a server's replies may make this side hold.
    struct Limits {
        std::size_t listingEntries = 4'000'000;
        // The names and paths of one listing, with each entry's own size.
        std::size_t listingBytes = std::size_t(256) << 20;
    };

    static constexpr int maxOpenFiles = 8;

    // The transport of an account: host, port, user, method and pinned key of the record, and the
    // keychain secrets of that method only (the password, or the key and its passphrase). No I/O.
    SSHClientSFTPTransport(const SFTPAccount& account, const SFTPCredentials& credentials);
    static Configuration configuration(const SFTPAccount& account, const SFTPCredentials& credentials);
    explicit SSHClientSFTPTransport(Configuration configuration);
    SSHClientSFTPTransport(Configuration configuration, Timeouts timeouts);
    SSHClientSFTPTransport(Configuration configuration, Timeouts timeouts, Limits limits);
    ~SSHClientSFTPTransport() override;
    SSHClientSFTPTransport(const SSHClientSFTPTransport&) = delete;
    SSHClientSFTPTransport& operator=(const SSHClientSFTPTransport&) = delete;

    // Checks the credentials and builds the authentication, with no network traffic; throws the
    // configuration errors connect() would throw first.
    static void validateConfiguration(const Configuration& configuration);

    void connect() override;
    void disconnect() noexcept override;
    // Fails with SFTPRequestError::local, keeping the session, when the listing exceeds the limits.
    std::vector<SFTPEntry> list(const std::string& path) override;
    // A symbolic link is reported as a link (LSTAT) with its target's directory flag and size,
    // as a listing reports it; a dangling link as a link that is not a directory.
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
    // The session, or notConnected when there is none or it was lost. Caller holds ioMutex_.
    Session& requireSFTP();
    // Closes a lost session without waiting on it and forgets its handles. Caller holds ioMutex_.
    void retireLostSession();
    // Runs one request on the session under ioMutex_; a session lost on the way is retired.
    template <class F>
    auto withSession(F&& request);

    Configuration configuration_;
    const Timeouts timeouts_;
    const Limits limits_;

    std::mutex ioMutex_;  // the session lock
    std::unique_ptr<Session> session_;
    std::map<std::string, std::unique_ptr<Handle>> openFiles_;
    std::deque<std::string> openOrder_;

    std::mutex keyMutex_;
    std::optional<std::string> captured_;
    std::optional<std::string> firstUseKey_;
};

}  // namespace TolvenmarkSFTP
