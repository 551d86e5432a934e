#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"
#include "sftp/SFTPTransport.h"

namespace TolvenmarkSFTP {

class SFTPClient;
class SSHConnection;

// The SFTP transport over one SSH connection made with libssh: host-key check (trust on first use)
// before any authentication, password, Ed25519 or RSA (signed "rsa-sha2-512", or "ssh-rsa" for a
// server that knows nothing better) authentication, restricted algorithms, and SFTP spoken by this
// system's own client (SFTPClient) on the connection's channel.
//
// Many requests of many callers are in flight at once: each request carries its own id and each
// caller receives its own reply, so no lock is held while a caller waits. Large reads and writes
// go as requests of the server's largest size with about a mebibyte in flight; a write returns
// once the server acknowledged every piece of it.
//
// Server handles belong to open(2)s (beginOpen/endOpen): while opens of a path are in flight, its
// reads and writes share up to one handle of each kind (read-only under the path itself,
// read-write under "w:", appending under "a:"; at most maxOpenFiles in all, the least recently
// used closed first). Every open that begins lets go of the handles kept before it, so it reaches
// the file that is at the path now; the last open's end closes them. Reads and writes while no
// open of the path is in flight open a handle of their own and close it when done. A handle is
// used only on the connection that opened it, and a lost connection takes its handles with it.
//
// A request that fails other than by the server's status reply (the connection or channel broke,
// a malformed reply, no answer within the request time-out) loses the connection: every request
// in flight fails with it, the first request after it gets that error, and later ones fail with
// notConnected until connect() makes a new one. (The free-space query alone may time out without
// losing the connection: its late reply, carrying its own id, is dropped.)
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
    // Bytes of one read or write that are in flight at once.
    static constexpr std::size_t bytesInFlight = 1024 * 1024;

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
    // A symbolic link is reported as a link (LSTAT) with its target's type, permissions and size,
    // as a listing reports it; a dangling link as a link that is not a directory, with its own.
    SFTPAttributes stat(const std::string& path) override;
    CloudCore::Bytes read(const std::string& path, std::int64_t offset, std::int64_t length) override;
    std::int64_t readInto(const std::string& path, std::int64_t offset, std::int64_t length, std::uint8_t* into,
                          const std::function<void(std::int64_t count)>& arrived) override;
    void write(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) override;
    // A write of one request's size goes through the handle the opens of the path share (as write
    // does), so their later requests reach the server after it; the handle and the connection stay
    // held until the answer is taken. A larger one is written at once.
    std::function<void()> sendWrite(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) override;
    // The size after comes with the writes, from the handle (FSTAT) in the same round trip.
    std::optional<std::int64_t> append(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) override;
    // The creating handle is kept for the open that completes the creation (beginOpen with
    // afterCreation), as that open's read-write handle; any other open of the path lets it go.
    SFTPAttributes createFile(const std::string& path, std::optional<std::uint32_t> mode) override;
    void mkdir(const std::string& path, std::optional<std::uint32_t> mode) override;
    void remove(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void setAttributes(const std::string& path, std::optional<std::int64_t> size, std::optional<std::uint32_t> mode,
                       std::optional<CloudCore::Date> modified) override;
    std::optional<std::string> capturedHostKey() override;
    // Called on the connecting thread with the host key a connection trusted on first use, as soon
    // as the server has accepted the login (before SFTP starts on it; a failure to start does not
    // undo it). At most once per transport: later connections expect that key. What it throws is
    // dropped.
    void setHostKeyTrusted(std::function<void(const std::string& key)> trusted);
    std::optional<CloudSpace> statvfs(const std::string& path) override;
    bool replacingRename(const std::string& from, const std::string& to) override;
    void beginOpen(const std::string& path, bool afterCreation) override;
    void endOpen(const std::string& path) override;

    // For tests: the keys of the open-file cache, least recently used first (none once the
    // connection is lost); a created file's handle awaiting its open is under "c:".
    std::vector<std::string> openFileKeys();
    // The cipher of the current connection (empty when not connected), for diagnostics.
    std::string cipher();

    struct Handle;

private:
    struct Session {
        std::shared_ptr<SSHConnection> connection;
        SFTPClient* client = nullptr;
        std::size_t readChunk = 32768;
        std::size_t writeChunk = 32768;
        bool posixRename = false;
        bool statvfs = false;
    };
    // The current session; the error that lost it (once), then notConnected.
    Session session();
    // Drops the session when its connection is lost; gives the error that lost it (or null).
    std::exception_ptr retireLostSession();

    enum class Access { read, write, append };
    // A handle of the file for the access: the one kept for the opens of the path in flight, or a
    // new one (kept for them when such opens are in flight and did not change meanwhile).
    std::shared_ptr<Handle> handleFor(const Session& s, const std::string& path, Access access);
    // One OPEN, nothing kept. `attributesAfter`: the opened file's attributes are asked for in the
    // same round trip and stored there when the server gave them.
    std::shared_ptr<Handle> openHandle(const Session& s, const std::string& path, std::uint32_t flags,
                                       std::optional<std::uint32_t> permissions = std::nullopt,
                                       std::optional<SFTPAttributes>* attributesAfter = nullptr);
    // Keeps the handle under the key when the session is still the current one and, unless
    // `epoch` is absent, the opens of the path are in flight and unchanged since `epoch`.
    void keep(const Session& s, const std::string& key, const std::string& path, std::optional<std::uint64_t> epoch,
              std::shared_ptr<Handle> handle);
    void touch(const std::string& key);  // cacheMutex_ held
    // Takes the kept handles of the path (those under `prefixes` of it); cacheMutex_ held.
    void takeHandles(const std::string& path, std::initializer_list<const char*> prefixes,
                     std::vector<std::shared_ptr<Handle>>& into);
    void dropHandles(const std::string& path);
    // The opens in flight at or below `from` are now at or below `to`.
    void moveOpens(const std::string& from, const std::string& to);
    void forgetHandles();

    Configuration configuration_;
    const Timeouts timeouts_;
    const Limits limits_;

    std::mutex stateMutex_;  // guards session_ and the host keys
    std::optional<Session> session_;
    std::optional<std::string> captured_;
    std::optional<std::string> firstUseKey_;
    std::function<void(const std::string&)> hostKeyTrusted_;

    // Lock order: stateMutex_ before cacheMutex_.
    std::mutex cacheMutex_;  // guards the open-file cache and the opens in flight
    std::map<std::string, std::shared_ptr<Handle>> openFiles_;
    std::deque<std::string> openOrder_;
    struct Opens {
        int count = 0;
        std::uint64_t epoch = 0;  // changes whenever an open begins or the path's handles are dropped
    };
    std::map<std::string, Opens> opens_;  // by path
    std::uint64_t nextEpoch_ = 0;
};

}  // namespace TolvenmarkSFTP
