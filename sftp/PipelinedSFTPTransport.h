#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sftp/SFTPTransport.h"
#include "sftp/SSHClientSFTPTransport.h"

namespace TolvenmarkSFTP {

class SFTPClient;
class SSHConnection;

// The SFTP transport over libssh with pipelined requests: many requests of many callers in flight
// on one connection at once, large reads and writes split into requests of the server's largest
// size with about a mebibyte in flight.
class PipelinedSFTPTransport : public SFTPTransport {
public:
    using AuthMethod = SSHClientSFTPTransport::AuthMethod;
    using Configuration = SSHClientSFTPTransport::Configuration;
    using Timeouts = SSHClientSFTPTransport::Timeouts;

    static constexpr int maxOpenFiles = 8;
    // Bytes of one read or write that are in flight at once.
    static constexpr std::size_t bytesInFlight = 1024 * 1024;

    explicit PipelinedSFTPTransport(Configuration configuration);
    PipelinedSFTPTransport(Configuration configuration, Timeouts timeouts);
    ~PipelinedSFTPTransport() override;
    PipelinedSFTPTransport(const PipelinedSFTPTransport&) = delete;
    PipelinedSFTPTransport& operator=(const PipelinedSFTPTransport&) = delete;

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

    std::int64_t readInto(const std::string& path, std::int64_t offset, std::int64_t length, std::uint8_t* into,
                          const std::function<void(std::int64_t)>& arrived) override;

    // For tests: the keys of the open-file cache, least recently used first.
    std::vector<std::string> openFileKeys();
    // The cipher of the current connection (empty when not connected).
    std::string cipher();

    struct Handle;

private:
    struct Session {
        std::shared_ptr<SSHConnection> connection;
        SFTPClient* meta = nullptr;
        SFTPClient* data = nullptr;
        std::size_t readChunk = 32768;
        std::size_t writeChunk = 32768;
        bool posixRename = false;
        bool statvfs = false;
    };
    Session session();
    std::shared_ptr<Handle> readHandle(const Session& s, const std::string& path);
    std::shared_ptr<Handle> writeHandle(const Session& s, const std::string& path);
    std::shared_ptr<Handle> openHandle(const Session& s, const std::string& key, const std::string& path, std::uint32_t flags);
    void touch(const std::string& key);  // cacheMutex_ held
    void dropHandles(const std::string& path);

    const Configuration configuration_;
    const Timeouts timeouts_;

    std::mutex stateMutex_;  // guards session_ and the host keys
    std::optional<Session> session_;
    std::optional<std::string> captured_;
    std::optional<std::string> firstUseKey_;

    std::mutex cacheMutex_;  // guards the open-file cache
    std::map<std::string, std::shared_ptr<Handle>> openFiles_;
    std::deque<std::string> openOrder_;
};

}  // namespace TolvenmarkSFTP
