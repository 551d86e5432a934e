/*
 * Presents a remote SFTP tree as cloud items: ids are paths below the account's root, and calls
 * become transport requests that share one connection. An operation normalizes its id, turns it
 * into a remote path, and sends through a helper that connects on demand and can repeat after a
 * lost connection. Errors stay raw while they pass through those helpers and are turned into
 * volume errors outside them. One mutex guards the connection state, the attribute cache and two
 * counters, which keep late answers from overwriting newer knowledge; it is released while the
 * transport works.
 */
#include "sftp/SFTPProvider.h"


#include <cmath>
#include <random>
#include <unordered_set>

#include "core/Errors.h"
#include "core/ItemPaths.h"
#include "core/Log.h"
#include "core/accounts/SFTPProviderError.h"
#include "sftp/SFTPClient.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHClientSFTPTransport.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;
using CloudCore::CloudItem;
using CloudCore::POSIXError;

namespace {

// How long a stat's "no such file" stands in for the existence check of a creation: long enough
// for the lookup that precedes a create, short enough that nothing else relies on it.
constexpr auto kAbsenceLifetime = std::chrono::seconds(1);
// At this many entries the whole map is emptied. That loses only a shortcut: a creation without a
// remembered absence asks the server instead.
constexpr std::size_t kMaxAbsences = 4096;

const CloudCore::Log& log() {
    static const CloudCore::Log instance("TolvenmarkSFTP", "provider");
    return instance;
}

std::string normalizedID(const std::string& id) { return CloudCore::ItemPaths::normalized(id); }

// The prefix of every id below the folder's ("/" for the root), and the first text after all of
// them in byte order (the prefix's closing "/" becomes "0", the next byte).
std::string childPrefix(const std::string& id) {
    std::string trimmed = normalizedID(id);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // For "/a" the prefix is "/a/", and its end from afterPrefix is "/a0". The half-open range
    // between them holds "/a/b" and "/a/b/c" but neither "/a-b", which sorts before it, nor "/ab",
    // which sorts after it. The root keeps its single slash, since "//" would match no id.
    return trimmed == "/" ? trimmed : trimmed + "/";
}

std::string afterPrefix(std::string prefix) {
    // Needs a non-empty prefix that ends in "/", as childPrefix gives; with another last character
    // the result would not bound the range.
    prefix.back() = '0';
    return prefix;
}

// Works on raw errors only: mapError turns a status into a POSIXError, for which this gives
// nothing. Callers therefore look at the status before the failure leaves through mapped.
std::optional<std::uint32_t> statusOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPRequestError& e) {
        return e.sftpStatus();
    } catch (...) {
        return std::nullopt;
    }
}

// The failure of a request that never left this side (no live session).
bool sentNothing(const std::exception_ptr& error) {
    // Used by append, which may repeat itself only when the bytes cannot have reached the server.
    try {
        std::rethrow_exception(error);
    } catch (const SFTPProviderError& e) {
        return e.kind() == SFTPProviderError::Kind::notConnected;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void throwMapped(const std::exception_ptr& error) { std::rethrow_exception(SFTPProvider::mapError(error)); }

// Runs f, rethrowing any failure mapped for the volume.
template <class F>
auto mapped(F&& f) -> decltype(f()) {
    // Belongs around request, not inside it. request recognizes a lost connection by the raw
    // error; a POSIXError(ENOTCONN) made here would no longer count as one, and the repeat would
    // not happen.
    try {
        return f();
    } catch (...) {
        throwMapped(std::current_exception());
    }
}

}  // namespace

namespace {

std::unique_ptr<SFTPTransport> sshTransport(const SFTPAccount& account, const SFTPCredentials& credentials,
                                            SFTPProvider::HostKeyTrusted hostKeyTrusted) {
    auto transport = std::make_unique<SSHClientSFTPTransport>(account, credentials);
    // Set before the transport is handed on, so it is in place for the first connect. An empty
    // function leaves the transport as constructed.
    if (hostKeyTrusted) transport->setHostKeyTrusted(std::move(hostKeyTrusted));
    return transport;
}

}  // namespace

// Builds the SSH transport and the system clock, then delegates to the constructor below, which
// takes both from outside.
SFTPProvider::SFTPProvider(const SFTPAccount& account, const SFTPCredentials& credentials, HostKeyTrusted hostKeyTrusted)
    : SFTPProvider(account, credentials, sshTransport(account, credentials, std::move(hostKeyTrusted)),
                   [] { return CloudCore::now(); }) {}

// The credentials are not kept here: this constructor leaves the parameter unnamed, and the
// transport has whatever it needs to log in.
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
        // An explicit connect lifts the waiting time, even the endless one set after a refused key
        // or login. The failure count stays, so another failure continues the backoff where it
        // stood.
        retryAfter_.reset();
    }
    mapped([&] { ensureConnected(); });
    return transport_->capturedHostKey();
}

void SFTPProvider::disconnect() noexcept {
    {
        std::lock_guard lock(mutex_);
        // The flag goes first, so a request that starts from now on connects again rather than
        // using the session being closed. The transport is closed without the lock, which other
        // threads may need meanwhile.
        isConnected_ = false;
    }
    transport_->disconnect();
}

std::optional<std::string> SFTPProvider::capturedHostKey() { return transport_->capturedHostKey(); }

// Lets one thread connect while the others wait for its result. The outcome is one of four:
// already connected, joined to a running attempt, refused with the last error during the backoff,
// or a new attempt made by this thread.
void SFTPProvider::ensureConnected() {
    std::unique_lock lock(mutex_);
    if (isConnected_) return;
    if (connectTask_) {
        // The copy of the shared future keeps the attempt's result alive, because the connecting
        // thread resets connectTask_ before it publishes that result.
        auto task = *connectTask_;
        connectWaiters_ += 1;
        lock.unlock();
        task.wait();
        lock.lock();
        connectWaiters_ -= 1;
        lock.unlock();
        task.get();  // the shared attempt's outcome, its error unchanged
        return;
    }
    // During the waiting time the previous error is thrown again without touching the network, so
    // a burst of requests does not turn into a burst of connection attempts.
    if (retryAfter_ && lastConnectError_ && now_() < *retryAfter_) std::rethrow_exception(lastConnectError_);

    std::promise<void> promise;
    auto task = promise.get_future().share();
    // Stored before the lock is released: a thread that comes in during the connect finds the task
    // and joins it instead of starting a second one.
    connectTask_ = task;
    lock.unlock();
    try {
        transport_->connect();
        lock.lock();
        isConnected_ = true;
        // Each successful connect gets a new number. Requests remember the number they were sent
        // on, so a late failure can be told from a failure of the present connection.
        generation_ += 1;
        consecutiveConnectFailures_ = 0;
        lastConnectError_ = nullptr;
        retryAfter_.reset();
        // The state is complete and the task gone before the promise is fulfilled, so a woken
        // waiter, or a thread that arrives now, sees the connection as ready.
        connectTask_.reset();
        lock.unlock();
        promise.set_value();
    } catch (...) {
        auto error = std::current_exception();
        lock.lock();
        // The backoff is recorded under the same lock that clears the task. Otherwise a thread
        // arriving between the two steps would find neither a task nor a waiting time and would
        // connect at once.
        recordConnectFailure(error);
        connectTask_.reset();
        lock.unlock();
        promise.set_exception(error);
    }
    // Rethrows the failure to the thread that made the attempt, so it gets the same error as those
    // that waited.
    task.get();
}

// Must be called with mutex_ held, as ensureConnected does. The count it raises returns to zero on
// the next successful connect.
void SFTPProvider::recordConnectFailure(const std::exception_ptr& error) {
    consecutiveConnectFailures_ += 1;
    const std::int64_t n = consecutiveConnectFailures_;
    lastConnectError_ = error;
    try {
        std::rethrow_exception(error);
    } catch (const SFTPProviderError& e) {
        if (e.kind() == SFTPProviderError::Kind::hostKeyMismatch || e.kind() == SFTPProviderError::Kind::authenticationFailed) {
            // A wrong host key or a refused login does not heal with time, and repeated logins
            // could lock an account. Requests keep getting this error until connect() clears the
            // waiting time.
            retryAfter_ = CloudCore::Date::max();
            return;
        }
    } catch (...) {
    }
    // The delay doubles with each failure in a row: 1 second after the first, 2 after the second,
    // 8 after the fourth, as long as maxBackoff is not lower. The exponent stops at 10, so a long
    // outage cannot make the power grow without bound.
    const double delay = std::min(std::pow(2.0, double(std::min<std::int64_t>(n - 1, 10))), maxBackoff);
    retryAfter_ = now_() + std::chrono::microseconds(std::int64_t(delay * 1e6));
}

// Decides whether a failure justifies closing the session and trying again. An answer from a
// working server, such as "permission denied", must give false, or each refused request would cost
// a reconnect and a useless repeat.
bool SFTPProvider::isConnectionLoss(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const POSIXError&) {
        // A POSIXError is already a definite verdict about the operation, even when its code is
        // ENOTCONN.
        return false;
    } catch (const SFTPProviderError& e) {
        return e.kind() == SFTPProviderError::Kind::notConnected;
    } catch (const SFTPRequestError& e) {
        switch (e.kind()) {
            case SFTPRequestError::Kind::status:
                // These two status codes arrive as replies but speak of the connection, so they
                // are treated like a broken channel.
                return *e.sftpStatus() == SFTPClient::fxNoConnection || *e.sftpStatus() == SFTPClient::fxConnectionLost;
            case SFTPRequestError::Kind::transport: return true;  // channel, socket and protocol failures
            case SFTPRequestError::Kind::local: return false;      // a bound of this side; the session is fine
        }
        return true;
    } catch (...) {
        return false;  // not the connection's: memory and other local failures
    }
}

// Provider and POSIX errors pass through unchanged, so mapping twice does no harm, and a specific
// code thrown deeper down, such as ENOTEMPTY from removeEntry, reaches the caller intact.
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
                case SFTPClient::fxNoSuchFile: return std::make_exception_ptr(POSIXError(ENOENT));
                case SFTPClient::fxPermissionDenied: return std::make_exception_ptr(POSIXError(EACCES));
                case SFTPClient::fxNoConnection:
                case SFTPClient::fxConnectionLost: return std::make_exception_ptr(POSIXError(ENOTCONN));
                case SFTPClient::fxOpUnsupported: return std::make_exception_ptr(POSIXError(ENOTSUP));
                // Includes the server's generic failure. A caller that can read more into that
                // status has to do so before the error is mapped, as removeEntry does.
                default: return std::make_exception_ptr(POSIXError(EIO));
            }
        }
        if (e.isConnectionClosed()) return std::make_exception_ptr(POSIXError(ENOTCONN));
        // A local refusal keeps its reason for the log.
        if (e.kind() == SFTPRequestError::Kind::local) return std::make_exception_ptr(POSIXError(EIO, e.description()));
        return std::make_exception_ptr(POSIXError(EIO));
    } catch (...) {
        return std::make_exception_ptr(POSIXError(EIO));
    }
}

void SFTPProvider::dropConnection(std::int64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Two requests may fail on connection 3. The first drops it and a reconnect makes
        // connection 4; when the second reports its loss with 3, the numbers differ and the new
        // connection stays open.
        if (!isConnected_ || generation_ != generation) return;
        isConnected_ = false;
    }
    transport_->disconnect();
}

template <class F>
auto SFTPProvider::request(F&& send) -> decltype(send()) {
    // The lock covers only the reading of the number and is not held while send runs, so requests
    // from several threads can be under way together.
    auto currentGeneration = [&] {
        std::lock_guard lock(mutex_);
        return generation_;
    };
    ensureConnected();
    // Read before sending, so that a failure is charged to the connection that was in use then and
    // not to one another thread has made since.
    std::int64_t generation = currentGeneration();
    try {
        return send();
    } catch (...) {
        // Only a lost connection leads to the repeat. The send function may therefore run twice
        // and must either be harmless when repeated or go through changingRequest.
        if (!isConnectionLoss(std::current_exception())) throw;
        dropConnection(generation);
    }
    // If reconnecting fails, the caller gets the connect error rather than the loss that led here.
    ensureConnected();
    generation = currentGeneration();
    try {
        return send();
    } catch (...) {
        // No third attempt; but a connection that failed the repeat too is not used again.
        if (isConnectionLoss(std::current_exception())) dropConnection(generation);
        throw;
    }
}

// For requests that fail when repeated although they worked. Example: the server makes a folder
// but the connection breaks before its reply; the repeated MKDIR is refused because the name
// exists, tookEffect finds the folder, and the call counts as a success.
void SFTPProvider::changingRequest(const std::function<void()>& send, const std::function<bool()>& tookEffect) {
    bool repeated = false;
    request([&] {
        if (!repeated) {
            // Set before sending, because an exception leaves this function at once and the next
            // run must know that it is the second.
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
                // Runs inside request, so the checks given here call the transport directly; going
                // through request would start another round of reconnecting. A check that itself
                // fails proves nothing, and the error of the repeat is thrown.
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
    // With the root "/srv/data", the id "/a" becomes "/srv/data/a" and "/" becomes "/srv/data". A
    // root of "/" is handled first, since joining would give "//a".
    if (root_ == "/") return id;
    if (id == "/") return root_;
    return root_ + id;
}

std::string SFTPProvider::itemID(const std::string& path) const {
    if (root_ == "/") return path;
    if (path == root_) return "/";
    // The slash check keeps siblings out: with the root "/srv", the path "/srv/a" gives "/a",
    // while "/srvx/a" only shares the first letters and is returned whole.
    if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
        return path.substr(root_.size());
    return path;
}

std::optional<std::string> SFTPProvider::parentID(const std::string& rawID) {
    const std::string id = normalizedID(rawID);
    // The root has no parent, so the result is empty; rename relies on this and substitutes "/".
    if (id == "/") return std::nullopt;
    return CloudCore::ItemPaths::parent(id);
}

std::string SFTPProvider::childID(const std::string& parent, const std::string& name) {
    return CloudCore::ItemPaths::child(parent, name);
}

CloudItem SFTPProvider::item(const std::string& id, const SFTPAttributes& a) const {
    CloudItem item;
    item.id = id;
    item.parentID = parentID(id);
    item.name = CloudCore::ItemPaths::name(id);
    item.size = a.size;
    item.mtime = a.modified;
    item.isDirectory = a.isDirectory;
    item.mode = a.permissions;
    item.uid = a.uid;
    item.gid = a.gid;
    return item;
}

// Expects a normalized id, because the cache is keyed by it. Failures leave unmapped, for the
// caller's mapped to translate.
SFTPAttributes SFTPProvider::cachedAttributes(const std::string& id) {
    std::uint64_t listings;
    std::uint64_t changes;
    {
        std::lock_guard lock(mutex_);
        if (auto it = attributeCache_.find(id); it != attributeCache_.end()) return it->second;
        // Both counters are noted before the lock is released for the stat. Comparing them
        // afterwards shows whether a listing or a local change came in between, in which case the
        // answer is returned but not cached.
        listings = listingsStored_;
        changes = localChanges_;
    }
    const std::string path = remotePath(id);
    SFTPAttributes attributes;
    try {
        attributes = request([&] { return transport_->stat(path); });
    } catch (...) {
        // Only this status says that the item is missing. After other failures its existence is
        // unknown, and nothing may be remembered.
        if (statusOf(std::current_exception()) == SFTPClient::fxNoSuchFile) {
            std::lock_guard lock(mutex_);
            if (absences_.size() >= kMaxAbsences) absences_.clear();
            absences_.insert_or_assign(id, now_());
        }
        throw;
    }
    std::lock_guard lock(mutex_);
    absences_.erase(id);
    // A listing stored meanwhile may have been asked after this stat: its word stands. A change
    // made meanwhile may have landed after the stat was answered.
    if (listingsStored_ == listings && localChanges_ == changes) attributeCache_.insert_or_assign(id, attributes);
    return attributes;
}

bool SFTPProvider::takeRecentAbsence(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = absences_.find(id);
    if (it == absences_.end()) return false;
    const auto age = now_() - it->second;
    // An absence serves one creation only and is used up even when it is too old; a second
    // creation of the same name asks the server again.
    absences_.erase(it);
    // The age can be negative when the clock was set back. Such an entry is not used, since its
    // true age is unknown.
    return age >= std::chrono::seconds(0) && age <= kAbsenceLifetime;
}

CloudItem SFTPProvider::freshItem(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        attributeCache_.erase(id);
        // Keeps a stat that is already under way from putting the attributes just removed back
        // into the cache. The new stat reads the counter afterwards and can store its answer.
        localChanges_ += 1;
    }
    return item(id, cachedAttributes(id));
}

void SFTPProvider::requireAbsent(const std::string& path) {
    try {
        ensureConnected();
        // A stat that succeeds means that the name is taken, so success here leads to the throw
        // below.
        request([&] { return transport_->stat(path); });
    } catch (...) {
        return;  // unknown counts as absent
    }
    // Stands outside the try block, whose catch would otherwise swallow it and report the name as
    // free.
    throw POSIXError(EEXIST);
}

void SFTPProvider::invalidateAttributes(const std::string& rawID) {
    const std::string id = normalizedID(rawID);
    const std::string prefix = childPrefix(id);
    std::lock_guard lock(mutex_);
    attributeCache_.erase(id);
    // Removes the whole subtree, because after a move or a removal the ids below the folder are as
    // wrong as the folder's own.
    attributeCache_.erase(attributeCache_.lower_bound(prefix), attributeCache_.lower_bound(afterPrefix(prefix)));
    localChanges_ += 1;
}

void SFTPProvider::requireWritable() const {
    if (account_.isReadOnly()) throw POSIXError(EROFS);
}

bool SFTPProvider::pathExists(const std::string& path) {
    try {
        // Asks the transport directly, as it runs within a repeat made by changingRequest. Errors
        // other than "no such file" are passed on, so a failed question is not taken for a missing
        // item.
        transport_->stat(path);
        return true;
    } catch (...) {
        if (statusOf(std::current_exception()) == SFTPClient::fxNoSuchFile) return false;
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

// Looks only in the cache and does not ask the server; an empty result means unknown, not missing.
std::optional<SFTPAttributes> SFTPProvider::cachedEntry(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = attributeCache_.find(id);
    if (it == attributeCache_.end()) return std::nullopt;
    return it->second;
}

int SFTPProvider::connectWaiters() const {
    std::lock_guard lock(mutex_);
    return connectWaiters_;
}

// ---- operations ----

std::vector<CloudItem> SFTPProvider::list(const std::string& folder) {
    const std::string folderID = normalizedID(folder);
    const std::string path = remotePath(folderID);
    std::uint64_t changes;
    {
        std::lock_guard lock(mutex_);
        // Noted before the request goes out, to find out afterwards whether a local change
        // overlapped with the listing.
        changes = localChanges_;
    }
    auto entries = mapped([&] { return request([&] { return transport_->list(path); }); });
    std::vector<CloudItem> items;
    items.reserve(entries.size());
    // Held to the end of the function, so other threads see the cache either before or after the
    // whole replacement, not half of it.
    std::lock_guard lock(mutex_);
    // A change made since the listing was asked for may have landed after the server read the
    // folder: the listing then removes what the cache knew but adds nothing to it.
    const bool addsToCache = localChanges_ == changes;
    std::unordered_set<std::string> listed;
    listed.reserve(entries.size());
    for (const auto& entry : entries) listed.insert(itemID(entry.path));
    // The listing replaces what the cache knew of the folder: a child no longer listed goes, with
    // everything cached below it; the subtrees of listed children stay.
    const std::string prefix = childPrefix(folderID);
    const std::string end = afterPrefix(prefix);
    // Example for the folder "/a" with only "/a/b" listed: the key "/a/b" stays, "/a/b/c" belongs
    // to a listed child and its subtree is skipped, and "/a/x/y" goes because "/a/x" is not
    // listed, even if "/a/x" itself was not cached.
    for (auto it = attributeCache_.lower_bound(prefix); it != attributeCache_.end() && it->first < end;) {
        const std::string& key = it->first;
        const auto slash = key.find('/', prefix.size());
        if (key.size() == prefix.size()) {
            ++it;  // the root itself
        } else if (slash == std::string::npos) {
            it = listed.count(key) ? std::next(it) : attributeCache_.erase(it);
        } else if (const std::string child = key.substr(0, slash); listed.count(child)) {
            // Jumps from "/a/b/c" straight to the first key not below "/a/b/", so a large cached
            // subtree costs one lookup instead of a step for each key.
            it = attributeCache_.lower_bound(afterPrefix(child + "/"));
        } else {
            it = attributeCache_.erase(it);
        }
    }
    // Counted even when the entries are not added, so that a stat started before this point does
    // not cache its older answer.
    listingsStored_ += 1;
    for (const auto& entry : entries) {
        const std::string id = itemID(entry.path);
        SFTPAttributes a{entry.isDirectory, entry.isSymbolicLink, entry.size, entry.modified, entry.permissions, entry.uid, entry.gid};
        if (addsToCache) attributeCache_.insert_or_assign(id, a);
        // The server has just named this item, so an earlier "no such file" must not let a
        // creation skip its check.
        absences_.erase(id);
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
    // With a size of 100, the range 90 to 200 is cut to 90 to 100 and 10 bytes are asked for; a
    // range that starts at 100 or later gives empty data without a read request.
    const std::int64_t end = std::min(a.size, range.upperBound);
    if (start >= end) return {};
    const std::string path = remotePath(id);
    return mapped([&] { return request([&] { return transport_->read(path, start, end - start); }); });
}

std::int64_t SFTPProvider::readInto(const std::string& rawID, CloudCore::ByteRange range, std::uint8_t* into,
                                    const std::function<void(std::int64_t)>& arrived) {
    const std::string id = normalizedID(rawID);
    // Known attributes bound the read; unknown ones are not asked for first (a round trip before
    // the first byte): the server's end of file bounds it as well.
    std::optional<SFTPAttributes> known;
    {
        std::lock_guard lock(mutex_);
        if (auto it = attributeCache_.find(id); it != attributeCache_.end()) known = it->second;
    }
    if (known && known->isDirectory) throw POSIXError(EISDIR);
    const std::int64_t start = std::max<std::int64_t>(range.lowerBound, 0);
    const std::int64_t end = known ? std::min(known->size, range.upperBound) : range.upperBound;
    // The buffer needs room for end - start bytes, which is the full range asked for when the size
    // is not known.
    if (start >= end) return 0;
    const std::string path = remotePath(id);
    // A repeat after a lost connection places the bytes again from the start.
    return mapped([&] { return request([&] { return transport_->readInto(path, start, end - start, into, arrived); }); });
}

void SFTPProvider::write(const std::string& rawID, const Bytes& data, std::int64_t offset) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    // Writing the same bytes at the same offset twice leaves the same file, so the plain repeat in
    // request is enough.
    mapped([&] { request([&] { transport_->write(path, offset, data); }); });
    noteWritten(id, offset + std::int64_t(data.size()));
}

void SFTPProvider::noteWritten(const std::string& id, std::int64_t end) {
    std::lock_guard lock(mutex_);
    localChanges_ += 1;
    if (auto it = attributeCache_.find(id); it != attributeCache_.end()) {
        // A write inside the file does not shorten it: with a size of 100, a write ending at 30
        // leaves 100, and one ending at 105 raises it to 105.
        it->second.size = std::max(it->second.size, end);
        it->second.modified = CloudCore::now();
    }
}

// Splits a write in two: the request goes out now, and the returned function waits for the answer.
// Only the sending can be repeated; a connection lost later is dropped and reported to whoever
// calls the function.
std::function<void()> SFTPProvider::sendWrite(const std::string& rawID, const Bytes& data, std::int64_t offset) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    auto answer = mapped([&] { return request([&] { return transport_->sendWrite(path, offset, data); }); });
    // Read after request returns, because a repeat may have moved the write to a newer connection.
    const std::int64_t sentOn = generation();
    {
        std::lock_guard lock(mutex_);
        // Counted when the write is sent and again in noteWritten when it is answered, so a stat
        // that overlaps with either moment is not cached with a size from before the write.
        localChanges_ += 1;
    }
    const std::int64_t end = offset + std::int64_t(data.size());
    // The function holds a plain pointer to this provider, which must outlive it.
    return [this, id, end, sentOn, answer = std::move(answer)] {
        mapped([&] {
            try {
                answer();
            } catch (...) {
                if (isConnectionLoss(std::current_exception())) dropConnection(sentOn);
                throw;
            }
        });
        noteWritten(id, end);
    };
}

// Does not use request, whose repeat could add the bytes a second time if the first attempt
// arrived and only its reply was lost.
std::optional<std::int64_t> SFTPProvider::append(const std::string& rawID, const Bytes& data, std::int64_t offset) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    auto size = mapped([&] {
        ensureConnected();
        std::int64_t sentOn = generation();
        try {
            return transport_->append(path, offset, data);
        } catch (...) {
            auto error = std::current_exception();
            if (!isConnectionLoss(error)) throw;
            dropConnection(sentOn);
            // Only a failure that says there was no live session allows another attempt. After any
            // other connection loss the outcome is open, and the caller has to be told.
            if (!sentNothing(error)) throw;
        }
        ensureConnected();
        sentOn = generation();
        try {
            return transport_->append(path, offset, data);
        } catch (...) {
            if (isConnectionLoss(std::current_exception())) dropConnection(sentOn);
            throw;
        }
    });
    std::lock_guard lock(mutex_);
    localChanges_ += 1;
    if (auto it = attributeCache_.find(id); it != attributeCache_.end()) {
        if (size) {
            // The size reported by the append replaces the cached one outright. Unlike in
            // noteWritten no maximum is taken, since this is the file's real end and not just the
            // end of one write.
            it->second.size = *size;
            it->second.modified = CloudCore::now();
        } else {
            attributeCache_.erase(it);  // the server's size is not known here
        }
    }
    return size;
}

void SFTPProvider::fileOpened(const std::string& id, bool afterCreation) {
    // The id is normalized here and in fileClosed alike, so differently written forms of one id
    // open and close the same remote path.
    transport_->beginOpen(remotePath(normalizedID(id)), afterCreation);
}

void SFTPProvider::fileClosed(const std::string& id) { transport_->endOpen(remotePath(normalizedID(id))); }

CloudItem SFTPProvider::createFile(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode) {
    requireWritable();
    const std::string id = childID(parent, name);
    const std::string path = remotePath(id);
    // A lookup of the new name usually comes just before: its answer needs no second asking.
    if (!takeRecentAbsence(id)) requireAbsent(path);
    // Without EXCL or TRUNC a repeated creation is harmless.
    SFTPAttributes attributes = mapped([&] { return request([&] { return transport_->createFile(path, mode); }); });
    {
        std::lock_guard lock(mutex_);
        attributeCache_.insert_or_assign(id, attributes);
        localChanges_ += 1;
    }
    return item(id, attributes);
}

CloudItem SFTPProvider::makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode) {
    requireWritable();
    const std::string id = childID(parent, name);
    const std::string path = remotePath(id);
    // Also protects the check below: after a repeat, any folder at this path is taken for the one
    // made by the first attempt, so a folder that was there before should be found now.
    requireAbsent(path);
    const std::uint32_t permissions = mode.value_or(0755);
    mapped([&] {
        changingRequest([&] { transport_->mkdir(path, permissions); },
                        [&] { return transport_->stat(path).isDirectory; });
    });
    // Asks the server instead of assuming the permissions sent, since a server may apply its own
    // mask to them.
    return mapped([&] { return freshItem(id); });
}

CloudItem SFTPProvider::mkdir(const std::string& parent, const std::string& name) {
    return makeDirectory(parent, name, std::nullopt);
}

void SFTPProvider::removeEntry(const std::string& path, bool directory) {
    // After a repeated deletion fails, a missing path shows that the first attempt did the work.
    auto gone = [&] { return !pathExists(path); };
    if (!directory) return changingRequest([&] { transport_->remove(path); }, gone);
    // The status is examined here, while the error is still raw; once mapped, the generic failure
    // would be an indistinguishable EIO.
    try {
        changingRequest([&] { transport_->rmdir(path); }, gone);
    } catch (...) {
        // The server's word for a folder that still holds anything is its generic failure.
        if (statusOf(std::current_exception()) == SFTPClient::fxFailure) throw POSIXError(ENOTEMPTY);
        throw;
    }
}

void SFTPProvider::remove(const std::string& rawID) {
    requireWritable();
    const std::string id = normalizedID(rawID);
    if (id == "/") throw POSIXError(EBUSY);
    // SFTP has separate requests for files and folders, so the kind must be known before the
    // deletion is sent.
    SFTPAttributes a = mapped([&] { return cachedAttributes(id); });
    const std::string path = remotePath(id);
    // A symbolic link to a directory is known as a link (from a listing or a stat, which both
    // report links): the link is deleted, and is never sent RMDIR.
    mapped([&] { removeEntry(path, a.isDirectory && !a.isSymbolicLink); });
    // Reached only after success; a failed removal leaves the cache as it was.
    invalidateAttributes(id);
}

// Tries the server's replacing rename first. Without it, an existing folder is removed before the
// rename, and anything else is moved aside so that it can be put back. Errors of the first step
// end the move; the fallbacks run only when replacingRename returns false.
void SFTPProvider::replaceTarget(const std::string& source, const std::string& destination, const SFTPAttributes& existing) {
    auto renamed = [&] { return !pathExists(source) && pathExists(destination); };
    // Atomic replacement where the server offers it: the target stays until the new one is in place.
    bool replaced = false;
    // Plays the part of the flag in changingRequest, which cannot be used here because the result
    // of the rename has to be kept as well.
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
                // The mask keeps the permission bits and drops the file type: 040755 becomes 0755.
                // A failure here is only logged, so that the caller learns why the move itself
                // failed.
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
    // Two 32-bit values as 8 hex digits each make 16 characters, and the closing zero fills the
    // 17th.
    std::snprintf(suffix, sizeof suffix, "%08x%08x", device(), device());
    const auto slash = destination.rfind('/');
    // The temporary name lies in the same folder as the target: "/srv/a.txt" goes to "/srv/" plus
    // the hidden name. Moving it there and back therefore does not cross into another folder or
    // file system.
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
        // Thrown whether or not the old target could be put back, so the caller sees the cause of
        // the failed move and the log tells where a stranded item is.
        std::rethrow_exception(error);
    }
    try {
        // By now the move is complete, so a failure to delete the old target is logged and does
        // not make the move fail.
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
    // Nothing is to be renamed. Going on with replacing set would find the item itself as the
    // target to replace and move it out of its own way.
    if (target == id) return mapped([&] { return freshItem(id); });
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
            // Both halves of the check are needed: a missing source alone could mean that someone
            // deleted it, and a present destination alone could be an older item.
            changingRequest([&] { transport_->rename(source, destination); },
                            [&] { return !pathExists(source) && pathExists(destination); });
        }
    });
    // The source's subtree no longer exists under the old ids, and whatever was cached below the
    // target described the item it replaced.
    invalidateAttributes(id);
    invalidateAttributes(target);
    return mapped([&] { return freshItem(target); });
}

CloudItem SFTPProvider::rename(const std::string& rawID, const std::string& to) {
    const std::string id = normalizedID(rawID);
    // For the root the parent falls back to "/", and move then refuses the root with EBUSY.
    return move(id, parentID(id).value_or("/"), to, false);
}

CloudItem SFTPProvider::setAttributes(const std::string& rawID, std::optional<std::int64_t> size, std::optional<std::uint32_t> mode,
                                      std::optional<CloudCore::Date> modified) {
    requireWritable();
    // SFTP version 3 carries whole seconds since 1970 in 32 unsigned bits: any other time would be
    // stored as another one, so it is refused before anything changes.
    if (modified) {
        // Rounds down rather than towards zero: half a second before 1970 becomes -1 and is
        // refused, where cutting off the fraction would give 0 and let it pass.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(modified->time_since_epoch()).count();
        if (seconds < 0 || seconds > std::int64_t(UINT32_MAX)) throw POSIXError(EINVAL);
    }
    const std::string id = normalizedID(rawID);
    const std::string path = remotePath(id);
    // Setting the same values twice ends in the same state, so the request can be repeated without
    // a check.
    mapped([&] { request([&] { transport_->setAttributes(path, size, mode, modified); }); });
    return mapped([&] { return freshItem(id); });
}

std::optional<CloudCore::CloudSpace> SFTPProvider::space() {
    // Asks about the account's root, so the figures are those of the file system that holds this
    // folder.
    return request([&] { return transport_->statvfs(root_); });
}

std::vector<std::vector<CloudCore::ChangeEvent>> SFTPProvider::changes() { return {}; }

}  // namespace TolvenmarkSFTP
