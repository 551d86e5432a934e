#include "sftp/SFTPProvider.h"

#include <libssh2_sftp.h>

#include <cmath>
#include <random>

#include "core/Errors.h"
#include "core/Log.h"
#include "sftp/SFTPProviderError.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHClientSFTPTransport.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::POSIXError;

namespace {

const CloudCore::Log& log() {
    static const CloudCore::Log instance("TolvenmarkSFTP", "provider");
    return instance;
}

std::string normalizedID(const std::string& id) { return id.empty() ? "/" : id; }

std::string lastPathComponent(const std::string& id) {
    std::string trimmed = id;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed == "/") return "/";
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<std::uint32_t> statusOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPRequestError& e) {
        return e.sftpStatus();
    } catch (...) {
        return std::nullopt;
    }
}

[[noreturn]] void throwMapped(const std::exception_ptr& error) { std::rethrow_exception(SFTPProvider::mapError(error)); }

// Runs f, rethrowing any failure mapped for the volume.
template <class F>
auto mapped(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        throwMapped(std::current_exception());
    }
}

}  // namespace

SFTPProvider::SFTPProvider(const SFTPAccount& account, const SFTPCredentials& credentials)
    : SFTPProvider(account, credentials, std::make_unique<SSHClientSFTPTransport>(account, credentials), [] { return CloudCore::now(); }) {}

SFTPProvider::SFTPProvider(const SFTPAccount& account, const SFTPCredentials&, std::unique_ptr<SFTPTransport> transport, Clock now)
    : id_("sftp-" + account.id.uuidString()),
      displayName_(account.displayName),
      account_(account),
      transport_(std::move(transport)),
      root_(account.normalizedRoot()),
      now_(std::move(now)) {}

SFTPProvider::~SFTPProvider() = default;

// ---- connection ----

std::optional<std::string> SFTPProvider::connect() {
    {
        std::lock_guard lock(mutex_);
        retryAfter_.reset();
    }
    mapped([&] { ensureConnected(); });
    return transport_->capturedHostKey();
}

void SFTPProvider::disconnect() noexcept {
    {
        std::lock_guard lock(mutex_);
        isConnected_ = false;
    }
    transport_->disconnect();
}

std::optional<std::string> SFTPProvider::capturedHostKey() { return transport_->capturedHostKey(); }

void SFTPProvider::ensureConnected() {
    std::unique_lock lock(mutex_);
    if (isConnected_) return;
    if (connectTask_) {
        auto task = *connectTask_;
        lock.unlock();
        task.get();  // the shared attempt's outcome, its error unchanged
        return;
    }
    if (retryAfter_ && lastConnectError_ && now_() < *retryAfter_) std::rethrow_exception(lastConnectError_);

    std::promise<void> promise;
    auto task = promise.get_future().share();
    connectTask_ = task;
    lock.unlock();
    try {
        transport_->connect();
        lock.lock();
        isConnected_ = true;
        generation_ += 1;
        consecutiveConnectFailures_ = 0;
        lastConnectError_ = nullptr;
        retryAfter_.reset();
        connectTask_.reset();
        lock.unlock();
        promise.set_value();
    } catch (...) {
        auto error = std::current_exception();
        lock.lock();
        recordConnectFailure(error);
        connectTask_.reset();
        lock.unlock();
        promise.set_exception(error);
    }
    task.get();
}

void SFTPProvider::recordConnectFailure(const std::exception_ptr& error) {
    consecutiveConnectFailures_ += 1;
    const std::int64_t n = consecutiveConnectFailures_;
    lastConnectError_ = error;
    try {
        std::rethrow_exception(error);
    } catch (const SFTPProviderError& e) {
        if (e.kind() == SFTPProviderError::Kind::hostKeyMismatch || e.kind() == SFTPProviderError::Kind::authenticationFailed) {
            retryAfter_ = CloudCore::Date::max();
            return;
        }
    } catch (...) {
    }
    const double delay = std::min(std::pow(2.0, double(std::min<std::int64_t>(n - 1, 10))), maxBackoff);
    retryAfter_ = now_() + std::chrono::microseconds(std::int64_t(delay * 1e6));
}

bool SFTPProvider::isConnectionLoss(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const POSIXError&) {
        return false;
    } catch (const SFTPProviderError& e) {
        return e.kind() == SFTPProviderError::Kind::notConnected;
    } catch (const SFTPRequestError& e) {
        if (e.sftpStatus()) return *e.sftpStatus() == LIBSSH2_FX_NO_CONNECTION || *e.sftpStatus() == LIBSSH2_FX_CONNECTION_LOST;
        return true;  // channel, socket and protocol failures of the library
    } catch (...) {
        return true;
    }
}

std::exception_ptr SFTPProvider::mapError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPProviderError&) {
        return error;
    } catch (const POSIXError&) {
        return error;
    } catch (const SFTPRequestError& e) {
        if (e.sftpStatus()) {
            switch (*e.sftpStatus()) {
                case LIBSSH2_FX_NO_SUCH_FILE: return std::make_exception_ptr(POSIXError(ENOENT));
                case LIBSSH2_FX_PERMISSION_DENIED: return std::make_exception_ptr(POSIXError(EACCES));
                case LIBSSH2_FX_NO_CONNECTION:
                case LIBSSH2_FX_CONNECTION_LOST: return std::make_exception_ptr(POSIXError(ENOTCONN));
                case LIBSSH2_FX_OP_UNSUPPORTED: return std::make_exception_ptr(POSIXError(ENOTSUP));
                default: return std::make_exception_ptr(POSIXError(EIO));
            }
        }
        if (e.isConnectionClosed()) return std::make_exception_ptr(POSIXError(ENOTCONN));
        return std::make_exception_ptr(POSIXError(EIO));
    } catch (...) {
        return std::make_exception_ptr(POSIXError(EIO));
    }
}

template <class F>
auto SFTPProvider::request(F&& send) -> decltype(send()) {
    ensureConnected();
    std::int64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    try {
        return send();
    } catch (...) {
        auto error = std::current_exception();
        if (!isConnectionLoss(error)) throw;
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            if (isConnected_ && generation_ == generation) {
                isConnected_ = false;
                mine = true;
            }
        }
        if (mine) transport_->disconnect();
        ensureConnected();
        return send();
    }
}

void SFTPProvider::changingRequest(const std::function<void()>& send, const std::function<bool()>& tookEffect) {
    bool repeated = false;
    request([&] {
        if (!repeated) {
            repeated = true;
            return send();
        }
        // The repeat after a lost connection: the first attempt may have been carried out.
        try {
            send();
        } catch (...) {
            auto error = std::current_exception();
            bool done = false;
            try {
                done = tookEffect();
            } catch (...) {
            }
            if (!done) std::rethrow_exception(error);
            log().info("a repeated request found its first attempt carried out");
        }
    });
}

// ---- ids, paths and the attribute cache ----

std::string SFTPProvider::remotePath(const std::string& rawID) const {
    const std::string id = normalizedID(rawID);
    if (root_ == "/") return id;
    if (id == "/") return root_;
    return root_ + id;
}

std::string SFTPProvider::itemID(const std::string& path) const {
    if (root_ == "/") return path;
    if (path == root_) return "/";
    if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
        return path.substr(root_.size());
    return path;
}

std::optional<std::string> SFTPProvider::parentID(const std::string& rawID) {
    const std::string id = normalizedID(rawID);
    if (id == "/") return std::nullopt;
    std::string trimmed = id;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string("/");
    return trimmed.substr(0, slash);
}

std::string SFTPProvider::childID(const std::string& parent, const std::string& name) {
    const std::string p = normalizedID(parent);
    return p == "/" ? "/" + name : p + "/" + name;
}

CloudItem SFTPProvider::item(const std::string& id, const SFTPAttributes& a) const {
    CloudItem item;
    item.id = id;
    item.parentID = parentID(id);
    item.name = id == "/" ? "/" : lastPathComponent(id);
    item.size = a.size;
    item.mtime = a.modified;
    item.isDirectory = a.isDirectory;
    item.mode = a.permissions;
    item.uid = a.uid;
    item.gid = a.gid;
    return item;
}

SFTPAttributes SFTPProvider::cachedAttributes(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = attributeCache_.find(id); it != attributeCache_.end()) return it->second;
    }
    const std::string path = remotePath(id);
    SFTPAttributes attributes = request([&] { return transport_->stat(path); });
    std::lock_guard lock(mutex_);
    attributeCache_.insert_or_assign(id, attributes);
    return attributes;
}

CloudItem SFTPProvider::freshItem(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        attributeCache_.erase(id);
    }
    return item(id, cachedAttributes(id));
}

void SFTPProvider::requireAbsent(const std::string& path) {
    try {
        ensureConnected();
        request([&] { return transport_->stat(path); });
    } catch (...) {
        return;  // unknown counts as absent
    }
    throw POSIXError(EEXIST);
}

void SFTPProvider::invalidateAttributes(const std::string& rawID) {
    const std::string id = CloudCore::unicode::nfc(rawID);
    const std::string prefix = id == "/" ? "/" : id + "/";
    std::lock_guard lock(mutex_);
    for (auto it = attributeCache_.begin(); it != attributeCache_.end();) {
        const std::string key = CloudCore::unicode::nfc(it->first);
        if (key == id || key.starts_with(prefix)) it = attributeCache_.erase(it);
        else ++it;
    }
}

void SFTPProvider::requireWritable() const {
    if (account_.isReadOnly()) throw POSIXError(EROFS);
}

bool SFTPProvider::pathExists(const std::string& path) {
    try {
        transport_->stat(path);
        return true;
    } catch (...) {
        if (statusOf(std::current_exception()) == LIBSSH2_FX_NO_SUCH_FILE) return false;
        throw;
    }
}

std::int64_t SFTPProvider::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::int64_t SFTPProvider::consecutiveConnectFailures() const {
    std::lock_guard lock(mutex_);
    return consecutiveConnectFailures_;
}

bool SFTPProvider::isConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected_;
}

std::optional<SFTPAttributes> SFTPProvider::cachedEntry(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = attributeCache_.find(id);
    if (it == attributeCache_.end()) return std::nullopt;
    return it->second;
}

// ---- operations ----

std::vector<CloudItem> SFTPProvider::list(const std::string& folder) {
    const std::string path = remotePath(normalizedID(folder));
    auto entries = mapped([&] { return request([&] { return transport_->list(path); }); });
    std::vector<CloudItem> items;
    items.reserve(entries.size());
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries) {
        const std::string id = itemID(entry.path);
        SFTPAttributes a{entry.isDirectory, entry.isSymbolicLink, entry.size, entry.modified, entry.permissions, entry.uid, entry.gid};
        attributeCache_.insert_or_assign(id, a);
        CloudItem item;
        item.id = id;
        item.parentID = parentID(id);
        item.name = entry.name;
        item.size = entry.size;
        item.mtime = entry.modified;
        item.isDirectory = entry.isDirectory;
        item.mode = entry.permissions;
        item.uid = entry.uid;
        item.gid = entry.gid;
        items.push_back(std::move(item));
    }
    return items;
}

CloudItem SFTPProvider::stat(const std::string& rawID) {
    const std::string id = normalizedID(rawID);
    return item(id, mapped([&] { return cachedAttributes(id); }));
}

Bytes SFTPProvider::read(const std::string& rawID, CloudCore::ByteRange range) {
    const std::string id = normalizedID(rawID);
    SFTPAttributes a = mapped([&] { return cachedAttributes(id); });
    if (a.isDirectory) throw POSIXError(EISDIR);
    const std::int64_t start = std::max<std::int64_t>(range.lowerBound, 0);
    const std::int64_t end = std::min(a.size, range.upperBound);
    if (start >= end) return {};
    const std::string path = remotePath(id);
    return mapped([&] { return request([&] { return transport_->read(path, start, end - start); }); });
}

void SFTPProvider::write(const std::string& rawID, const Bytes& data, std::int64_t offset) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    mapped([&] { request([&] { transport_->write(path, offset, data); }); });
    std::lock_guard lock(mutex_);
    if (auto it = attributeCache_.find(id); it != attributeCache_.end()) {
        it->second.size = std::max(it->second.size, offset + std::int64_t(data.size()));
        it->second.modified = CloudCore::now();
    }
}

CloudItem SFTPProvider::createFile(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode) {
    requireWritable();
    const std::string id = childID(parent, name);
    const std::string path = remotePath(id);
    requireAbsent(path);
    // Without EXCL or TRUNC a repeated creation is harmless.
    mapped([&] { request([&] { transport_->createFile(path, mode); }); });
    return mapped([&] { return freshItem(id); });
}

CloudItem SFTPProvider::makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode) {
    requireWritable();
    const std::string id = childID(parent, name);
    const std::string path = remotePath(id);
    requireAbsent(path);
    const std::uint32_t permissions = mode.value_or(0755);
    mapped([&] {
        changingRequest([&] { transport_->mkdir(path, permissions); },
                        [&] { return transport_->stat(path).isDirectory; });
    });
    return mapped([&] { return freshItem(id); });
}

CloudItem SFTPProvider::mkdir(const std::string& parent, const std::string& name) {
    return makeDirectory(parent, name, std::nullopt);
}

void SFTPProvider::removeEntry(const std::string& path, bool directory) {
    auto gone = [&] { return !pathExists(path); };
    if (!directory) {
        changingRequest([&] { transport_->remove(path); }, gone);
        return;
    }
    try {
        changingRequest([&] { transport_->rmdir(path); }, gone);
    } catch (...) {
        auto error = std::current_exception();
        // A symbolic link that the server's STAT reported as its target directory refuses RMDIR;
        // REMOVE takes the link itself (and never removes a real directory).
        // (OpenSSH answers RMDIR of a link with the status for ENOTDIR, NO_SUCH_FILE.)
        auto status = statusOf(error);
        if (status != LIBSSH2_FX_FAILURE && status != LIBSSH2_FX_NO_SUCH_FILE) throw;
        try {
            transport_->remove(path);
        } catch (...) {
            std::rethrow_exception(error);
        }
    }
}

void SFTPProvider::remove(const std::string& rawID) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    if (id == "/") throw POSIXError(EBUSY);
    SFTPAttributes a = mapped([&] { return cachedAttributes(id); });
    const std::string path = remotePath(id);
    // A symbolic link to a directory is listed as a directory: delete the link, never with RMDIR.
    mapped([&] { removeEntry(path, a.isDirectory && !a.isSymbolicLink); });
    invalidateAttributes(id);
}

void SFTPProvider::replaceTarget(const std::string& source, const std::string& destination, const SFTPAttributes& existing) {
    auto renamed = [&] { return !pathExists(source) && pathExists(destination); };
    // Atomic replacement where the server offers it: the target stays until the new one is in place.
    bool replaced = false;
    bool attempted = false;
    request([&] {
        if (!attempted) {
            attempted = true;
            replaced = transport_->replacingRename(source, destination);
            return;
        }
        try {
            replaced = transport_->replacingRename(source, destination);
        } catch (...) {
            // The repeat after a lost connection fails when the first attempt was carried out.
            if (!renamed()) throw;
            replaced = true;
        }
    });
    if (replaced) return;

    if (existing.isDirectory && !existing.isSymbolicLink) {
        // Only an empty directory can be replaced; recreate it if the rename then fails.
        removeEntry(destination, true);
        try {
            changingRequest([&] { transport_->rename(source, destination); }, renamed);
        } catch (...) {
            auto error = std::current_exception();
            try {
                transport_->mkdir(destination, existing.permissions.value_or(0755) & 07777);
            } catch (...) {
                log().error("could not recreate a replaced directory after a failed move");
            }
            std::rethrow_exception(error);
        }
        return;
    }
    // Move the target aside, rename, then delete the old target; put it back if the rename fails.
    std::random_device device;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", device(), device());
    const auto slash = destination.rfind('/');
    const std::string aside = destination.substr(0, slash + 1) + ".tolvenmark-replaced-" + suffix;
    changingRequest([&] { transport_->rename(destination, aside); },
                    [&] { return !pathExists(destination) && pathExists(aside); });
    try {
        changingRequest([&] { transport_->rename(source, destination); }, renamed);
    } catch (...) {
        auto error = std::current_exception();
        try {
            request([&] { transport_->rename(aside, destination); });
        } catch (...) {
            log().error("could not restore a replaced item after a failed move; it is kept as " + aside);
        }
        std::rethrow_exception(error);
    }
    try {
        request([&] { transport_->remove(aside); });
    } catch (...) {
        log().error("could not delete a replaced item; it is kept as " + aside);
    }
}

CloudItem SFTPProvider::move(const std::string& rawID, const std::string& toParent, const std::string& newName, bool replacing) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    if (id == "/") throw POSIXError(EBUSY);
    const std::string target = childID(toParent, newName);
    if (CloudCore::unicode::canonicallyEqual(target, id)) return mapped([&] { return freshItem(id); });
    const std::string source = remotePath(id);
    const std::string destination = remotePath(target);

    std::optional<SFTPAttributes> existing;
    if (replacing) {
        try {
            ensureConnected();
            existing = request([&] { return transport_->stat(destination); });
        } catch (...) {
            existing.reset();  // nothing there to replace
        }
    }
    mapped([&] {
        if (existing) {
            replaceTarget(source, destination, *existing);
        } else {
            changingRequest([&] { transport_->rename(source, destination); },
                            [&] { return !pathExists(source) && pathExists(destination); });
        }
    });
    invalidateAttributes(id);
    invalidateAttributes(target);
    return mapped([&] { return freshItem(target); });
}

CloudItem SFTPProvider::rename(const std::string& rawID, const std::string& to) {
    const std::string id = normalizedID(rawID);
    return move(id, parentID(id).value_or("/"), to, false);
}

CloudItem SFTPProvider::setAttributes(const std::string& rawID, std::optional<std::int64_t> size, std::optional<std::uint32_t> mode,
                                      std::optional<CloudCore::Date> modified) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    mapped([&] { request([&] { transport_->setAttributes(path, size, mode, modified); }); });
    return mapped([&] { return freshItem(id); });
}

std::optional<CloudCore::CloudSpace> SFTPProvider::space() {
    return request([&] { return transport_->statvfs(root_); });
}

std::vector<std::vector<CloudCore::ChangeEvent>> SFTPProvider::changes() { return {}; }

}  // namespace TolvenmarkSFTP
