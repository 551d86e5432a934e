#include "tests/support/SSHDServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace TolvenmarkTest {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int runQuiet(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>/dev/null </dev/null").c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string randomToken() {
    std::random_device device;
    std::string out;
    const char* alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    for (int i = 0; i < 20; ++i) out += alphabet[device() % 57];
    return out;
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return out;
}

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string mountCommand(const std::string& dir) {
    return "mount --bind " + dir + "/shadow /etc/shadow && mount --bind " + dir +
           "/passwd /etc/passwd && mount -t tmpfs tmpfs /run";
}

}  // namespace

std::optional<SSHDServer::KeyPair> SSHDServer::generateKey(const std::string& folder, const std::string& type, int bits,
                                                            const std::string& passphrase) {
    static int counter = 0;
    std::string path = folder + "/key-" + type + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::string command = "ssh-keygen -q -t " + type + (bits ? " -b " + std::to_string(bits) : "") + " -N " +
                          shellQuote(passphrase) + " -C test -f " + shellQuote(path);
    if (runQuiet(command) != 0) return std::nullopt;
    KeyPair pair{readFile(path), readFile(path + ".pub")};
    while (!pair.publicKey.empty() && pair.publicKey.back() == '\n') pair.publicKey.pop_back();
    fs::remove(path);
    fs::remove(path + ".pub");
    return pair;
}

std::unique_ptr<SSHDServer> SSHDServer::start(std::string* whyNot) {
    auto fail = [&](std::string reason) -> std::unique_ptr<SSHDServer> {
        if (whyNot) *whyNot = std::move(reason);
        return nullptr;
    };
    if (::access("/usr/sbin/sshd", X_OK) != 0) return fail("/usr/sbin/sshd is not installed (openssh-server)");
    if (::access("/usr/lib/openssh/sftp-server", X_OK) != 0) return fail("OpenSSH's sftp-server is not installed");
    if (::geteuid() != 0) return fail("the private sshd needs root here");
    char pattern[] = "/tmp/tolvenmark-sshd-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("cannot create a temporary folder");
    std::unique_ptr<SSHDServer> server(new SSHDServer());
    server->directory_ = pattern;
    const std::string& dir = server->directory_;
    ::chmod(dir.c_str(), 0755);
    fs::create_directories(dir + "/data");
    if (runQuiet("ssh-keygen -q -t ed25519 -N '' -C host -f " + shellQuote(dir + "/host_ed25519")) != 0)
        return fail("ssh-keygen failed");
    writeFile(dir + "/authorized_keys", "");
#ifdef TOLVENMARK_TEST_SUPPORT_DIR
    const std::string relay = std::string(TOLVENMARK_TEST_SUPPORT_DIR) + "/sftp-relay.py";
#else
    const std::string relay = (fs::path(__FILE__).parent_path() / "sftp-relay.py").string();
#endif
    writeFile(dir + "/sftp-subsystem.sh",
              "#!/bin/sh\necho $$ >> " + shellQuote(dir + "/sftp-server.pids") + "\nif [ -e " +
                  shellQuote(dir + "/hang-subsystem") + " ]; then exec cat >/dev/null; fi\nif [ -e " + shellQuote(dir + "/relay") +
                  " ]; then exec python3 " + shellQuote(relay) + " " + shellQuote(dir) +
                  " /usr/lib/openssh/sftp-server; fi\nexec /usr/lib/openssh/sftp-server\n",
              0755);

    // Password logins: a private copy of the shadow file with a random root password, seen only by
    // this sshd through a private mount namespace.
    std::string password = randomToken();
    std::string hash = commandOutput("openssl passwd -6 " + shellQuote(password));
    std::string shadow = readFile("/etc/shadow");
    if (!hash.empty() && shadow.rfind("root:", 0) == 0) {
        auto end = shadow.find(':', 5);
        shadow = "root:" + hash + shadow.substr(end);
        writeFile(dir + "/shadow", shadow, 0600);
        // Root's login shell there is /bin/sh: a shell's start-up files (sshd runs every session
        // command through the login shell) can take seconds on a developer machine.
        std::istringstream passwdLines(readFile("/etc/passwd"));
        std::string passwd, line;
        while (std::getline(passwdLines, line)) {
            if (line.rfind("root:", 0) == 0) line = line.substr(0, line.rfind(':') + 1) + "/bin/sh";
            passwd += line + "\n";
        }
        writeFile(dir + "/passwd", passwd, 0644);
        if (runQuiet("unshare -m sh -c " + shellQuote(mountCommand(dir))) == 0) {
            server->useNamespace_ = true;
            server->password_ = password;
        }
    }
    if (!server->useNamespace_ && !fs::exists("/run/sshd")) {
        std::error_code ignored;
        fs::create_directories("/run/sshd", ignored);
    }

    std::string reason;
    for (int attempt = 0; attempt < 3; ++attempt) {
        server->port_ = freePort();
        if (server->launch(&reason)) return server;
    }
    return fail("sshd did not start: " + reason);
}

bool SSHDServer::launch(std::string* whyNot) {
    const std::string& dir = directory_;
    std::string config = "Port " + std::to_string(port_) +
                         "\nListenAddress 127.0.0.1\nAddressFamily inet\nHostKey " + dir + "/host_ed25519\nPidFile " + dir +
                         "/sshd.pid\nAuthorizedKeysFile " + dir +
                         "/authorized_keys\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication " +
                         (useNamespace_ ? "yes" : "no") +
                         "\nKbdInteractiveAuthentication no\nUsePAM no\nPubkeyAuthentication yes\nSubsystem sftp " + dir +
                         "/sftp-subsystem.sh\nMaxStartups 100:30:200\nMaxSessions 50\nMaxAuthTries 20\nUseDNS no\n"
                         "LogLevel DEBUG1\nPrintMotd no\n";
    writeFile(dir + "/sshd_config", config, 0644);
    std::string command = "exec /usr/sbin/sshd -D -e -f " + dir + "/sshd_config";
    if (useNamespace_)
        command = "exec unshare -m sh -c " +
                  shellQuote(mountCommand(dir) + " && mkdir -p /run/sshd && " + command);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int log = ::open((dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 250; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid_ = -1;
            if (whyNot) *whyNot = readFile(dir + "/sshd.log");
            return false;
        }
        if (canConnect(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    if (whyNot) *whyNot = "sshd did not listen in time: " + readFile(dir + "/sshd.log");
    return false;
}

void SSHDServer::stop() {
    if (pid_ <= 0) return;
    // The sessions first (they are the listener's children), then the listener.
    for (pid_t child : childrenOf(pid_)) ::kill(child, SIGTERM);
    for (pid_t sftp : liveSFTPServerPIDs()) ::kill(sftp, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool SSHDServer::restart(std::string* whyNot) {
    if (pid_ > 0) return true;
    return launch(whyNot);
}

SSHDServer::~SSHDServer() {
    stop();
    for (pid_t sftp : liveSFTPServerPIDs()) ::kill(sftp, SIGKILL);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string SSHDServer::hostKeyText() const {
    std::istringstream in(readFile(directory_ + "/host_ed25519.pub"));
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
}

void SSHDServer::authorize(const std::string& publicKeyLine) {
    std::ofstream(directory_ + "/authorized_keys", std::ios::app) << publicKeyLine << "\n";
}

void SSHDServer::replaceHostKey(const std::string& type) {
    fs::remove(directory_ + "/host_ed25519");
    fs::remove(directory_ + "/host_ed25519.pub");
    // The file keeps its name whatever the type: sshd reads the type from the key.
    runQuiet("ssh-keygen -q -t " + shellQuote(type) + " -N '' -C host -f " + shellQuote(directory_ + "/host_ed25519"));
}

std::vector<pid_t> SSHDServer::liveSFTPServerPIDs() const {
    std::vector<pid_t> out;
    std::istringstream in(readFile(directory_ + "/sftp-server.pids"));
    long pid;
    while (in >> pid)
        if (pid > 0 && alive(pid_t(pid))) out.push_back(pid_t(pid));
    return out;
}

void SSHDServer::setSubsystemHangs(bool on) {
    if (on) writeFile(directory_ + "/hang-subsystem", "");
    else fs::remove(directory_ + "/hang-subsystem");
}

void SSHDServer::setRelayed(bool on) {
    if (on) writeFile(directory_ + "/relay", "");
    else fs::remove(directory_ + "/relay");
}

std::vector<std::string> SSHDServer::relayedRequests() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(directory_ + "/relayed-requests.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void SSHDServer::clearRelayedRequests() { fs::remove(directory_ + "/relayed-requests.log"); }

void SSHDServer::holdReplies(const std::string& type, const std::string& path, std::chrono::milliseconds hold) {
    writeFile(directory_ + "/hold-replies", type + " " + std::to_string(hold.count()) + " " + path + "\n");
}

void SSHDServer::holdNextReply(const std::string& type, const std::string& path) {
    fs::remove(directory_ + "/held-once");
    writeFile(directory_ + "/hold-replies", type + " once " + path + "\n");
}

bool SSHDServer::nextReplyHeld() const { return fs::exists(directory_ + "/held-once"); }

void SSHDServer::stopHoldingReplies() {
    fs::remove(directory_ + "/hold-replies");
    fs::remove(directory_ + "/held-once");
}

SilentServer::SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // The kernel completes the TCP handshake from the backlog; nobody ever reads or writes.
    port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace TolvenmarkTest
