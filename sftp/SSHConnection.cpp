#include "sftp/SSHConnection.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/RSASHA2.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHWire.h"
#include "sftp/TOFUHostKeyValidator.h"

namespace TolvenmarkSFTP {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Algorithms: nothing with arcfour, 3DES, CBC, MD5, SHA-1 signatures or group-1 exchanges. The
// AEAD ciphers first (one pass over the data instead of cipher and MAC), AES-GCM before
// ChaCha20-Poly1305 where the processor has AES instructions (OpenSSL picks the fastest code).
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";
constexpr const char* kCiphers =
    "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
// RSA user keys sign with SHA-512 where the server announces it, plain "ssh-rsa" only for servers
// that know nothing better.
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

void initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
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
            // The library drives the socket in blocking mode during the handshake.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        lastError = std::strerror(errno);
        ::close(fd);
    }
    if (timedOut) throw SFTPProviderError::timedOut();
    throw SFTPProviderError::connectionFailed(lastError);
}

// Ed25519 signature of the data with the key's 32-byte seed.
std::optional<CloudCore::Bytes> signEd25519(const CloudCore::Bytes& seed, const CloudCore::Bytes& data) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::optional<CloudCore::Bytes> result;
    std::size_t length = 64;
    CloudCore::Bytes signature(64);
    if (pkey && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1 && length == 64)
        result = std::move(signature);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return result;
}

// The user's key served to the SSH library as an SSH agent on a socket pair, for the login only:
// the library asks for the key's public part and for signatures, and never holds the private key
// (this system's own key reading and signing do that, and wipe what they held).
class KeyAgent {
public:
    explicit KeyAgent(OpenSSHPrivateKey key) : key_(std::move(key)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        libraryEnd_ = fds[0];
        ownEnd_ = fds[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~KeyAgent() {
        if (ownEnd_ >= 0) ::shutdown(ownEnd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (ownEnd_ >= 0) ::close(ownEnd_);
        if (!handedOver_ && libraryEnd_ >= 0) ::close(libraryEnd_);
    }
    KeyAgent(const KeyAgent&) = delete;
    KeyAgent& operator=(const KeyAgent&) = delete;

    // The library's end; the session closes it when it is freed.
    int handOver() {
        handedOver_ = true;
        return libraryEnd_;
    }

private:
    enum : std::uint8_t { failure = 5, requestIdentities = 11, identitiesAnswer = 12, signRequest = 13, signResponse = 14 };
    enum : std::uint32_t { rsaSHA256 = 2, rsaSHA512 = 4 };

    void serve() {
        while (true) {
            std::uint8_t header[4];
            if (!readAll(header, 4)) return;
            const std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                         std::uint32_t(header[2]) << 8 | header[3];
            if (length == 0 || length > 256 * 1024) return;
            CloudCore::Bytes message(length);
            if (!readAll(message.data(), length)) return;
            CloudCore::Bytes reply = answer(message);
            CloudCore::Bytes framed;
            sshwire::appendString(framed, reply);
            if (!writeAll(framed.data(), framed.size())) return;
        }
    }

    CloudCore::Bytes answer(const CloudCore::Bytes& message) {
        sshwire::Reader r(message);
        const auto type = r.byte();
        CloudCore::Bytes reply;
        if (type == requestIdentities) {
            reply.push_back(identitiesAnswer);
            sshwire::appendU32(reply, 1);
            sshwire::appendString(reply, key_.publicBlob);
            sshwire::appendString(reply, std::string_view("Tolvenmark"));
            return reply;
        }
        if (type == signRequest) {
            auto blob = r.string();
            auto data = r.string();
            auto flags = r.u32();
            if (blob && data && flags && *blob == key_.publicBlob) {
                std::optional<CloudCore::Bytes> signature;
                std::string_view algorithm;
                if (key_.keyType == "ssh-ed25519") {
                    algorithm = "ssh-ed25519";
                    signature = signEd25519(key_.seed, *data);
                } else if (*flags & rsaSHA512) {
                    algorithm = "rsa-sha2-512";
                    signature = RSASHA2::signPKCS1(key_.n, key_.e, key_.d, *data, "SHA512");
                } else if (*flags & rsaSHA256) {
                    algorithm = "rsa-sha2-256";
                    signature = RSASHA2::signPKCS1(key_.n, key_.e, key_.d, *data, "SHA256");
                } else {
                    algorithm = "ssh-rsa";
                    signature = RSASHA2::signPKCS1(key_.n, key_.e, key_.d, *data, "SHA1");
                }
                if (signature && !signature->empty()) {
                    CloudCore::Bytes inner;
                    sshwire::appendString(inner, algorithm);
                    sshwire::appendString(inner, *signature);
                    reply.push_back(signResponse);
                    sshwire::appendString(reply, inner);
                    return reply;
                }
            }
        }
        reply.push_back(failure);
        return reply;
    }

    bool readAll(std::uint8_t* into, std::size_t count) {
        while (count > 0) {
            ssize_t n = ::read(ownEnd_, into, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            count -= std::size_t(n);
        }
        return true;
    }
    bool writeAll(const std::uint8_t* data, std::size_t count) {
        while (count > 0) {
            ssize_t n = ::send(ownEnd_, data, count, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            count -= std::size_t(n);
        }
        return true;
    }

    const OpenSSHPrivateKey key_;
    int libraryEnd_ = -1;
    int ownEnd_ = -1;
    bool handedOver_ = false;
    std::thread thread_;
};

std::exception_ptr closedError(const std::string& what) {
    return std::make_exception_ptr(SFTPRequestError(SFTPClient::channelClosed, std::nullopt, what));
}

}  // namespace

SSHConnection::Login::~Login() {
    sshwire::wipe(password);
    sshwire::wipe(privateKey);
    if (passphrase) sshwire::wipe(*passphrase);
}

// ---- the connection's state ----

struct SSHConnection::Impl {
    struct Channel {
        Impl* owner = nullptr;
        ssh_channel channel = nullptr;
        std::unique_ptr<SFTPClient> client;
        ssh_channel_callbacks_struct callbacks{};
    };

    ssh_session session = nullptr;
    ssh_event event = nullptr;
    int socket = -1;
    int wakeFD = -1;
    // Held around every call into the library once the thread runs: by a caller sending its
    // requests, by the thread taking in what arrived. Never held while waiting for the network.
    std::mutex sessionMutex;
    CloudCore::Bytes scratch;  // under sessionMutex
    std::vector<std::unique_ptr<Channel>> channels;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};
    std::string cipher;

    ~Impl() {
        if (thread.joinable()) {
            stopping = true;
            wake();
            {
                std::lock_guard lock(receiveMutex);
                receiveChanged.notify_all();
                threadChanged.notify_all();
            }
            thread.join();
        }
        if (event) {
            if (session) ssh_event_remove_session(event, session);
            ssh_event_free(event);
        }
        if (session) {
            // Saying goodbye queues one packet; a server that is gone is not waited for.
            ssh_set_blocking(session, 0);
            if (ssh_is_connected(session)) ssh_disconnect(session);
            ssh_free(session);  // frees the channels too
        }
        if (wakeFD >= 0) ::close(wakeFD);
    }

    void wake() {
        if (wakeFD < 0) return;
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFD, &one, sizeof one);
        (void)n;
    }

    mutable std::mutex failureMutex;
    std::exception_ptr failure;  // under failureMutex

    void abandon(std::exception_ptr error) {
        {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = error;
        }
        lost = true;
        for (auto& c : channels)
            if (c->client) c->client->fail(error);
        stopping = true;
        wake();
        std::lock_guard lock(receiveMutex);
        receiveChanged.notify_all();
        threadChanged.notify_all();
    }

    static int onData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* user) {
        auto* c = static_cast<Channel*>(user);
        if (isStderr) return int(length);  // the server's diagnostics: not part of the protocol
        return int(c->client->receive(static_cast<const std::uint8_t*>(data), length));
    }
    static void onEOF(ssh_session, ssh_channel, void* user) {
        auto* c = static_cast<Channel*>(user);
        c->owner->abandon(closedError("The server closed the SFTP channel"));
    }
    static void onClose(ssh_session, ssh_channel, void* user) { onEOF(nullptr, nullptr, user); }

    // Sends what the clients queued, as far as each channel's window allows; the rest goes when
    // the server widens the window. Caller holds sessionMutex.
    void flush() {
        if (lost) return;
        for (auto& c : channels) {
            std::size_t budget = ssh_channel_window_size(c->channel);
            while (budget > 0) {
                auto [data, size] = c->client->nextOutput(budget, scratch);
                if (size == 0) break;
                int n = ssh_channel_write(c->channel, data, std::uint32_t(std::min<std::size_t>(size, INT_MAX)));
                if (n < 0) {
                    abandon(closedError(std::string("The SSH connection failed: ") + ssh_get_error(session)));
                    return;
                }
                if (n == 0) break;  // a key exchange is running: later
                c->client->consumeOutput(std::size_t(n));
                budget -= std::size_t(n);
            }
        }
    }

    // A client queued output: it is encrypted and sent on the caller's thread. What the socket or
    // the window cannot take yet is left to the connection's thread.
    void send() {
        bool pending;
        {
            std::lock_guard lock(sessionMutex);
            flush();
            pending = writePending();
            for (auto& c : channels) pending = pending || c->client->hasOutput();
        }
        if (pending) wake();
    }

    // Whether encrypted bytes wait for room in the socket. Caller holds sessionMutex. (Cheap when
    // none wait; the library's poll flags ask for POLLOUT all the time.)
    bool writePending() { return !lost && ssh_blocking_flush(session, 0) == SSH_AGAIN; }

    // Waits (without the session lock) until the socket has something or the deadline passes, then
    // takes in what arrived (the clients hand each reply to its request) and sends what is left.
    void receiveOnce(Clock::time_point deadline) {
        short events = POLLIN;
        {
            std::lock_guard lock(sessionMutex);
            if (writePending()) events |= POLLOUT;
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{socket, events, 0}, {wakeFD, POLLIN, 0}};
        if (::poll(fds, 2, int(std::clamp<std::int64_t>(left, 0, 1000))) < 0 && errno != EINTR) {
            abandon(closedError(std::string("Unable to wait for the SSH connection: ") + std::strerror(errno)));
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t value;
            ssize_t n = ::read(wakeFD, &value, sizeof value);
            (void)n;
        }
        if (stopping) return;
        std::lock_guard lock(sessionMutex);
        auto handled = [&] {
            std::uint64_t n = 0;
            for (auto& c : channels) n += c->client->repliesHandled();
            return n;
        };
        const std::uint64_t before = handled();
        // The library reads a few kilobytes at a time: it is given some rounds while data keeps
        // coming, until a reply is complete (its caller may be waiting for just that one).
        for (int round = 0; fds[0].revents && round < 32; ++round) {
            int rc = ssh_event_dopoll(event, 0);
            if (rc == SSH_ERROR || !ssh_is_connected(session)) {
                abandon(closedError(std::string("The SSH connection was lost: ") + ssh_get_error(session)));
                return;
            }
            if (rc == SSH_AGAIN) break;  // nothing more arrived
            if (handled() != before) break;
        }
        flush();
    }

    // Who takes in replies: a caller waiting for its own takes them in itself, so its reply needs
    // no hand-over between threads; the others wait for it (or take over when it is done). The
    // thread takes them in only while no caller waits (replies nobody waits for, window changes).
    std::mutex receiveMutex;
    std::condition_variable receiveChanged;
    bool receiving = false;
    bool threadReceives = false;
    int waiting = 0;

    void await(const std::function<bool()>& ready, Clock::time_point deadline) {
        std::unique_lock lock(receiveMutex);
        ++waiting;
        if (receiving && threadReceives) wake();  // the thread hands over
        while (!ready() && !lost && Clock::now() < deadline) {
            if (!receiving) {
                receiving = true;
                threadReceives = false;
                lock.unlock();
                receiveOnce(deadline);
                lock.lock();
                receiving = false;
                receiveChanged.notify_all();
            } else {
                receiveChanged.wait_until(lock, deadline);
            }
        }
        --waiting;
        lastCallerLeft = Clock::now();
    }

    // The thread looks for itself whether callers have left it the socket, at most every
    // kThreadQuiet: a caller never wakes it, which would cost each request a wake-up of a second
    // thread and, at times, a wait for the lock that thread just took.
    static constexpr milliseconds kThreadQuiet{20};
    std::condition_variable threadChanged;  // only for stopping
    Clock::time_point lastCallerLeft{};     // under receiveMutex

    void run() {
        std::unique_lock lock(receiveMutex);
        while (!stopping) {
            // A caller that comes back soon takes in its reply itself: the thread steps in only
            // once no caller has waited for a while.
            const bool idle = !receiving && waiting == 0;
            const auto quiet = lastCallerLeft + kThreadQuiet;
            if (!idle || Clock::now() < quiet) {
                threadChanged.wait_until(lock, idle ? quiet : Clock::now() + kThreadQuiet);
                continue;
            }
            receiving = true;
            threadReceives = true;
            lock.unlock();
            receiveOnce(Clock::now() + milliseconds(1000));
            lock.lock();
            receiving = false;
            threadReceives = false;
            receiveChanged.notify_all();
        }
    }
};

SSHConnection::SSHConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SSHConnection::~SSHConnection() = default;

std::size_t SSHConnection::channelCount() const { return impl_->channels.size(); }
SFTPClient& SSHConnection::channel(std::size_t index) { return *impl_->channels.at(index)->client; }
bool SSHConnection::lost() const { return impl_->lost.load(); }
void SSHConnection::abandon(std::exception_ptr error) { impl_->abandon(std::move(error)); }
std::exception_ptr SSHConnection::failure() const {
    std::lock_guard lock(impl_->failureMutex);
    return impl_->failure;
}
std::string SSHConnection::cipher() const { return impl_->cipher; }

// ---- connecting ----

std::unique_ptr<SSHConnection> SSHConnection::open(const Settings& settings, Login& login,
                                                   const std::function<void(const std::string&)>& checkHostKey,
                                                   const std::function<void()>& authenticated) {
    initializeLibrary();
    auto deadline = Clock::now() + settings.connectTimeout;
    auto impl = std::make_unique<Impl>();
    auto left = [&] {
        auto ms = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) throw SFTPProviderError::timedOut();
        return ms;
    };
    auto failure = [&](const char* step) -> SFTPProviderError {
        const std::string message = ssh_get_error(impl->session);
        // The library's own clock may run out a moment before this side's deadline.
        if (Clock::now() >= deadline || message.rfind("Timeout", 0) == 0) return SFTPProviderError::timedOut();
        return SFTPProviderError::connectionFailed(std::string(step) + ": " + message);
    };

    int fd = connectSocket(settings.host, settings.port, deadline);
    impl->session = ssh_new();
    if (!impl->session) {
        ::close(fd);
        throw SFTPProviderError::connectionFailed("Unable to create an SSH session");
    }
    ssh_session s = impl->session;
    bool no = false;
    int port = int(settings.port);
    int quiet = SSH_LOG_NOLOG;
    const char* compression = "no";
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    ssh_options_set(s, SSH_OPTIONS_HOST, settings.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, login.username.c_str());
    if (ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) != SSH_OK || ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_COMPRESSION, compression) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeyTypes) != SSH_OK) {
        ::close(fd);
        throw SFTPProviderError::connectionFailed(std::string("Unable to set the SSH algorithms: ") + ssh_get_error(s));
    }
    // From here on the session owns the socket.
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    auto armTimeout = [&] {
        long ms = long(std::min<std::int64_t>(left(), LONG_MAX / 1000));
        long seconds = ms / 1000;
        long micros = (ms % 1000) * 1000;
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    };
    armTimeout();
    if (ssh_connect(s) != SSH_OK) throw failure("SSH handshake failed");

    // The host key is checked before any authentication.
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(s, &serverKey) != SSH_OK || !serverKey)
        throw SFTPProviderError::connectionFailed("The server presented no usable host key");
    char* base64 = nullptr;
    int exported = ssh_pki_export_pubkey_base64(serverKey, &base64);
    ssh_key_free(serverKey);
    std::optional<CloudCore::Bytes> blob;
    if (exported == SSH_OK && base64) blob = sshwire::base64Decode(base64);
    ssh_string_free_char(base64);
    std::optional<std::string> presented;
    if (blob) presented = TOFUHostKeyValidator::hostKeyText(blob->data(), blob->size());
    if (!presented) throw SFTPProviderError::connectionFailed("The server presented no usable host key");
    checkHostKey(*presented);

    // Authentication: the methods the server offers first, so no secret goes where it is not asked for.
    armTimeout();
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_ERROR) throw failure("SSH authentication failed");
    if (rc != SSH_AUTH_SUCCESS) {
        const int methods = ssh_userauth_list(s, nullptr);
        rc = SSH_AUTH_DENIED;
        if (!login.usesKey) {
            if (methods & SSH_AUTH_METHOD_PASSWORD) rc = ssh_userauth_password(s, nullptr, login.password.c_str());
        } else if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
            // Decrypting a protected key is this side's work (bcrypt rounds may take seconds on a
            // slow or busy machine), so it does not count against the server's time to answer.
            const auto decrypting = Clock::now();
            auto key = OpenSSHPrivateKey::parse(login.privateKey, login.passphrase);
            deadline += Clock::now() - decrypting;
            armTimeout();
            if (!key) throw SFTPProviderError::invalidConfiguration("Unable to load private key (wrong passphrase?)");
            const bool rsa = key->keyType == "ssh-rsa";
            KeyAgent agent(std::move(*key));
            key.reset();
            if (ssh_set_agent_socket(s, agent.handOver()) != SSH_OK)
                throw SFTPProviderError::connectionFailed("Unable to give the key to the SSH library");
            // The library offers the key before it asks for a signature.
            rc = ssh_userauth_agent(s, nullptr);
            if (rc == SSH_AUTH_DENIED && rsa) {
                // A server that takes no SHA-2 signature may still take the key signed with "ssh-rsa".
                armTimeout();
                ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "ssh-rsa");
                rc = ssh_userauth_agent(s, nullptr);
            }
        }
        if (rc == SSH_AUTH_ERROR) throw failure("SSH authentication failed");
        if (rc != SSH_AUTH_SUCCESS) throw SFTPProviderError::authenticationFailed();
    }
    sshwire::wipe(login.password);
    sshwire::wipe(login.privateKey);
    if (login.passphrase) sshwire::wipe(*login.passphrase);
    if (const char* cipher = ssh_get_cipher_out(s)) impl->cipher = cipher;
    if (authenticated) authenticated();

    // The channels, each with its own sftp-server on the far side.
    for (std::size_t i = 0; i < std::max<std::size_t>(settings.channels, 1); ++i) {
        auto c = std::make_unique<Impl::Channel>();
        c->owner = impl.get();
        c->channel = ssh_channel_new(s);
        if (!c->channel) throw failure("Unable to open an SSH channel");
        armTimeout();
        if (ssh_channel_open_session(c->channel) != SSH_OK) {
            impl->channels.push_back(std::move(c));
            throw failure("Unable to open an SSH channel");
        }
        armTimeout();
        if (ssh_channel_request_subsystem(c->channel, "sftp") != SSH_OK) {
            impl->channels.push_back(std::move(c));
            throw failure("The server refused the SFTP subsystem");
        }
        Impl* owner = impl.get();
        c->client = std::make_unique<SFTPClient>([owner] { owner->send(); });
        c->client->setOnFailure([owner](std::exception_ptr error) { owner->abandon(std::move(error)); });
        c->client->setAwait([owner](const std::function<bool()>& ready, Clock::time_point deadline) { owner->await(ready, deadline); });
        c->callbacks.userdata = c.get();
        c->callbacks.channel_data_function = &Impl::onData;
        c->callbacks.channel_eof_function = &Impl::onEOF;
        c->callbacks.channel_close_function = &Impl::onClose;
        ssh_callbacks_init(&c->callbacks);
        ssh_set_channel_callbacks(c->channel, &c->callbacks);
        impl->channels.push_back(std::move(c));
    }

    // From here on every call into the library holds the session lock.
    impl->socket = ssh_get_fd(s);
    impl->wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->event = ssh_event_new();
    if (impl->socket < 0 || impl->wakeFD < 0 || !impl->event || ssh_event_add_session(impl->event, s) != SSH_OK)
        throw SFTPProviderError::connectionFailed("Unable to start the SSH connection's thread");
    ssh_set_blocking(s, 0);
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    for (auto& c : impl->channels) c->client->start();
    try {
        for (auto& c : impl->channels) c->client->waitReady(milliseconds(left()));
    } catch (const SFTPRequestError& e) {
        if (Clock::now() >= deadline) throw SFTPProviderError::timedOut();
        throw SFTPProviderError::connectionFailed(e.description());
    }
    return std::unique_ptr<SSHConnection>(new SSHConnection(std::move(impl)));
}

}  // namespace TolvenmarkSFTP
