#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TolvenmarkTest {

// A private OpenSSH server on a free loopback port, with its own configuration, host key and
// authorized keys in a temporary folder. Logins are as root: with a key from authorized_keys, or
// with a random password that only this server knows (it runs in a private mount namespace that
// sees its own copy of the shadow file; without namespaces, password login is unavailable).
// The "sftp" subsystem is OpenSSH's sftp-server behind a small wrapper that records its PIDs and
// can be told to never answer, or to run each session through a relay (tests/support/
// sftp-relay.py, Python 3) that records the session's requests and can hold replies back.
class SSHDServer {
public:
    // Starts a server; nothing (with the reason in whyNot) when it cannot start here.
    static std::unique_ptr<SSHDServer> start(std::string* whyNot);
    ~SSHDServer();
    SSHDServer(const SSHDServer&) = delete;
    SSHDServer& operator=(const SSHDServer&) = delete;

    int port() const { return port_; }
    std::string user() const { return "root"; }
    // A scratch folder on the server side (the same machine) for test files.
    const std::string& directory() const { return directory_; }
    std::string dataDirectory() const { return directory_ + "/data"; }
    bool passwordLoginAvailable() const { return !password_.empty(); }
    const std::string& password() const { return password_; }
    // The current host key as one-line OpenSSH text ("ssh-ed25519 AAAA...").
    std::string hostKeyText() const;

    // Adds a public-key line to the authorized keys (effective for new logins).
    void authorize(const std::string& publicKeyLine);
    // Stops the listener and every session it serves.
    void stop();
    // Starts again on the same port; false (with the log) when it fails.
    bool restart(std::string* whyNot = nullptr);
    bool running() const { return pid_ > 0; }
    // Replaces the host key with a new key of the type ("ed25519", "rsa"; restart to use it). The
    // server then has that one host key only.
    void replaceHostKey(const std::string& type = "ed25519");
    // PIDs of sftp-server processes started so far that are still alive.
    std::vector<pid_t> liveSFTPServerPIDs() const;
    // While on, every new "sftp" subsystem reads its input and never answers.
    void setSubsystemHangs(bool on);
    // While on, every new "sftp" session runs through the relay.
    void setRelayed(bool on);
    // The requests relayed sessions have passed on so far, one line each: the type's name (OPEN,
    // STAT, LSTAT, RMDIR, ...) and, for a request that names a path, a space and the path.
    std::vector<std::string> relayedRequests() const;
    void clearRelayedRequests();
    // Relayed sessions, even those already running, hold back the reply to each request of that
    // type for exactly that path until `hold` after the request arrived (zero: for as long as the
    // session lasts). Replaces any earlier rule.
    void holdReplies(const std::string& type, const std::string& path, std::chrono::milliseconds hold);
    // Relayed sessions hold back the reply to the next request of that type for exactly that path
    // (a READDIR or WRITE is for the path its handle was opened on), one request in all, until
    // stopHoldingReplies(). Replaces any earlier rule.
    void holdNextReply(const std::string& type, const std::string& path);
    // Whether the request of holdNextReply has arrived and its reply is held.
    bool nextReplyHeld() const;
    void stopHoldingReplies();

    struct KeyPair {
        std::string privateKey;  // OpenSSH private-key text
        std::string publicKey;   // one-line public key with comment
    };
    // Generates a key with ssh-keygen ("ed25519", "rsa", "ecdsa"); bits 0 for the default.
    static std::optional<KeyPair> generateKey(const std::string& folder, const std::string& type, int bits,
                                              const std::string& passphrase);

private:
    SSHDServer() = default;
    bool launch(std::string* whyNot);
    std::string directory_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string password_;
    bool useNamespace_ = false;
};

// Listens on a free loopback port, accepts connections and never sends a byte.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace TolvenmarkTest
