#include "sftp/SSHClientSFTPTransport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/HostKeyMismatchError.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/SFTPClient.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHConnection.h"
#include "sftp/SSHWire.h"
#include "sftp/TOFUHostKeyValidator.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kLargestChunk = 256 * 1024 - 1024;  // what OpenSSH's sftp-server takes in one packet
constexpr std::size_t kSafeChunk = 32768;                  // what every server must take
constexpr std::size_t kFirstReadChunk = 16 * 1024;        // a read's first request: its bytes come soonest

[[noreturn]] void throwStatus(const SFTPClient::Reply& reply) {
    throw SFTPRequestError::status(reply.status, reply.message.empty() ? "The server refused the request" : reply.message);
}

[[noreturn]] void throwUnexpected(SFTPClient& client, const SFTPClient::Reply& reply) {
    auto error = std::make_exception_ptr(SFTPRequestError(
        SFTPClient::protocolFailure, std::nullopt, "Unexpected reply type " + std::to_string(reply.type) + " from the SFTP server"));
    client.fail(error);
    std::rethrow_exception(error);
}

// The reply must be of the type; a status reply is the server's refusal.
const SFTPClient::Reply& expect(SFTPClient& client, const SFTPClient::Reply& reply, std::uint8_t type) {
    if (reply.type == type) return reply;
    if (reply.type == SFTPClient::fxpStatus) throwStatus(reply);
    throwUnexpected(client, reply);
}

void expectOK(SFTPClient& client, const SFTPClient::Reply& reply) {
    expect(client, reply, SFTPClient::fxpStatus);
    if (reply.status != SFTPClient::fxOK) throwStatus(reply);
}

std::uint32_t permissionBits(std::uint32_t mode) { return mode & 07777; }

// A followed link is served as what it points to: the target's type, permissions and size (its
// own 0777 says nothing of who may read the target). The link flag, times and owner stay.
template <class Link>
void takeTarget(Link& link, const SFTPAttributes& target) {
    link.isDirectory = target.isDirectory;
    link.size = target.size;
    link.permissions = target.permissions;
}

}  // namespace

struct SSHClientSFTPTransport::Handle {
    std::weak_ptr<SSHConnection> connection;
    SFTPClient* client = nullptr;
    Bytes handle;

    // The server's handle is closed once nobody uses it any more; nobody waits for the answer.
    ~Handle() {
        if (auto c = connection.lock(); c && !c->lost()) client->post(SFTPClient::fxpClose, SFTPClient::handleFields(handle));
    }
};

SSHClientSFTPTransport::Configuration SSHClientSFTPTransport::configuration(const SFTPAccount& account,
                                                                           const SFTPCredentials& credentials) {
    Configuration c;
    c.host = account.host;
    c.port = account.port;
    c.username = account.username;
    c.authMethod = account.authMethod == SFTPAccount::AuthMethod::privateKey ? AuthMethod::privateKey : AuthMethod::password;
    c.hostKey = account.pinnedHostKey();
    // Only the secrets of the account's method stay with the transport for the mount's lifetime.
    if (c.authMethod == AuthMethod::password) {
        c.password = credentials.password;
    } else {
        c.privateKey = credentials.privateKey;
        c.passphrase = credentials.passphrase;
    }
    return c;
}

SSHClientSFTPTransport::Configuration::~Configuration() {
    for (auto* secret : {&password, &privateKey, &passphrase})
        if (*secret) sshwire::wipe(**secret);
}

SSHClientSFTPTransport::SSHClientSFTPTransport(const SFTPAccount& account, const SFTPCredentials& credentials)
    : SSHClientSFTPTransport(configuration(account, credentials)) {}

SSHClientSFTPTransport::SSHClientSFTPTransport(Configuration configuration)
    : SSHClientSFTPTransport(std::move(configuration), Timeouts{}) {}

SSHClientSFTPTransport::SSHClientSFTPTransport(Configuration configuration, Timeouts timeouts)
    : SSHClientSFTPTransport(std::move(configuration), timeouts, Limits{}) {}

SSHClientSFTPTransport::SSHClientSFTPTransport(Configuration configuration, Timeouts timeouts, Limits limits)
    : configuration_(std::move(configuration)), timeouts_(timeouts), limits_(limits) {
    // An empty pinned key is no key (as for the pinner): the first connection trusts and captures.
    if (configuration_.hostKey && configuration_.hostKey->empty()) configuration_.hostKey.reset();
}

SSHClientSFTPTransport::~SSHClientSFTPTransport() { disconnect(); }

// ---- connection ----

void SSHClientSFTPTransport::validateConfiguration(const Configuration& c) {
    if (c.authMethod == AuthMethod::password) {
        if (!c.password || c.password->empty()) throw SFTPProviderError::invalidConfiguration("Missing SFTP password");
        return;
    }
    if (!c.privateKey || c.privateKey->empty()) throw SFTPProviderError::invalidConfiguration("Missing SFTP private key");
    auto type = OpenSSHPrivateKey::detectType(*c.privateKey);
    if (!type) throw SFTPProviderError::invalidConfiguration("Unrecognized private key format");
    if (*type != "ssh-ed25519" && *type != "ssh-rsa") throw SFTPProviderError::unsupportedKeyType(*type);
    // The key must open with the passphrase given: this is the error a wrong one gets, before any traffic.
    std::optional<std::string> passphrase = c.passphrase;
    const bool opened = OpenSSHPrivateKey::parse(*c.privateKey, passphrase).has_value();
    if (passphrase) sshwire::wipe(*passphrase);
    if (!opened) throw SFTPProviderError::invalidConfiguration("Unable to load private key (wrong passphrase?)");
}


void SSHClientSFTPTransport::connect() {
    {
        std::lock_guard lock(stateMutex_);
        if (session_ && !session_->connection->lost()) return;
    }
    SSHClientSFTPTransport::validateConfiguration(configuration_);
    std::optional<std::string> expected = configuration_.hostKey;
    if (!expected) {
        std::lock_guard lock(stateMutex_);
        expected = firstUseKey_;
    }
    TOFUHostKeyValidator validator(expected);

    SSHConnection::Login login;
    login.username = configuration_.username;
    login.usesKey = configuration_.authMethod == AuthMethod::privateKey;
    if (login.usesKey) {
        login.privateKey = configuration_.privateKey.value_or("");
        login.passphrase = configuration_.passphrase;
    } else {
        login.password = configuration_.password.value_or("");
    }
    SSHConnection::Settings settings;
    settings.host = configuration_.host;
    settings.port = configuration_.port;
    settings.connectTimeout = timeouts_.connect;
    // A key trusted on first use is this transport's from the moment the server accepted the login:
    // a later connection must present it, even when this one fails to start SFTP.
    auto authenticated = [&] {
        auto key = validator.capturedKey();
        if (!key) return;
        std::function<void(const std::string&)> trusted;
        {
            std::lock_guard lock(stateMutex_);
            if (!firstUseKey_) firstUseKey_ = key;
            trusted = hostKeyTrusted_;
        }
        if (!trusted) return;
        try {
            trusted(*key);
        } catch (...) {
            // Pinning is the owner's business; the connection stands either way.
        }
    };
    std::shared_ptr<SSHConnection> connection = SSHConnection::open(
        settings, login,
        [&](const std::string& key) {
            try {
                validator.validate(key);
            } catch (const HostKeyMismatchError& mismatch) {
                throw SFTPProviderError::hostKeyMismatch(mismatch.expected, mismatch.actual);
            }
        },
        authenticated);

    Session s;
    s.connection = connection;
    s.client = &connection->channel(0);
    auto extensions = s.client->extensions();
    s.posixRename = extensions.count("posix-rename@openssh.com") > 0;
    s.statvfs = extensions.count("statvfs@openssh.com") > 0;
    if (extensions.count("limits@openssh.com")) {
        try {
            auto reply = s.client->call(SFTPClient::fxpExtended, SFTPClient::extendedFields("limits@openssh.com", {}),
                                      timeouts_.connect);
            if (reply.type == SFTPClient::fxpExtendedReply) {
                sshwire::Reader r(reply.extended);
                auto packet = r.u64(), read = r.u64(), write = r.u64();
                if (packet && read && write) {
                    auto bound = [&](std::uint64_t v) {
                        std::uint64_t limit = std::min<std::uint64_t>(kLargestChunk, *packet > 1024 ? *packet - 1024 : kSafeChunk);
                        return std::size_t(v == 0 ? limit : std::clamp<std::uint64_t>(v, 4096, limit));
                    };
                    s.readChunk = bound(*read);
                    s.writeChunk = bound(*write);
                }
            }
        } catch (const SFTPRequestError& e) {
            throw SFTPProviderError::connectionFailed(e.description());
        }
    }

    std::lock_guard lock(stateMutex_);
    if (session_ && !session_->connection->lost()) return;  // another connect won; this one is dropped
    forgetHandles();  // (handles hold no lock of the transport when they go)
    session_ = std::move(s);
    if (auto captured = validator.capturedKey()) {
        captured_ = captured;
        if (!firstUseKey_) firstUseKey_ = captured;
    } else {
        captured_ = configuration_.hostKey ? std::nullopt : firstUseKey_;
    }
}

void SSHClientSFTPTransport::disconnect() noexcept {
    std::optional<Session> old;
    {
        std::lock_guard lock(stateMutex_);
        old.swap(session_);
        captured_.reset();
    }
    std::map<std::string, std::shared_ptr<Handle>> handles;
    {
        std::lock_guard lock(cacheMutex_);
        handles.swap(openFiles_);
        openOrder_.clear();
    }
    // The connection goes first: its handles then need no CLOSE requests (the server drops them).
    if (old) old->connection->abandon(std::make_exception_ptr(SFTPProviderError::notConnected()));
    handles.clear();
    old.reset();
}

void SSHClientSFTPTransport::setHostKeyTrusted(std::function<void(const std::string& key)> trusted) {
    std::lock_guard lock(stateMutex_);
    hostKeyTrusted_ = std::move(trusted);
}

std::optional<std::string> SSHClientSFTPTransport::capturedHostKey() {
    retireLostSession();
    std::lock_guard lock(stateMutex_);
    return captured_;
}

std::string SSHClientSFTPTransport::cipher() {
    std::lock_guard lock(stateMutex_);
    return session_ ? session_->connection->cipher() : std::string();
}

SSHClientSFTPTransport::Session SSHClientSFTPTransport::session() {
    {
        std::lock_guard lock(stateMutex_);
        if (!session_) throw SFTPProviderError::notConnected();
        if (!session_->connection->lost()) return *session_;
    }
    // The first request to find the connection lost gets what lost it.
    if (std::exception_ptr lostBy = retireLostSession()) std::rethrow_exception(lostBy);
    throw SFTPProviderError::notConnected();
}

std::exception_ptr SSHClientSFTPTransport::retireLostSession() {
    std::exception_ptr lostBy;
    {
        std::lock_guard lock(stateMutex_);
        if (!session_ || !session_->connection->lost()) return nullptr;
        // A lost connection is never used again; its handles go without CLOSE requests.
        lostBy = session_->connection->failure();
        session_.reset();
        captured_.reset();
    }
    forgetHandles();
    return lostBy;
}

void SSHClientSFTPTransport::forgetHandles() {
    std::map<std::string, std::shared_ptr<Handle>> handles;
    {
        std::lock_guard lock(cacheMutex_);
        handles.swap(openFiles_);
        openOrder_.clear();
    }
}

// ---- the open-file cache ----

namespace {

const char* const kHandlePrefixes[] = {"w:", "a:", "c:"};

// The path a cache key names.
std::string_view keyPath(std::string_view key) {
    for (const char* prefix : kHandlePrefixes)
        if (key.starts_with(prefix)) return key.substr(2);
    return key;
}

// Whether the path is `under` or lies below it (`prefix`: `under` ending in "/").
bool isAtOrBelow(std::string_view path, const std::string& under, const std::string& prefix) {
    return path == under || path.starts_with(prefix);
}

std::string subtreePrefix(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

}  // namespace

void SSHClientSFTPTransport::touch(const std::string& key) {
    auto it = std::find(openOrder_.begin(), openOrder_.end(), key);
    if (it != openOrder_.end()) openOrder_.erase(it);
    openOrder_.push_back(key);
}

std::shared_ptr<SSHClientSFTPTransport::Handle> SSHClientSFTPTransport::openHandle(const Session& s, const std::string& path,
                                                                                   std::uint32_t flags,
                                                                                   std::optional<std::uint32_t> permissions,
                                                                                   std::optional<SFTPAttributes>* attributesAfter) {
    SFTPClient::NewAttributes attributes;
    attributes.permissions = permissions;
    SFTPClient::Reply reply;
    if (!attributesAfter) {
        reply = s.client->call(SFTPClient::fxpOpen, SFTPClient::openFields(path, flags, attributes), timeouts_.request);
    } else {
        // The file's attributes come in the same round trip: the server answers a path's requests
        // in order, so the STAT (which follows links, as the OPEN did) sees the file the OPEN left.
        SFTPClient::Batch batch(*s.client);
        batch.send(SFTPClient::fxpOpen, SFTPClient::openFields(path, flags, attributes), nullptr, 0, false);
        batch.send(SFTPClient::fxpStat, SFTPClient::pathFields(path));
        std::optional<SFTPClient::Reply> opened, stated;
        while (auto done = batch.next(timeouts_.request)) (done->index == 0 ? opened : stated) = std::move(done->reply);
        if (!opened) throwUnexpected(*s.client, SFTPClient::Reply{});
        reply = std::move(*opened);
        if (stated && stated->type == SFTPClient::fxpAttrs && reply.type == SFTPClient::fxpHandle) *attributesAfter = stated->attributes;
    }
    expect(*s.client, reply, SFTPClient::fxpHandle);
    auto handle = std::make_shared<Handle>();
    handle->connection = s.connection;
    handle->client = s.client;
    handle->handle = reply.handle;
    return handle;
}

void SSHClientSFTPTransport::keep(const Session& s, const std::string& key, const std::string& path,
                                  std::optional<std::uint64_t> epoch, std::shared_ptr<Handle> handle) {
    std::vector<std::shared_ptr<Handle>> let;  // closed once the locks are released
    std::lock_guard state(stateMutex_);
    // A handle of an earlier connection is never kept: its string may name another file on this one.
    if (!session_ || session_->connection != s.connection) return;
    std::lock_guard lock(cacheMutex_);
    if (epoch) {
        auto it = opens_.find(path);
        // The opens it was made for ended, or a later open began, meanwhile: it is the caller's alone.
        if (it == opens_.end() || it->second.count == 0 || it->second.epoch != *epoch) return;
    }
    while (openFiles_.size() >= std::size_t(maxOpenFiles) && !openFiles_.count(key) && !openOrder_.empty()) {
        std::string oldest = openOrder_.front();
        openOrder_.pop_front();
        if (auto it = openFiles_.find(oldest); it != openFiles_.end()) {
            let.push_back(std::move(it->second));
            openFiles_.erase(it);
        }
    }
    auto& slot = openFiles_[key];
    let.push_back(std::move(slot));
    slot = std::move(handle);
    touch(key);
}

std::shared_ptr<SSHClientSFTPTransport::Handle> SSHClientSFTPTransport::handleFor(const Session& s, const std::string& path,
                                                                                  Access access) {
    const std::string key = access == Access::read ? path : (access == Access::write ? "w:" : "a:") + path;
    std::optional<std::uint64_t> epoch;
    std::vector<std::shared_ptr<Handle>> let;  // closed once the lock is released
    {
        std::lock_guard lock(cacheMutex_);
        auto opened = opens_.find(path);
        if (opened != opens_.end() && opened->second.count > 0) {
            epoch = opened->second.epoch;
            // Reads use the read-write handle when there is one.
            std::vector<std::string> usable{key};
            if (access == Access::read) usable.insert(usable.begin(), "w:" + path);
            for (const std::string& k : usable) {
                auto it = openFiles_.find(k);
                if (it == openFiles_.end()) continue;
                if (it->second->connection.lock() == s.connection) {
                    touch(k);
                    return it->second;
                }
                let.push_back(std::move(it->second));
                openFiles_.erase(it);
                openOrder_.erase(std::remove(openOrder_.begin(), openOrder_.end(), k), openOrder_.end());
            }
            // The read-write handle takes the place of the read-only one.
            if (access == Access::write) takeHandles(path, {""}, let);
        }
    }
    let.clear();
    const std::uint32_t flags = access == Access::read    ? SFTPClient::fxfRead
                                : access == Access::write ? SFTPClient::fxfRead | SFTPClient::fxfWrite
                                                          : SFTPClient::fxfWrite | SFTPClient::fxfAppend;
    auto handle = openHandle(s, path, flags);
    if (epoch) keep(s, key, path, epoch, handle);
    return handle;
}

void SSHClientSFTPTransport::takeHandles(const std::string& path, std::initializer_list<const char*> prefixes,
                                         std::vector<std::shared_ptr<Handle>>& into) {
    for (const char* prefix : prefixes) {
        const std::string key = prefix + path;
        auto it = openFiles_.find(key);
        if (it == openFiles_.end()) continue;
        into.push_back(std::move(it->second));
        openFiles_.erase(it);
        openOrder_.erase(std::remove(openOrder_.begin(), openOrder_.end(), key), openOrder_.end());
    }
}

void SSHClientSFTPTransport::beginOpen(const std::string& path, bool afterCreation) {
    std::vector<std::shared_ptr<Handle>> let;  // closed once the lock is released
    std::lock_guard lock(cacheMutex_);
    Opens& opens = opens_[path];
    opens.count += 1;
    opens.epoch = ++nextEpoch_;
    // What earlier opens kept may be a file that has since been replaced at the path.
    takeHandles(path, {"", "w:", "a:"}, let);
    std::vector<std::shared_ptr<Handle>> created;
    takeHandles(path, {"c:"}, afterCreation ? created : let);
    if (!created.empty()) {
        openFiles_["w:" + path] = std::move(created.front());
        touch("w:" + path);
    }
}

void SSHClientSFTPTransport::endOpen(const std::string& path) {
    std::vector<std::shared_ptr<Handle>> let;  // closed once the lock is released
    std::lock_guard lock(cacheMutex_);
    auto it = opens_.find(path);
    if (it == opens_.end()) return;
    if (--it->second.count > 0) return;
    opens_.erase(it);
    takeHandles(path, {"", "w:", "a:"}, let);
}

void SSHClientSFTPTransport::dropHandles(const std::string& path) {
    const std::string prefix = subtreePrefix(path);
    std::vector<std::shared_ptr<Handle>> let;  // closed once the lock is released
    std::lock_guard lock(cacheMutex_);
    for (auto it = openFiles_.begin(); it != openFiles_.end();) {
        if (isAtOrBelow(keyPath(it->first), path, prefix)) {
            openOrder_.erase(std::remove(openOrder_.begin(), openOrder_.end(), it->first), openOrder_.end());
            let.push_back(std::move(it->second));
            it = openFiles_.erase(it);
        } else {
            ++it;
        }
    }
    // A handle being opened for these paths meanwhile is not kept either.
    for (auto& [openPath, opens] : opens_)
        if (isAtOrBelow(openPath, path, prefix)) opens.epoch = ++nextEpoch_;
}

void SSHClientSFTPTransport::moveOpens(const std::string& from, const std::string& to) {
    const std::string prefix = subtreePrefix(from);
    std::lock_guard lock(cacheMutex_);
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = opens_.begin(); it != opens_.end();) {
        if (isAtOrBelow(it->first, from, prefix)) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second.count);
            it = opens_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, count] : moved) {
        Opens& opens = opens_[path];
        opens.count += count;
        opens.epoch = ++nextEpoch_;
    }
}

std::vector<std::string> SSHClientSFTPTransport::openFileKeys() {
    retireLostSession();
    std::lock_guard lock(cacheMutex_);
    return {openOrder_.begin(), openOrder_.end()};
}

// ---- requests ----

std::vector<SFTPEntry> SSHClientSFTPTransport::list(const std::string& path) {
    Session s = session();
    SFTPClient& c = *s.client;
    auto opened = c.call(SFTPClient::fxpOpendir, SFTPClient::pathFields(path), timeouts_.request);
    expect(c, opened, SFTPClient::fxpHandle);
    struct Close {
        SFTPClient& client;
        const Bytes& handle;
        ~Close() { client.post(SFTPClient::fxpClose, SFTPClient::handleFields(handle)); }
    } close{c, opened.handle};

    std::vector<SFTPEntry> entries;
    std::size_t bytes = 0;
    // Three READDIR requests in flight: the next batches of names are on their way while one is
    // taken in, and a folder of up to two answers' worth (OpenSSH sends 100 names in one) is read,
    // up to its end, in one round trip.
    SFTPClient::Batch batch(c);
    const Bytes fields = SFTPClient::handleFields(opened.handle);
    batch.send(SFTPClient::fxpReaddir, fields, nullptr, 0, false);
    batch.send(SFTPClient::fxpReaddir, fields, nullptr, 0, false);
    batch.send(SFTPClient::fxpReaddir, fields);
    bool atEnd = false;
    std::vector<std::optional<SFTPClient::Reply>> replies;
    std::size_t nextIndex = 0;
    while (!atEnd) {
        auto done = batch.next(timeouts_.request);
        if (!done) break;
        if (replies.size() <= done->index) replies.resize(done->index + 1);
        replies[done->index] = std::move(done->reply);
        // Replies are taken in the order the requests were sent.
        while (nextIndex < replies.size() && replies[nextIndex]) {
            SFTPClient::Reply reply = std::move(*replies[nextIndex]);
            replies[nextIndex].reset();
            ++nextIndex;
            if (reply.type == SFTPClient::fxpStatus && reply.status == SFTPClient::fxEOF) {
                atEnd = true;
                break;
            }
            expect(c, reply, SFTPClient::fxpName);
            for (auto& name : reply.names) {
                const std::string& n = name.name;
                if (n.empty() || n == "." || n == "..") continue;
                // A name with "/" or NUL cannot be a directory entry: a broken or hostile reply, left out.
                if (n.find('/') != std::string::npos || n.find('\0') != std::string::npos) continue;
                SFTPEntry entry;
                entry.name = n;
                entry.path = path == "/" ? "/" + n : (!path.empty() && path.back() == '/' ? path + n : path + "/" + n);
                // What the listing holds is bounded by count and by bytes: a hostile server cannot make
                // this side hold more, however many or long the names it sends.
                bytes += sizeof(SFTPEntry) + entry.name.size() + entry.path.size();
                if (entries.size() >= limits_.listingEntries || bytes > limits_.listingBytes) {
                    const std::size_t bound = limits_.listingBytes;
                    const std::string size =
                        bound >= (1u << 20) ? std::to_string(bound >> 20) + " MiB" : std::to_string(bound) + " bytes";
                    throw SFTPRequestError::local("The directory listing of " + path + " is too large (more than " +
                                                  std::to_string(limits_.listingEntries) + " entries or " + size + ")");
                }
                const SFTPAttributes& a = name.attributes;
                entry.isDirectory = a.isDirectory;
                entry.isSymbolicLink = a.isSymbolicLink;
                entry.size = a.size;
                entry.modified = a.modified;
                entry.permissions = a.permissions;
                entry.uid = a.uid;
                entry.gid = a.gid;
                entries.push_back(std::move(entry));
            }
            batch.send(SFTPClient::fxpReaddir, fields);
        }
    }
    // Symbolic links take the type, permissions and size of their target; a dangling link keeps its own.
    SFTPClient::Batch links(c);
    std::vector<std::size_t> linkIndex;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].isSymbolicLink) {
            links.send(SFTPClient::fxpStat, SFTPClient::pathFields(entries[i].path));
            linkIndex.push_back(i);
        }
    while (auto done = links.next(timeouts_.request)) {
        if (done->reply.type != SFTPClient::fxpAttrs) continue;
        takeTarget(entries[linkIndex[done->index]], done->reply.attributes);
    }
    // Names are bytes: sorted by their bytes (for UTF-8 that is the order of code points).
    std::sort(entries.begin(), entries.end(), [](const SFTPEntry& a, const SFTPEntry& b) { return a.name < b.name; });
    return entries;
}

SFTPAttributes SSHClientSFTPTransport::stat(const std::string& path) {
    Session s = session();
    SFTPClient& c = *s.client;
    // The path itself (LSTAT), so a link is known as a link and is never taken for the directory
    // it points to; for a link then its target (STAT), by the listing's rule.
    SFTPAttributes a = expect(c, c.call(SFTPClient::fxpLstat, SFTPClient::pathFields(path), timeouts_.request), SFTPClient::fxpAttrs).attributes;
    if (a.isSymbolicLink) {
        auto target = c.call(SFTPClient::fxpStat, SFTPClient::pathFields(path), timeouts_.request);
        if (target.type == SFTPClient::fxpAttrs) {
            takeTarget(a, target.attributes);
        } else if (target.type != SFTPClient::fxpStatus) {
            throwUnexpected(c, target);
        }
    }
    return a;
}

std::int64_t SSHClientSFTPTransport::readInto(const std::string& path, std::int64_t offset, std::int64_t length,
                                              std::uint8_t* into, const std::function<void(std::int64_t)>& progress) {
    if (length < 1) return 0;
    Session s = session();
    auto handle = handleFor(s, path, Access::read);
    SFTPClient& c = *s.client;
    const std::uint64_t base = std::uint64_t(std::max<std::int64_t>(offset, 0));
    const std::size_t inFlightLimit = bytesInFlight;

    struct Piece {
        std::uint64_t start;
        std::uint64_t length;
    };
    std::vector<Piece> pieces;
    std::map<std::uint64_t, std::uint64_t> arrived;  // ranges past the prefix: start → end
    std::uint64_t end = std::uint64_t(length);       // shrinks to the end of the file once seen
    std::uint64_t next = 0;
    std::uint64_t prefix = 0;
    std::size_t inFlight = 0;
    SFTPClient::Batch batch(c);
    auto send = [&](std::uint64_t start, std::uint64_t count) {
        batch.send(SFTPClient::fxpRead, SFTPClient::readFields(handle->handle, base + start, std::uint32_t(count)), into + start,
                   std::size_t(count), false);
        pieces.push_back({start, count});
        inFlight += std::size_t(count);
    };
    while (prefix < end) {
        while (next < end && inFlight < inFlightLimit) {
            // The first request is small, so the caller's first bytes come back before the larger
            // requests behind it are answered.
            std::uint64_t count = std::min<std::uint64_t>(next == 0 ? std::min<std::size_t>(s.readChunk, kFirstReadChunk) : s.readChunk, end - next);
            send(next, count);
            next += count;
        }
        batch.sendQueued();
        auto done = batch.next(timeouts_.request);
        if (!done) break;
        const Piece piece = pieces[done->index];
        inFlight -= std::size_t(piece.length);
        const auto& reply = done->reply;
        if (reply.type == SFTPClient::fxpData) {
            const std::uint64_t n = reply.dataLength;
            if (n == 0) {
                end = std::min(end, piece.start);
            } else {
                arrived[piece.start] = piece.start + n;
                // A short answer before the end: the rest is asked for again (it may be the end).
                if (n < piece.length && piece.start + n < end) send(piece.start + n, piece.length - n);
            }
        } else if (reply.type == SFTPClient::fxpStatus && reply.status == SFTPClient::fxEOF) {
            end = std::min(end, piece.start);
        } else {
            expect(c, reply, SFTPClient::fxpData);
        }
        const std::uint64_t before = prefix;
        for (auto it = arrived.begin(); it != arrived.end() && it->first <= prefix;) {
            prefix = std::max(prefix, it->second);
            it = arrived.erase(it);
        }
        prefix = std::min(prefix, std::uint64_t(length));
        if (progress && prefix > before) progress(std::int64_t(std::min(prefix, end)));
    }
    return std::int64_t(std::min(prefix, end));
}

Bytes SSHClientSFTPTransport::read(const std::string& path, std::int64_t offset, std::int64_t length) {
    if (length < 1) return {};
    // The result grows a segment at a time, so a long read of a short file allocates little more than the file.
    constexpr std::int64_t kSegment = 16 << 20;
    Bytes out;
    std::int64_t filled = 0;
    while (filled < length) {
        const std::int64_t ask = std::min(kSegment, length - filled);
        out.resize(std::size_t(filled + ask));
        const std::int64_t got = readInto(path, std::max<std::int64_t>(offset, 0) + filled, ask, out.data() + filled, {});
        filled += got;
        if (got < ask) break;
    }
    out.resize(std::size_t(filled));
    return out;
}

void SSHClientSFTPTransport::write(const std::string& path, std::int64_t offset, const Bytes& data) {
    if (data.empty()) return;
    Session s = session();
    auto handle = handleFor(s, path, Access::write);
    SFTPClient& c = *s.client;
    const std::uint64_t base = std::uint64_t(std::max<std::int64_t>(offset, 0));
    const std::size_t inFlightLimit = bytesInFlight;
    SFTPClient::Batch batch(c);
    std::vector<std::size_t> lengths;
    std::size_t next = 0;
    std::size_t inFlight = 0;
    while (true) {
        while (next < data.size() && inFlight < inFlightLimit) {
            std::size_t count = std::min(s.writeChunk, data.size() - next);
            batch.sendWrite(handle->handle, base + next, data.data() + next, count, false);
            lengths.push_back(count);
            inFlight += count;
            next += count;
        }
        batch.sendQueued();
        auto done = batch.next(timeouts_.request);
        if (!done) break;
        inFlight -= lengths[done->index];
        expectOK(c, done->reply);
    }
}

std::function<void()> SSHClientSFTPTransport::sendWrite(const std::string& path, std::int64_t offset, const Bytes& data) {
    if (data.empty()) return [] {};
    Session s = session();
    if (data.size() > s.writeChunk) {
        write(path, offset, data);
        return [] {};
    }
    struct Sent {
        Session session;
        std::shared_ptr<Handle> handle;
        std::optional<SFTPClient::Batch> batch;
        std::mutex mutex;
        bool answered = false;
        std::exception_ptr failure;
    };
    auto sent = std::make_shared<Sent>();
    sent->session = s;
    sent->handle = handleFor(s, path, Access::write);
    sent->batch.emplace(*s.client);
    sent->batch->sendWrite(sent->handle->handle, std::uint64_t(std::max<std::int64_t>(offset, 0)), data.data(), data.size());
    return [sent, patience = timeouts_.request] {
        std::lock_guard lock(sent->mutex);
        if (!sent->answered) {
            sent->answered = true;
            try {
                auto done = sent->batch->next(patience);
                if (!done) throwUnexpected(*sent->session.client, SFTPClient::Reply{});
                expectOK(*sent->session.client, done->reply);
            } catch (...) {
                sent->failure = std::current_exception();
            }
            // The handle may close now: the write is done with.
            sent->batch.reset();
            sent->handle.reset();
            sent->session = Session{};
        }
        if (sent->failure) std::rethrow_exception(sent->failure);
    };
}

std::optional<std::int64_t> SSHClientSFTPTransport::append(const std::string& path, std::int64_t offset, const Bytes& data) {
    Session s;
    try {
        s = session();
    } catch (...) {
        // Nothing was sent: the caller may safely try again on a new connection.
        throw SFTPProviderError::notConnected();
    }
    auto handle = handleFor(s, path, Access::append);
    SFTPClient& c = *s.client;
    // The server writes each request at the file's end; the offset matters only to a server that
    // ignores the append flag, for which it is the best guess of that end.
    const std::uint64_t base = std::uint64_t(std::max<std::int64_t>(offset, 0));
    SFTPClient::Batch batch(c);
    std::vector<std::size_t> lengths;
    std::optional<std::size_t> sizeIndex;
    std::optional<std::int64_t> size;
    std::size_t next = 0;
    std::size_t inFlight = 0;
    while (true) {
        while (next < data.size() && inFlight < bytesInFlight) {
            std::size_t count = std::min(s.writeChunk, data.size() - next);
            batch.sendWrite(handle->handle, base + next, data.data() + next, count, false);
            lengths.push_back(count);
            inFlight += count;
            next += count;
        }
        // The size right after the last piece: the server answers a handle's requests in order.
        if (next == data.size() && !sizeIndex) {
            sizeIndex = batch.send(SFTPClient::fxpFstat, SFTPClient::handleFields(handle->handle), nullptr, 0, false);
            lengths.push_back(0);
        }
        batch.sendQueued();
        auto done = batch.next(timeouts_.request);
        if (!done) break;
        inFlight -= lengths[done->index];
        if (sizeIndex && done->index == *sizeIndex) {
            // A refused FSTAT leaves the size unknown; the bytes were written all the same.
            if (done->reply.type == SFTPClient::fxpStatus) continue;
            const auto& reply = expect(c, done->reply, SFTPClient::fxpAttrs);
            if (reply.attributeFlags & SFTPClient::attrSize) size = reply.attributes.size;
        } else {
            expectOK(c, done->reply);
        }
    }
    return size;
}

SFTPAttributes SSHClientSFTPTransport::createFile(const std::string& path, std::optional<std::uint32_t> mode) {
    Session s = session();
    SFTPClient& c = *s.client;
    SFTPClient::NewAttributes attributes;
    if (mode) attributes.permissions = permissionBits(*mode);
    std::shared_ptr<Handle> handle;
    std::optional<SFTPAttributes> created;
    try {
        // The creating handle stays open for the open that completes the creation: the writes that
        // usually follow need no OPEN of their own. The new file's attributes come with it.
        handle = openHandle(s, path, SFTPClient::fxfRead | SFTPClient::fxfWrite | SFTPClient::fxfCreat, attributes.permissions,
                            &created);
        keep(s, "c:" + path, path, std::nullopt, handle);
    } catch (const SFTPRequestError& e) {
        // An existing file that may be written but not read: created (kept) as before, write-only.
        if (e.sftpStatus() != SFTPClient::fxPermissionDenied) throw;
        auto reply = c.call(SFTPClient::fxpOpen, SFTPClient::openFields(path, SFTPClient::fxfWrite | SFTPClient::fxfCreat, attributes),
                            timeouts_.request);
        expect(c, reply, SFTPClient::fxpHandle);
        handle = std::make_shared<Handle>();
        handle->connection = s.connection;
        handle->client = s.client;
        handle->handle = reply.handle;
    }
    if (created) return *created;
    // The handle's attributes are the new file's: a regular file, never a link.
    return expect(c, c.call(SFTPClient::fxpFstat, SFTPClient::handleFields(handle->handle), timeouts_.request), SFTPClient::fxpAttrs)
        .attributes;
}

void SSHClientSFTPTransport::mkdir(const std::string& path, std::optional<std::uint32_t> mode) {
    Session s = session();
    SFTPClient::NewAttributes attributes;
    if (mode) attributes.permissions = permissionBits(*mode);
    expectOK(*s.client, s.client->call(SFTPClient::fxpMkdir, SFTPClient::pathFields(path, attributes), timeouts_.request));
}

void SSHClientSFTPTransport::remove(const std::string& path) {
    Session s = session();
    dropHandles(path);
    expectOK(*s.client, s.client->call(SFTPClient::fxpRemove, SFTPClient::pathFields(path), timeouts_.request));
}

void SSHClientSFTPTransport::rmdir(const std::string& path) {
    Session s = session();
    dropHandles(path);
    expectOK(*s.client, s.client->call(SFTPClient::fxpRmdir, SFTPClient::pathFields(path), timeouts_.request));
}

void SSHClientSFTPTransport::rename(const std::string& from, const std::string& to) {
    Session s = session();
    dropHandles(from);
    dropHandles(to);
    expectOK(*s.client, s.client->call(SFTPClient::fxpRename, SFTPClient::twoPathFields(from, to), timeouts_.request));
    moveOpens(from, to);
}

void SSHClientSFTPTransport::setAttributes(const std::string& path, std::optional<std::int64_t> size,
                                           std::optional<std::uint32_t> mode, std::optional<CloudCore::Date> modified) {
    Session s = session();
    if (!size && !mode && !modified) return;
    SFTPClient::NewAttributes attributes;
    if (size) {
        attributes.size = std::uint64_t(std::max<std::int64_t>(*size, 0));
        dropHandles(path);
    }
    if (mode) attributes.permissions = permissionBits(*mode);
    if (modified) {
        // SFTP version 3 carries whole seconds in 32 bits.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
        auto clamped = std::uint32_t(std::clamp<std::int64_t>(seconds, 0, UINT32_MAX));
        attributes.accessTime = clamped;
        attributes.modificationTime = clamped;
    }
    expectOK(*s.client, s.client->call(SFTPClient::fxpSetstat, SFTPClient::pathFields(path, attributes), timeouts_.request));
}

std::optional<CloudSpace> SSHClientSFTPTransport::statvfs(const std::string& path) {
    Session s = session();
    if (!s.statvfs) return std::nullopt;
    SFTPClient::Reply reply;
    try {
        reply = s.client->call(SFTPClient::fxpExtended, SFTPClient::extendedFields("statvfs@openssh.com", {path}),
                               timeouts_.statvfs, false);
    } catch (const SFTPRequestError& e) {
        if (e.libraryCode() == SFTPClient::timedOut) throw SFTPProviderError::timedOut();
        throw;
    }
    if (reply.type != SFTPClient::fxpExtendedReply) return std::nullopt;
    sshwire::Reader r(reply.extended);
    auto bsize = r.u64(), frsize = r.u64(), blocks = r.u64(), bfree = r.u64(), bavail = r.u64();
    if (!bsize || !frsize || !blocks || !bfree || !bavail) return std::nullopt;
    const std::uint64_t unit = *frsize != 0 ? *frsize : *bsize;
    std::uint64_t total = 0;
    if (unit == 0 || __builtin_mul_overflow(unit, *blocks, &total)) return std::nullopt;
    return CloudSpace{total, unit * *bfree, unit * *bavail};
}

bool SSHClientSFTPTransport::replacingRename(const std::string& from, const std::string& to) {
    Session s = session();
    if (!s.posixRename) return false;
    dropHandles(from);
    dropHandles(to);
    auto reply = s.client->call(SFTPClient::fxpExtended, SFTPClient::extendedFields("posix-rename@openssh.com", {from, to}),
                              timeouts_.request);
    expect(*s.client, reply, SFTPClient::fxpStatus);
    if (reply.status == SFTPClient::fxOpUnsupported) return false;
    if (reply.status != SFTPClient::fxOK) throwStatus(reply);
    moveOpens(from, to);
    return true;
}

}  // namespace TolvenmarkSFTP
