#include "sftp/SSHClientSFTPTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sftp/HostKeyMismatchError.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/RSASHA2.h"
#include "sftp/SFTPProviderError.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHWire.h"
#include "sftp/StatVFSHandler.h"
#include "sftp/TOFUHostKeyValidator.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

void initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// Algorithm preferences: nothing with arcfour, 3DES, MD5 or SHA-1 group-1 exchanges; Ed25519 host keys first.
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";
constexpr const char* kHostKeys = "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa";
constexpr const char* kCiphers = "aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";

// Sets the preference list, keeping only the methods the library supports (it mishandles removing
// unknown ones itself).
void setPreferences(LIBSSH2_SESSION* session, int type, std::string_view wanted) {
    const char** supported = nullptr;
    int count = libssh2_session_supported_algs(session, type, &supported);
    if (count <= 0 || !supported) return;
    std::string list;
    while (!wanted.empty()) {
        auto comma = wanted.find(',');
        std::string_view name = wanted.substr(0, comma);
        for (int i = 0; i < count; ++i)
            if (name == supported[i]) {
                if (!list.empty()) list += ',';
                list += name;
                break;
            }
        if (comma == std::string_view::npos) break;
        wanted.remove_prefix(comma + 1);
    }
    libssh2_free(session, supported);
    if (!list.empty()) libssh2_session_method_pref(session, type, list.c_str());
}

milliseconds sliceTimeout(const SSHClientSFTPTransport::Timeouts& timeouts) {
    return std::min(timeouts.request, milliseconds(1000));
}

long clampMilliseconds(milliseconds value) { return long(std::clamp<std::int64_t>(value.count(), 1, LONG_MAX)); }

std::string lastErrorMessage(LIBSSH2_SESSION* session, int* code = nullptr) {
    char* message = nullptr;
    int length = 0;
    int rc = libssh2_session_last_error(session, &message, &length, 0);
    if (code) *code = rc;
    return message && length > 0 ? std::string(message, std::size_t(length)) : std::string("SSH error " + std::to_string(rc));
}

// Converts the library's attributes by this system's rules (absent fields get their defaults).
SFTPAttributes attributesFrom(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    SFTPAttributes out;
    if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
        out.permissions = std::uint32_t(a.permissions);
        out.isDirectory = (a.permissions & 0xF000) == 0x4000;
        out.isSymbolicLink = (a.permissions & 0xF000) == 0xA000;
    }
    if (a.flags & LIBSSH2_SFTP_ATTR_SIZE)
        out.size = a.filesize > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(a.filesize);
    out.modified = (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
                       ? CloudCore::Date(std::chrono::seconds(std::int64_t(a.mtime)))
                       : CloudCore::dates::distantPast();
    if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
        out.uid = std::uint32_t(a.uid);
        out.gid = std::uint32_t(a.gid);
    }
    return out;
}

bool listsMethod(const char* list, std::string_view method) {
    std::string_view all(list);
    while (!all.empty()) {
        auto comma = all.find(',');
        if (all.substr(0, comma) == method) return true;
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return false;
}

// ---- authentication, built before any network traffic ----

enum class Signer { ed25519, rsaSHA512, rsaSHA1 };

struct PublicKeyOffer {
    Bytes blob;
    Signer signer;
};

struct Authentication {
    SSHClientSFTPTransport::AuthMethod method;
    std::string password;
    std::optional<OpenSSHPrivateKey> key;
    std::vector<PublicKeyOffer> offers;
    ~Authentication() { sshwire::wipe(password); }
};

std::unique_ptr<Authentication> buildAuthentication(const SSHClientSFTPTransport::Configuration& c) {
    auto auth = std::make_unique<Authentication>();
    auth->method = c.authMethod;
    if (c.authMethod == SSHClientSFTPTransport::AuthMethod::password) {
        if (!c.password || c.password->empty()) throw SFTPProviderError::invalidConfiguration("Missing SFTP password");
        auth->password = *c.password;
        return auth;
    }
    if (!c.privateKey || c.privateKey->empty()) throw SFTPProviderError::invalidConfiguration("Missing SFTP private key");
    auto type = OpenSSHPrivateKey::detectType(*c.privateKey);
    if (!type) throw SFTPProviderError::invalidConfiguration("Unrecognized private key format");
    if (*type != "ssh-ed25519" && *type != "ssh-rsa") throw SFTPProviderError::unsupportedKeyType(*type);
    std::optional<std::string> passphrase = c.passphrase;
    auth->key = OpenSSHPrivateKey::parse(*c.privateKey, passphrase);
    if (passphrase) sshwire::wipe(*passphrase);
    if (!auth->key) throw SFTPProviderError::invalidConfiguration("Unable to load private key (wrong passphrase?)");
    const auto& key = *auth->key;
    if (key.keyType == "ssh-ed25519") {
        Bytes blob;
        sshwire::appendString(blob, std::string_view("ssh-ed25519"));
        sshwire::appendString(blob, key.publicKey);
        auth->offers.push_back({std::move(blob), Signer::ed25519});
    } else {
        // The SHA-2 key first, then the plain "ssh-rsa" key.
        auth->offers.push_back({RSASHA2::PublicKey(key.n, key.e).sshBlob(), Signer::rsaSHA512});
        Bytes blob;
        sshwire::appendString(blob, std::string_view("ssh-rsa"));
        sshwire::appendMPInt(blob, key.e);
        sshwire::appendMPInt(blob, key.n);
        auth->offers.push_back({std::move(blob), Signer::rsaSHA1});
    }
    return auth;
}

struct SignContext {
    const OpenSSHPrivateKey* key;
    Signer signer;
    bool failed = false;
};

std::optional<Bytes> signEd25519(const Bytes& seed, const unsigned char* data, std::size_t size) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::optional<Bytes> result;
    std::size_t length = 64;
    Bytes signature(64);
    if (pkey && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length, data, size) == 1 && length == 64)
        result = std::move(signature);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return result;
}

int signCallback(LIBSSH2_SESSION*, unsigned char** sig, size_t* sigLength, const unsigned char* data, size_t dataLength,
                 void** abstract) {
    auto* context = static_cast<SignContext*>(*abstract);
    std::optional<Bytes> signature;
    if (context->signer == Signer::ed25519) {
        signature = signEd25519(context->key->seed, data, dataLength);
    } else {
        Bytes message(data, data + dataLength);
        const auto& k = *context->key;
        signature = RSASHA2::signPKCS1(k.n, k.e, k.d, message, context->signer == Signer::rsaSHA512 ? "SHA512" : "SHA1");
    }
    if (!signature || signature->empty()) {
        context->failed = true;
        return -1;
    }
    // The library frees the signature with its default allocator, free().
    auto* out = static_cast<unsigned char*>(std::malloc(signature->size()));
    if (!out) {
        context->failed = true;
        return -1;
    }
    std::memcpy(out, signature->data(), signature->size());
    *sig = out;
    *sigLength = signature->size();
    return 0;
}

[[noreturn]] void throwConnectError(LIBSSH2_SESSION* session) {
    int code = 0;
    std::string message = lastErrorMessage(session, &code);
    if (code == LIBSSH2_ERROR_TIMEOUT) throw SFTPProviderError::timedOut();
    throw SFTPProviderError::connectionFailed(message);
}

// Connects a TCP socket to the host within the deadline; throws the connect errors.
int connectSocket(const std::string& host, std::int64_t port, Clock::time_point deadline) {
    if (port < 1 || port > 65535) throw SFTPProviderError::connectionFailed("Invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw SFTPProviderError::connectionFailed(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string lastError = "No address for host";
    bool timedOut = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            int ready = left > 0 ? ::poll(&p, 1, int(std::min<std::int64_t>(left, INT_MAX))) : 0;
            if (ready == 0) {
                ::close(fd);
                timedOut = true;
                break;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            rc = error == 0 ? 0 : -1;
            errno = error;
        }
        if (rc == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        lastError = std::strerror(errno);
        ::close(fd);
    }
    if (timedOut) throw SFTPProviderError::timedOut();
    throw SFTPProviderError::connectionFailed(lastError);
}

}  // namespace

// ---- session and handles ----

struct SSHClientSFTPTransport::Handle {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    bool atEnd = false;  // a read reached the end of the file: the next one must seek
};

struct SSHClientSFTPTransport::Session {
    int fd = -1;
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    milliseconds requestTimeout{60000};

    // Set once a request found the connection or its SFTP channel gone, or got no answer in time:
    // nothing more is waited for on it.
    bool lost = false;

    // The server closed the SFTP channel (its sftp-server ended), as far as the library has read.
    bool channelClosed() const {
        LIBSSH2_CHANNEL* channel = sftp ? libssh2_sftp_get_channel(sftp) : nullptr;
        return channel && libssh2_channel_eof(channel);
    }

    // Whether requests can still be answered on this session.
    bool usable() const { return !lost && !channelClosed(); }

    enum class Wait { answered, channelClosed, timedOut };

    // Drives one library call through the library's non-blocking interface: the call is repeated
    // (it resumes where it stopped) each time the socket is ready in the direction the library
    // waits for, until it finishes, the server closes the SFTP channel, or the deadline passes.
    // Whatever arrives on the connection wakes the wait at once, so a channel closed while the
    // session was idle (a killed sftp-server) or while the request waits is noticed without delay.
    template <class F>
    auto pump(F f, Clock::time_point deadline, Wait& outcome) -> decltype(f()) {
        libssh2_session_set_blocking(session, 0);
        struct Blocking {
            LIBSSH2_SESSION* session;
            ~Blocking() { libssh2_session_set_blocking(session, 1); }
        } restore{session};
        while (true) {
            auto result = f();
            bool again;
            if constexpr (std::is_pointer_v<decltype(result)>)
                again = !result && libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN;
            else
                again = result == LIBSSH2_ERROR_EAGAIN;
            outcome = Wait::answered;
            if (!again) return result;
            outcome = Wait::channelClosed;
            if (channelClosed()) return result;
            outcome = Wait::timedOut;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return result;
            const int directions = libssh2_session_block_directions(session);
            short events = 0;
            if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
            if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
            pollfd p{fd, events ? events : short(POLLIN), 0};
            if (::poll(&p, 1, int(std::min<std::int64_t>(left, INT_MAX))) < 0 && errno != EINTR) return result;
        }
    }

    // Runs one request within the request time-out. A closed SFTP channel fails it with
    // LIBSSH2_ERROR_CHANNEL_CLOSED; at the time-out it returns the library's time-out error
    // (as its result, or for a handle as the session's last error). Returns the call's result.
    template <class F>
    auto call(F f) -> decltype(f()) {
        if (lost) throw SFTPProviderError::notConnected();
        Wait outcome;
        auto result = pump(f, Clock::now() + requestTimeout, outcome);
        if (outcome == Wait::channelClosed) {
            lost = true;
            throw SFTPRequestError(LIBSSH2_ERROR_CHANNEL_CLOSED, std::nullopt, "The server closed the SFTP channel");
        }
        if (outcome == Wait::timedOut) {
            lost = true;
            libssh2_session_set_last_error(session, LIBSSH2_ERROR_TIMEOUT, "Timed out waiting for the SFTP server");
            if constexpr (!std::is_pointer_v<decltype(result)>) result = decltype(result)(LIBSSH2_ERROR_TIMEOUT);
        }
        return result;
    }

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { close(); }

    // Throws the library's last error. Anything but the server's status reply (a broken
    // connection or channel, a malformed reply, a time-out) may have left a request half sent or
    // its reply unread, and the library would hand that reply to the next request of the same
    // kind: the session is lost.
    [[noreturn]] void throwRequestError() {
        int code = 0;
        std::string message = lastErrorMessage(session, &code);
        std::optional<std::uint32_t> status;
        if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) status = std::uint32_t(libssh2_sftp_last_error(sftp));
        if (!status) lost = true;
        throw SFTPRequestError(code, status, message);
    }

    // Closes a remote handle, ignoring errors, waiting for the answer until the deadline (a CLOSE
    // left unanswered loses the session, like any request). On a session whose channel or
    // connection is gone the CLOSE request could never be answered: the handle is let go without
    // one (the library keeps its memory until the process ends; it cannot free a handle whose
    // close was not answered).
    void closeHandle(LIBSSH2_SFTP_HANDLE* handle, Clock::time_point deadline) noexcept {
        if (!handle || !usable()) return;
        Wait outcome;
        pump([&] { return libssh2_sftp_close_handle(handle); }, deadline, outcome);
        if (outcome != Wait::answered) lost = true;
    }
    void closeHandle(LIBSSH2_SFTP_HANDLE* handle) noexcept { closeHandle(handle, Clock::now() + requestTimeout); }

    // Tears the connection down without waiting long for a server that is gone, and without
    // waiting at all for one that is known to be gone.
    void close() noexcept {
        if (session) {
            libssh2_session_set_timeout(session, usable() ? 2000 : 200);
            if (sftp) libssh2_sftp_shutdown(sftp);
            sftp = nullptr;
            libssh2_session_disconnect(session, "Goodbye");
            libssh2_session_free(session);
            session = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace {

enum class SideOutcome { decided, noAnswer };

// Runs one short SFTP conversation on a second session channel of the connection: opens the
// channel, starts the "sftp" subsystem, writes the request and feeds the replies to `receive` until
// it decides. The whole conversation is bounded by the time-out (SFTPProviderError::timedOut).
// A failure before the request is written, or of the connection, may leave a packet half sent or
// the library waiting for an answer: it loses the session. Waiting for the answer in vain touches
// only this channel, which is freed.
template <class Receive>
SideOutcome runSideConversation(SSHClientSFTPTransport::Session& s, const Bytes& request, milliseconds timeout,
                                milliseconds restoreTimeout, Receive receive) {
    LIBSSH2_SESSION* session = s.session;
    const auto deadline = Clock::now() + timeout;
    auto arm = [&] {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw SFTPProviderError::timedOut();
        libssh2_session_set_timeout(session, clampMilliseconds(left));
    };
    auto fail = [&](int code) -> SideOutcome {
        if (code == LIBSSH2_ERROR_TIMEOUT) throw SFTPProviderError::timedOut();
        int last = 0;
        std::string message = lastErrorMessage(session, &last);
        throw SFTPRequestError(code, std::nullopt, message);
    };
    struct Restore {
        SSHClientSFTPTransport::Session& s;
        LIBSSH2_CHANNEL* channel = nullptr;
        milliseconds timeout;
        ~Restore() {
            if (channel) {
                libssh2_session_set_timeout(s.session, 1000);
                if (libssh2_channel_free(channel) != 0) s.lost = true;
            }
            libssh2_session_set_timeout(s.session, clampMilliseconds(timeout));
        }
    } restore{s, nullptr, restoreTimeout};

    bool written = false;
    try {
        arm();
        LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
        if (!channel) return fail(libssh2_session_last_errno(session));
        restore.channel = channel;
        arm();
        if (int rc = libssh2_channel_subsystem(channel, "sftp"); rc != 0) {
            if (rc == LIBSSH2_ERROR_TIMEOUT) throw SFTPProviderError::timedOut();
            return SideOutcome::noAnswer;  // the server refused the subsystem or the channel went away
        }
        std::size_t sent = 0;
        while (sent < request.size()) {
            arm();
            ssize_t n = libssh2_channel_write(channel, reinterpret_cast<const char*>(request.data() + sent),
                                              request.size() - sent);
            if (n < 0) return fail(int(n));
            sent += std::size_t(n);
        }
        written = true;
        char buffer[16384];
        std::size_t received = 0;
        while (true) {
            arm();
            ssize_t n = libssh2_channel_read(channel, buffer, sizeof buffer);
            if (n > 0) {
                received += std::size_t(n);
                if (receive(reinterpret_cast<const std::uint8_t*>(buffer), std::size_t(n))) return SideOutcome::decided;
                if (received > 4 * 1024 * 1024) return SideOutcome::noAnswer;  // a server that talks without answering
                continue;
            }
            if (n == 0) {
                if (libssh2_channel_eof(channel)) return SideOutcome::noAnswer;
                continue;
            }
            if (n == LIBSSH2_ERROR_CHANNEL_CLOSED || n == LIBSSH2_ERROR_CHANNEL_EOF_SENT) return SideOutcome::noAnswer;
            return fail(int(n));
        }
    } catch (const SFTPRequestError&) {
        s.lost = true;
        throw;
    } catch (...) {
        if (!written) s.lost = true;
        throw;
    }
}

// The attributes of a link's target (one STAT, which follows links); nothing when the server
// answers with a status (a dangling link). Other failures are thrown and lose the session.
std::optional<SFTPAttributes> linkTarget(SSHClientSFTPTransport::Session& s, const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES target{};
    int rc = s.call([&] { return libssh2_sftp_stat_ex(s.sftp, path.c_str(), unsigned(path.size()), LIBSSH2_SFTP_STAT, &target); });
    if (rc == 0) return attributesFrom(target);
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) return std::nullopt;
    s.throwRequestError();
}

}  // namespace

// ---- the transport ----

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

void SSHClientSFTPTransport::validateConfiguration(const Configuration& configuration) {
    buildAuthentication(configuration);
}

void SSHClientSFTPTransport::connect() {
    {
        std::lock_guard io(ioMutex_);
        retireLostSession();
        if (session_ && session_->sftp) return;
    }
    initializeLibrary();
    auto auth = buildAuthentication(configuration_);

    std::optional<std::string> expected = configuration_.hostKey;
    if (!expected) {
        std::lock_guard keys(keyMutex_);
        expected = firstUseKey_;
    }
    TOFUHostKeyValidator validator(expected);

    const auto deadline = Clock::now() + timeouts_.connect;
    auto connection = std::make_unique<Session>();
    connection->fd = connectSocket(configuration_.host, configuration_.port, deadline);
    connection->session = libssh2_session_init();
    if (!connection->session) throw SFTPProviderError::connectionFailed("Unable to create an SSH session");
    LIBSSH2_SESSION* s = connection->session;
    libssh2_session_set_blocking(s, 1);
    setPreferences(s, LIBSSH2_METHOD_KEX, kKex);
    setPreferences(s, LIBSSH2_METHOD_HOSTKEY, kHostKeys);
    setPreferences(s, LIBSSH2_METHOD_CRYPT_CS, kCiphers);
    setPreferences(s, LIBSSH2_METHOD_CRYPT_SC, kCiphers);
    setPreferences(s, LIBSSH2_METHOD_MAC_CS, kMacs);
    setPreferences(s, LIBSSH2_METHOD_MAC_SC, kMacs);
    setPreferences(s, LIBSSH2_METHOD_COMP_CS, "none");
    setPreferences(s, LIBSSH2_METHOD_COMP_SC, "none");
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw SFTPProviderError::timedOut();
    libssh2_session_set_timeout(s, clampMilliseconds(left));
    if (libssh2_session_handshake(s, connection->fd) != 0) throwConnectError(s);

    // The host key is checked before any authentication.
    std::size_t keyLength = 0;
    int keyType = 0;
    const char* keyBlob = libssh2_session_hostkey(s, &keyLength, &keyType);
    auto presented = TOFUHostKeyValidator::hostKeyText(reinterpret_cast<const std::uint8_t*>(keyBlob), keyLength);
    if (!presented) throw SFTPProviderError::connectionFailed("The server presented no usable host key");
    try {
        validator.validate(*presented);
    } catch (const HostKeyMismatchError& mismatch) {
        throw SFTPProviderError::hostKeyMismatch(mismatch.expected, mismatch.actual);
    }

    libssh2_session_set_timeout(s, clampMilliseconds(timeouts_.request));
    const std::string& user = configuration_.username;
    const char* methods = libssh2_userauth_list(s, user.c_str(), unsigned(user.size()));
    if (!methods && !libssh2_userauth_authenticated(s)) {
        int code = libssh2_session_last_errno(s);
        if (code == LIBSSH2_ERROR_EAGAIN || code == 0) throw SFTPProviderError::authenticationFailed();
        throwConnectError(s);
    }
    if (!libssh2_userauth_authenticated(s)) {
        auto classify = [&](int rc) {
            if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
                rc == LIBSSH2_ERROR_PASSWORD_EXPIRED || rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED)
                return;  // refused: try the next offer, if any
            throwConnectError(s);
        };
        bool authenticated = false;
        if (auth->method == AuthMethod::password) {
            if (listsMethod(methods, "password")) {
                int rc = libssh2_userauth_password_ex(s, user.c_str(), unsigned(user.size()), auth->password.c_str(),
                                                      unsigned(auth->password.size()), nullptr);
                if (rc == 0) authenticated = true;
                else classify(rc);
            }
        } else if (listsMethod(methods, "publickey")) {
            for (const auto& offer : auth->offers) {
                SignContext context{&*auth->key, offer.signer};
                void* abstract = &context;
                int rc = libssh2_userauth_publickey(s, user.c_str(), offer.blob.data(), offer.blob.size(), signCallback,
                                                    &abstract);
                if (rc == 0) {
                    authenticated = true;
                    break;
                }
                if (context.failed) throw SFTPProviderError::authenticationFailed();
                classify(rc);
            }
        }
        if (!authenticated) throw SFTPProviderError::authenticationFailed();
    }
    auth.reset();

    connection->sftp = libssh2_sftp_init(s);
    if (!connection->sftp) throwConnectError(s);
    connection->requestTimeout = timeouts_.request;
    libssh2_session_set_timeout(s, clampMilliseconds(sliceTimeout(timeouts_)));

    {
        std::lock_guard io(ioMutex_);
        retireLostSession();
        if (session_ && session_->sftp) return;  // another connect won; this one is dropped
        session_ = std::move(connection);
        openFiles_.clear();
        openOrder_.clear();
    }
    std::lock_guard keys(keyMutex_);
    if (auto captured = validator.capturedKey()) {
        captured_ = captured;
        if (!firstUseKey_) firstUseKey_ = captured;
    } else {
        captured_ = configuration_.hostKey ? std::nullopt : firstUseKey_;
    }
}

void SSHClientSFTPTransport::disconnect() noexcept {
    std::unique_ptr<Session> session;
    std::map<std::string, std::unique_ptr<Handle>> handles;
    {
        std::lock_guard io(ioMutex_);
        session = std::move(session_);
        handles.swap(openFiles_);
        openOrder_.clear();
        if (session && session->session) {
            // The handles are closed within one shared time limit; a session that lost its channel
            // or connection sends no CLOSE requests at all.
            const auto deadline = Clock::now() + milliseconds(2000);
            for (auto& [key, handle] : handles) session->closeHandle(handle->handle, deadline);
        }
        handles.clear();
        session.reset();
    }
    std::lock_guard keys(keyMutex_);
    captured_.reset();
}

std::optional<std::string> SSHClientSFTPTransport::capturedHostKey() {
    std::lock_guard keys(keyMutex_);
    return captured_;
}

SSHClientSFTPTransport::Session& SSHClientSFTPTransport::requireSFTP() {
    retireLostSession();
    if (!session_ || !session_->sftp) throw SFTPProviderError::notConnected();
    return *session_;
}

void SSHClientSFTPTransport::retireLostSession() {
    if (!session_ || !session_->lost) return;
    // Nothing is answered on it any more: its handles are let go without CLOSE requests, and the
    // connection is closed without waiting for the server.
    std::unique_ptr<Session> session = std::move(session_);
    openFiles_.clear();
    openOrder_.clear();
    session.reset();
    std::lock_guard keys(keyMutex_);
    captured_.reset();
}

template <class F>
auto SSHClientSFTPTransport::withSession(F&& request) {
    std::lock_guard io(ioMutex_);
    Session& s = requireSFTP();
    struct Retire {
        SSHClientSFTPTransport& transport;
        ~Retire() { transport.retireLostSession(); }
    } retire{*this};
    return request(s);
}

// ---- the open-file cache (callers hold ioMutex_) ----

void SSHClientSFTPTransport::touch(const std::string& key) {
    auto it = std::find(openOrder_.begin(), openOrder_.end(), key);
    if (it != openOrder_.end()) openOrder_.erase(it);
    openOrder_.push_back(key);
}

void SSHClientSFTPTransport::makeRoom() {
    while (openFiles_.size() >= std::size_t(maxOpenFiles)) {
        if (openOrder_.empty()) break;
        std::string key = openOrder_.front();
        openOrder_.pop_front();
        auto it = openFiles_.find(key);
        if (it == openFiles_.end()) continue;
        auto handle = std::move(it->second);
        openFiles_.erase(it);
        session_->closeHandle(handle->handle);
    }
}

SSHClientSFTPTransport::Handle& SSHClientSFTPTransport::openHandle(const std::string& key, const std::string& path,
                                                                   unsigned long flags) {
    Session& s = *session_;
    makeRoom();
    LIBSSH2_SFTP_HANDLE* handle =
        s.call([&] { return libssh2_sftp_open_ex(s.sftp, path.c_str(), unsigned(path.size()), flags, 0, LIBSSH2_SFTP_OPENFILE); });
    if (!handle) s.throwRequestError();
    auto& slot = openFiles_[key];
    if (slot) s.closeHandle(slot->handle);
    slot = std::make_unique<Handle>(Handle{handle, false});
    openOrder_.push_back(key);
    return *slot;
}

SSHClientSFTPTransport::Handle& SSHClientSFTPTransport::readHandle(const std::string& path) {
    const std::string writeKey = "w:" + path;
    if (auto it = openFiles_.find(writeKey); it != openFiles_.end()) {
        touch(writeKey);
        return *it->second;
    }
    if (auto it = openFiles_.find(path); it != openFiles_.end()) {
        touch(path);
        return *it->second;
    }
    return openHandle(path, path, LIBSSH2_FXF_READ);
}

SSHClientSFTPTransport::Handle& SSHClientSFTPTransport::writeHandle(const std::string& path) {
    const std::string writeKey = "w:" + path;
    if (auto it = openFiles_.find(writeKey); it != openFiles_.end()) {
        touch(writeKey);
        return *it->second;
    }
    if (auto it = openFiles_.find(path); it != openFiles_.end()) {
        auto handle = std::move(it->second);
        openFiles_.erase(it);
        openOrder_.erase(std::remove(openOrder_.begin(), openOrder_.end(), path), openOrder_.end());
        session_->closeHandle(handle->handle);
    }
    return openHandle(writeKey, path, LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE);
}

void SSHClientSFTPTransport::dropHandles(const std::string& path) {
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    std::vector<std::string> keys;
    for (const auto& [key, handle] : openFiles_) {
        std::string_view p = key;
        if (p.starts_with("w:")) p.remove_prefix(2);
        if (p == path || p.starts_with(prefix)) keys.push_back(key);
    }
    for (const auto& key : keys) {
        openOrder_.erase(std::remove(openOrder_.begin(), openOrder_.end(), key), openOrder_.end());
        if (auto it = openFiles_.find(key); it != openFiles_.end()) {
            auto handle = std::move(it->second);
            openFiles_.erase(it);
            session_->closeHandle(handle->handle);
        }
    }
}

std::vector<std::string> SSHClientSFTPTransport::openFileKeys() {
    std::lock_guard io(ioMutex_);
    return {openOrder_.begin(), openOrder_.end()};
}

// ---- requests ----

std::vector<SFTPEntry> SSHClientSFTPTransport::list(const std::string& path) {
    return withSession([&](Session& s) -> std::vector<SFTPEntry> {
        LIBSSH2_SFTP_HANDLE* dir =
            s.call([&] { return libssh2_sftp_open_ex(s.sftp, path.c_str(), unsigned(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR); });
        if (!dir) s.throwRequestError();
        std::vector<SFTPEntry> entries;
        std::vector<char> name(4096);
        std::size_t bytes = 0;
        while (true) {
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            int rc;
            try {
                rc = s.call([&] { return libssh2_sftp_readdir(dir, name.data(), name.size(), &attrs); });
                // A name longer than any file system allows: a broken or hostile reply, left out
                // (the library has passed over it).
                if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) continue;
                if (rc < 0) s.throwRequestError();
            } catch (...) {
                s.closeHandle(dir);
                throw;
            }
            if (rc == 0) break;
            std::string entryName(name.data(), std::size_t(rc));
            if (entryName.empty() || entryName == "." || entryName == "..") continue;
            // A name with "/" or NUL cannot be a directory entry: a broken or hostile reply, left out.
            if (entryName.find('/') != std::string::npos || entryName.find('\0') != std::string::npos) continue;
            SFTPEntry entry;
            entry.name = entryName;
            entry.path = path == "/" ? "/" + entryName : (!path.empty() && path.back() == '/' ? path + entryName : path + "/" + entryName);
            // What the listing holds is bounded by count and by bytes: a hostile server cannot make
            // this side hold more, however many or long the names it sends.
            bytes += sizeof(SFTPEntry) + entry.name.size() + entry.path.size();
            if (entries.size() >= limits_.listingEntries || bytes > limits_.listingBytes) {
                s.closeHandle(dir);
                const std::size_t bound = limits_.listingBytes;
                const std::string size = bound >= (1u << 20) ? std::to_string(bound >> 20) + " MiB" : std::to_string(bound) + " bytes";
                throw SFTPRequestError::local("The directory listing of " + path + " is too large (more than " +
                                              std::to_string(limits_.listingEntries) + " entries or " + size + ")");
            }
            SFTPAttributes a = attributesFrom(attrs);
            entry.isDirectory = a.isDirectory;
            entry.isSymbolicLink = a.isSymbolicLink;
            entry.size = a.size;
            entry.modified = a.modified;
            entry.permissions = a.permissions;
            entry.uid = a.uid;
            entry.gid = a.gid;
            entries.push_back(std::move(entry));
        }
        s.closeHandle(dir);
        // Symbolic links take the directory flag and size of their target; a dangling link keeps its own.
        for (auto& entry : entries) {
            if (!entry.isSymbolicLink) continue;
            if (auto target = linkTarget(s, entry.path)) {
                entry.isDirectory = target->isDirectory;
                entry.size = target->size;
            }
        }
        // Names are bytes: sorted by their bytes (for UTF-8 that is the order of code points).
        std::sort(entries.begin(), entries.end(), [](const SFTPEntry& a, const SFTPEntry& b) { return a.name < b.name; });
        return entries;
    });
}

SFTPAttributes SSHClientSFTPTransport::stat(const std::string& path) {
    return withSession([&](Session& s) -> SFTPAttributes {
        // The path itself first, so a link is known as a link (and is never taken for the
        // directory it points to); then its target, by the listing's rule.
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (s.call([&] { return libssh2_sftp_stat_ex(s.sftp, path.c_str(), unsigned(path.size()), LIBSSH2_SFTP_LSTAT, &attrs); }) != 0)
            s.throwRequestError();
        SFTPAttributes a = attributesFrom(attrs);
        if (a.isSymbolicLink) {
            if (auto target = linkTarget(s, path)) {
                a.isDirectory = target->isDirectory;
                a.size = target->size;
            }
        }
        return a;
    });
}

Bytes SSHClientSFTPTransport::read(const std::string& path, std::int64_t offset, std::int64_t length) {
    if (length < 1) return {};
    return withSession([&](Session& s) -> Bytes {
        Handle& handle = readHandle(path);
        std::uint64_t position = std::uint64_t(std::max<std::int64_t>(offset, 0));
        // A seek drops the library's read-ahead: a sequential read continues without one. After the
        // end of the file was reached the library answers from its end-of-file mark until a seek
        // moves the position, so the file may have grown: move away and back.
        if (handle.atEnd || libssh2_sftp_tell64(handle.handle) != position) {
            libssh2_sftp_seek64(handle.handle, position + 1);
            libssh2_sftp_seek64(handle.handle, position);
            handle.atEnd = false;
        }
        // The bytes go straight into the result at the running position. It grows a piece at a time
        // (each byte zero-filled once), so a long read of a short file allocates no more than a piece
        // beyond what arrives.
        Bytes out;
        out.reserve(std::size_t(std::min<std::int64_t>(length, 16 << 20)));
        std::size_t filled = 0;
        std::uint64_t remaining = std::uint64_t(length);
        // One library call asks for a large piece; the library pipelines the SFTP READ requests.
        constexpr std::uint64_t kPiece = 8 << 20;
        while (remaining > 0) {
            if (filled == out.size()) out.resize(filled + std::size_t(std::min<std::uint64_t>({remaining, kPiece, std::uint64_t(UINT32_MAX)})));
            const std::size_t ask = out.size() - filled;  // never more than remaining
            ssize_t n = s.call([&] { return libssh2_sftp_read(handle.handle, reinterpret_cast<char*>(out.data() + filled), ask); });
            if (n < 0) {
                int code = int(n);
                if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(s.sftp) == LIBSSH2_FX_EOF) {
                    handle.atEnd = true;
                    break;
                }
                handle.atEnd = true;  // the handle's read state is unknown after a failure
                s.throwRequestError();
            }
            if (n == 0) {
                handle.atEnd = true;
                break;
            }
            filled += std::size_t(n);
            remaining -= std::uint64_t(n);
        }
        out.resize(filled);
        return out;
    });
}

void SSHClientSFTPTransport::write(const std::string& path, std::int64_t offset, const Bytes& data) {
    if (data.empty()) return;
    withSession([&](Session& s) {
        Handle& handle = writeHandle(path);
        libssh2_sftp_seek64(handle.handle, std::uint64_t(std::max<std::int64_t>(offset, 0)));
        const char* p = reinterpret_cast<const char*>(data.data());
        std::size_t remaining = data.size();
        constexpr std::size_t kPiece = 8 << 20;
        while (remaining > 0) {
            ssize_t n = s.call([&] { return libssh2_sftp_write(handle.handle, p, std::min(remaining, kPiece)); });
            if (n < 0) s.throwRequestError();
            if (n == 0) {
                s.lost = true;  // the library's state of this write is unknown
                throw SFTPRequestError(LIBSSH2_ERROR_SOCKET_SEND, std::nullopt, "The server accepted no data");
            }
            p += n;
            remaining -= std::size_t(n);
        }
    });
}

void SSHClientSFTPTransport::createFile(const std::string& path, std::optional<std::uint32_t> mode) {
    withSession([&](Session& s) {
        // The library always sends a permissions attribute; without a mode it sends the server's own
        // default for a new file (0666, narrowed by the server's umask).
        long permissions = mode ? long(*mode & 07777) : 0666;
        LIBSSH2_SFTP_HANDLE* handle = s.call([&] {
            return libssh2_sftp_open_ex(s.sftp, path.c_str(), unsigned(path.size()), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT,
                                        permissions, LIBSSH2_SFTP_OPENFILE);
        });
        if (!handle) s.throwRequestError();
        s.closeHandle(handle);
    });
}

void SSHClientSFTPTransport::mkdir(const std::string& path, std::optional<std::uint32_t> mode) {
    withSession([&](Session& s) {
        long permissions = mode ? long(*mode & 07777) : 0777;
        if (s.call([&] { return libssh2_sftp_mkdir_ex(s.sftp, path.c_str(), unsigned(path.size()), permissions); }) != 0)
            s.throwRequestError();
    });
}

void SSHClientSFTPTransport::remove(const std::string& path) {
    withSession([&](Session& s) {
        dropHandles(path);
        if (s.call([&] { return libssh2_sftp_unlink_ex(s.sftp, path.c_str(), unsigned(path.size())); }) != 0) s.throwRequestError();
    });
}

void SSHClientSFTPTransport::rmdir(const std::string& path) {
    withSession([&](Session& s) {
        dropHandles(path);
        if (s.call([&] { return libssh2_sftp_rmdir_ex(s.sftp, path.c_str(), unsigned(path.size())); }) != 0) s.throwRequestError();
    });
}

void SSHClientSFTPTransport::rename(const std::string& from, const std::string& to) {
    withSession([&](Session& s) {
        dropHandles(from);
        dropHandles(to);
        if (s.call([&] { return libssh2_sftp_rename_ex(s.sftp, from.c_str(), unsigned(from.size()), to.c_str(), unsigned(to.size()), 0); }) != 0)
            s.throwRequestError();
    });
}

void SSHClientSFTPTransport::setAttributes(const std::string& path, std::optional<std::int64_t> size,
                                           std::optional<std::uint32_t> mode, std::optional<CloudCore::Date> modified) {
    withSession([&](Session& s) {
        if (!size && !mode && !modified) return;
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (size) {
            attrs.flags |= LIBSSH2_SFTP_ATTR_SIZE;
            attrs.filesize = std::uint64_t(std::max<std::int64_t>(*size, 0));
            dropHandles(path);
        }
        if (mode) {
            attrs.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
            attrs.permissions = *mode & 07777;
        }
        if (modified) {
            // SFTP version 3 carries whole seconds in 32 bits.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
            auto clamped = std::uint64_t(std::clamp<std::int64_t>(seconds, 0, UINT32_MAX));
            attrs.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
            attrs.atime = clamped;
            attrs.mtime = clamped;
        }
        if (s.call([&] { return libssh2_sftp_stat_ex(s.sftp, path.c_str(), unsigned(path.size()), LIBSSH2_SFTP_SETSTAT, &attrs); }) != 0)
            s.throwRequestError();
    });
}

std::optional<CloudSpace> SSHClientSFTPTransport::statvfs(const std::string& path) {
    return withSession([&](Session& s) -> std::optional<CloudSpace> {
        StatVFSHandler handler;
        auto outcome = runSideConversation(s, StatVFSHandler::request(path), timeouts_.statvfs,
                                           sliceTimeout(timeouts_),
                                           [&](const std::uint8_t* data, std::size_t size) { return handler.receive(data, size); });
        if (outcome == SideOutcome::noAnswer) return std::nullopt;
        return handler.space();
    });
}

bool SSHClientSFTPTransport::replacingRename(const std::string& from, const std::string& to) {
    return withSession([&](Session& s) -> bool {
        dropHandles(from);
        dropHandles(to);
        Bytes request;
        constexpr std::string_view kName = "posix-rename@openssh.com";
        sshwire::appendU32(request, 5);
        request.push_back(1);  // SSH_FXP_INIT
        sshwire::appendU32(request, 3);
        sshwire::appendU32(request, std::uint32_t(1 + 4 + 4 + kName.size() + 4 + from.size() + 4 + to.size()));
        request.push_back(200);  // SSH_FXP_EXTENDED
        sshwire::appendU32(request, 1);
        sshwire::appendString(request, kName);
        sshwire::appendString(request, from);
        sshwire::appendString(request, to);

        // The reply is a status packet for request 1; the VERSION packet before it is skipped.
        Bytes pending;
        std::optional<std::uint32_t> status;
        auto receive = [&](const std::uint8_t* data, std::size_t size) {
            pending.insert(pending.end(), data, data + size);
            std::size_t consumed = 0;
            while (pending.size() - consumed >= 4) {
                sshwire::Reader reader(pending.data() + consumed, pending.size() - consumed);
                std::uint32_t length = *reader.u32();
                if (length > StatVFSHandler::maxPacketLength) {
                    status = LIBSSH2_FX_BAD_MESSAGE;
                    return true;
                }
                if (reader.remaining() < length) break;
                sshwire::Reader packet(pending.data() + consumed + 4, length);
                consumed += 4 + length;
                auto type = packet.byte();
                auto id = packet.u32();
                auto code = packet.u32();
                if (type && *type == 101 && id && *id == 1 && code) {
                    status = *code;
                    return true;
                }
            }
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(consumed));
            return false;
        };
        auto outcome = runSideConversation(s, request, timeouts_.request, sliceTimeout(timeouts_), receive);
        if (outcome == SideOutcome::noAnswer || !status || *status == LIBSSH2_FX_OP_UNSUPPORTED) return false;
        if (*status != LIBSSH2_FX_OK) throw SFTPRequestError::status(*status, "The server refused the rename");
        return true;
    });
}

}  // namespace TolvenmarkSFTP
