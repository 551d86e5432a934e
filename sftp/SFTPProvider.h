#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/CloudProvider.h"
#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"
#include "sftp/SFTPTransport.h"

namespace TolvenmarkSFTP {

// The provider of SFTP drives. Connects lazily (one attempt shared by every caller that needs it),
// refuses new attempts for a growing back-off after a failure (for good after a host-key mismatch
// or refused credentials, until connect()), and repeats a request once after a reconnect when it
// failed because the connection was lost. A connection that failed the repeat too is dropped, so
// the next operation connects anew. Errors reach the volume as SFTPProviderError (from
// connecting) or CloudCore::POSIXError.
//
// The attribute cache is keyed by item id, byte for byte (names are bytes). A listing replaces
// what the cache holds for its folder: children it no longer lists go, with everything below
// them. A stat's answer is cached only when no listing was stored while it was asked, so the
// cache never holds attributes older than a listing that corrects them.
class SFTPProvider : public CloudCore::CloudProvider {
public:
    using Clock = std::function<CloudCore::Date()>;
    static constexpr double initialBackoff = 1;
    static constexpr double maxBackoff = 30;

    // Told the host key the transport trusted on first use, as soon as the connection that trusted
    // it has logged in (SSHClientSFTPTransport::setHostKeyTrusted): the load pins it there, so that
    // the key that was sent a secret is pinned even if the mount ends before anything is listed.
    using HostKeyTrusted = std::function<void(const std::string& key)>;

    // The load's initialiser: an SSH transport from the account and its credentials, the system
    // clock. No server traffic; cannot fail.
    SFTPProvider(const SFTPAccount& account, const SFTPCredentials& credentials, HostKeyTrusted hostKeyTrusted = {});
    // Any transport and clock (the credentials are not used).
    SFTPProvider(const SFTPAccount& account, const SFTPCredentials& credentials, std::unique_ptr<SFTPTransport> transport,
                 Clock now);
    ~SFTPProvider() override;

    std::string id() const override { return id_; }
    std::string displayName() const override { return displayName_; }

    // Connects now (clearing any refusal) and gives the host key captured by that connect, if any.
    std::optional<std::string> connect();
    void disconnect() noexcept override;
    // The host key the transport trusted on first use (one-line OpenSSH text), without connecting.
    std::optional<std::string> capturedHostKey();

    std::vector<CloudCore::CloudItem> list(const std::string& folder) override;
    CloudCore::CloudItem stat(const std::string& id) override;
    CloudCore::Bytes read(const std::string& id, CloudCore::ByteRange range) override;
    // As read(), the bytes placed as they arrive (the block cache answers readers early).
    std::int64_t readInto(const std::string& id, CloudCore::ByteRange range, std::uint8_t* into,
                          const std::function<void(std::int64_t count)>& arrived) override;
    void write(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    // The write goes out and this returns; its answer is taken by the function returned (a lost
    // connection is not tried again: the outcome is the caller's to report).
    std::function<void()> sendWrite(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    // At the server's end of the file (the transport's append); the size the server then reports.
    // Repeated after a lost connection only when nothing had been sent: a repeat could add the
    // bytes twice.
    std::optional<std::int64_t> append(const std::string& id, const CloudCore::Bytes& data, std::int64_t offset) override;
    // The transport's opens in flight (its server handles serve them and no later open).
    void fileOpened(const std::string& id, bool afterCreation) override;
    void fileClosed(const std::string& id) override;
    CloudCore::CloudItem mkdir(const std::string& parent, const std::string& name) override;
    CloudCore::CloudItem rename(const std::string& id, const std::string& to) override;
    void remove(const std::string& id) override;
    CloudCore::CloudItem createFile(const std::string& parent, const std::string& name,
                                    std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem makeDirectory(const std::string& parent, const std::string& name,
                                       std::optional<std::uint32_t> mode) override;
    CloudCore::CloudItem move(const std::string& id, const std::string& toParent, const std::string& newName,
                              bool replacing) override;
    // A modification time before 1970 or after 2106-02-07 06:28:15 UTC (beyond SFTP version 3's
    // 32-bit seconds) is refused with EINVAL, and nothing is changed.
    CloudCore::CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                       std::optional<std::uint32_t> mode, std::optional<CloudCore::Date> modified) override;
    // Failures are thrown as they came (not mapped): the volume keeps its cached figure then.
    std::optional<CloudCore::CloudSpace> space() override;
    // A write of at most 4 KiB is always one WRITE request (no server's limit is taken below that),
    // which the server applies with one write of its own; a request cut off by a dying client is
    // never applied.
    std::int64_t wholeWriteLimit() const override { return 4096; }
    // A listing is a few requests on the open session.
    bool listsCheaply() const override { return true; }
    std::vector<std::vector<CloudCore::ChangeEvent>> changes() override;

    // Id and path rules.
    std::string remotePath(const std::string& id) const;
    std::string itemID(const std::string& remotePath) const;
    static std::optional<std::string> parentID(const std::string& id);
    static std::string childID(const std::string& parent, const std::string& name);

    // State, for tests and diagnostics.
    std::int64_t generation() const;
    std::int64_t consecutiveConnectFailures() const;
    bool isConnected() const;
    std::optional<SFTPAttributes> cachedEntry(const std::string& id) const;
    // Operations waiting for a connect attempt another operation started.
    int connectWaiters() const;

    // Error rules of transport failures.
    static bool isConnectionLoss(const std::exception_ptr& error);
    static std::exception_ptr mapError(const std::exception_ptr& error);

private:
    // After a write that reached the server: the cached size covers it and the file counts as changed.
    void noteWritten(const std::string& id, std::int64_t end);
    void ensureConnected();
    void recordConnectFailure(const std::exception_ptr& error);
    // One transport request under the retry-once rule; errors unmapped.
    template <class F>
    auto request(F&& send) -> decltype(send());
    // A changing request under the retry-once rule: when the repeat fails only because the first
    // attempt took effect (`tookEffect` checks the server), it counts as success.
    void changingRequest(const std::function<void()>& send, const std::function<bool()>& tookEffect);
    SFTPAttributes cachedAttributes(const std::string& id);
    CloudCore::CloudItem freshItem(const std::string& id);
    void requireAbsent(const std::string& path);
    // Whether the server said, moments ago, that the item does not exist (the answer is used once).
    bool takeRecentAbsence(const std::string& id);
    void invalidateAttributes(const std::string& id);
    void requireWritable() const;
    // After a connection loss on the connection of that generation: marks the provider
    // disconnected and closes the transport (unless another operation already did, or reconnected).
    void dropConnection(std::int64_t generation);
    void removeEntry(const std::string& path, bool directory);
    void replaceTarget(const std::string& source, const std::string& destination, const SFTPAttributes& existing);
    bool pathExists(const std::string& path);
    CloudCore::CloudItem item(const std::string& id, const SFTPAttributes& attributes) const;

    const std::string id_;
    const std::string displayName_;
    const SFTPAccount account_;
    std::unique_ptr<SFTPTransport> transport_;
    const std::string root_;
    const Clock now_;

    mutable std::mutex mutex_;
    // Ordered, so a folder's subtree is one range of keys.
    std::map<std::string, SFTPAttributes> attributeCache_;
    std::uint64_t listingsStored_ = 0;
    // Counts the changes made through this provider, so that a listing or a stat answered before
    // one of them landed does not put what it saw back into the cache.
    std::uint64_t localChanges_ = 0;
    // When a stat last found each of these ids missing, until anything else is learnt of them.
    std::map<std::string, CloudCore::Date> absences_;
    bool isConnected_ = false;
    int connectWaiters_ = 0;
    std::optional<std::shared_future<void>> connectTask_;
    std::int64_t generation_ = 0;
    std::int64_t consecutiveConnectFailures_ = 0;
    std::exception_ptr lastConnectError_;
    std::optional<CloudCore::Date> retryAfter_;
};

}  // namespace TolvenmarkSFTP
