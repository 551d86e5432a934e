#include "tools/AccountCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/Bytes.h"
#include "core/Dates.h"
#include "core/DriveStorage.h"
#include "core/Errors.h"
#include "core/MountStatusStore.h"
#include "core/UUID.h"
#include "core/accounts/AccountStore.h"
#include "core/accounts/DriveName.h"
#include "core/accounts/SFTPProviderError.h"
#include "sftp/HostKeyFingerprint.h"
#include "sftp/OpenSSHPrivateKey.h"
#include "sftp/SFTPRequestError.h"
#include "sftp/SSHClientSFTPTransport.h"
#include "sftp/SSHConnection.h"
#include "tools/AccountResolver.h"
#include "tools/SecretPrompt.h"

namespace TolvenmarkTools {

using TolvenmarkSFTP::AccountStore;
using TolvenmarkSFTP::DriveName;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;

namespace {

// A subcommand that can't be done; nothing was changed.
struct Refusal {
    std::string message;
};
// A command line that does not fit the subcommand.
struct Usage {
    std::string message;
};

// Private keys are a few KiB; anything much larger is no key file.
constexpr std::size_t maxKeyFileSize = 64 * 1024;

bool hasControlOrSpace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// Control characters (line breaks included) of a text shown on one line become spaces.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// The mount point of the drive when the mount table of this process holds a mount of it (the mount
// command names its mounts "tolvenmark:<UUID>"); a mount whose server died still counts until it
// is unmounted.
std::optional<std::string> mountPointOf(const CloudCore::UUID& id) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string source = "TOLVENMARK:" + id.uuidString();  // compared in upper case
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        std::string f;
        while (fields >> f) field.push_back(f);
        auto separator = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || separator == field.end() || field.end() - separator < 3) continue;
        std::string mountSource = *(separator + 2);
        std::transform(mountSource.begin(), mountSource.end(), mountSource.begin(), [](unsigned char c) { return std::toupper(c); });
        if (mountSource != source) continue;
        // The mount point with the table's octal escapes (\040 for a space) undone.
        const std::string& escaped = field[4];
        std::string point;
        for (std::size_t i = 0; i < escaped.size(); i++) {
            auto octal = [&](std::size_t at) { return at < escaped.size() && escaped[at] >= '0' && escaped[at] <= '7'; };
            if (escaped[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                point.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0')));
                i += 3;
            } else {
                point.push_back(escaped[i]);
            }
        }
        return point;
    }
    return std::nullopt;
}

std::string describeFingerprint(const std::string& hostKey) {
    auto fingerprint = TolvenmarkSFTP::HostKeyFingerprint::sha256(hostKey);
    std::string type = hostKey.substr(0, hostKey.find(' '));
    return fingerprint ? *fingerprint + " (" + type + ")" : "(unreadable key)";
}

std::string inQuotes(const std::string& name) { return "\"" + name + "\""; }

// ---- add ----

struct AddArguments {
    AccountCommands::Destination destination;
    std::optional<std::string> name;
    std::string root = "/";
    std::optional<std::string> keyFile;
};

AddArguments parseAdd(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) throw Usage{"add: give the kind of drive (sftp) and <user>@<host>[:<port>]"};
    if (arguments[1] != "sftp")
        throw Usage{"add: only SFTP drives are added this way (\"" + arguments[1] +
                    "\"); Google Drive and Dropbox are added with tolvenmarkfs signin"};
    AddArguments parsed;
    std::optional<std::string> destination;
    for (std::size_t i = 2; i < arguments.size(); i++) {
        const std::string& a = arguments[i];
        if (a == "--name" || a == "--root" || a == "--key") {
            if (i + 1 >= arguments.size()) throw Usage{"add: " + a + " needs a value"};
            const std::string& value = arguments[++i];
            if (a == "--name") parsed.name = value;
            else if (a == "--root") parsed.root = value;
            else parsed.keyFile = value;
        } else if (a.size() > 1 && a[0] == '-') {
            throw Usage{"add: unknown option \"" + a + "\""};
        } else if (destination) {
            throw Usage{"add: too many arguments"};
        } else {
            destination = a;
        }
    }
    if (!destination) throw Usage{"add: give <user>@<host>[:<port>]"};
    std::string problem;
    auto parsedDestination = AccountCommands::parseDestination(*destination, &problem);
    if (!parsedDestination) throw Refusal{problem};
    parsed.destination = *parsedDestination;
    if (parsed.root.empty() || parsed.root[0] != '/')
        throw Refusal{"give the folder on the server as an absolute path (--root /home/me), not \"" + parsed.root + "\""};
    if (parsed.root.find('\0') != std::string::npos) throw Refusal{"the folder on the server holds a NUL character"};
    if (parsed.keyFile && parsed.keyFile->empty()) throw Refusal{"--key needs the path of a private key file"};
    return parsed;
}

std::string readKeyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Refusal{"the key file " + path + " can't be read: " + std::strerror(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxKeyFileSize)) {
        ::close(fd);
        throw Refusal{path + " is not an OpenSSH private key file"};
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    if (!TolvenmarkSFTP::OpenSSHPrivateKey::detectType(text)) {
        CloudCore::wipe(text);
        throw Refusal{path + " is not an OpenSSH private key (a file that begins with \"-----BEGIN OPENSSH PRIVATE KEY-----\"; "
                             "ssh-keygen -p -f FILE rewrites an older key in that form)"};
    }
    return text;
}

void addDrive(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    const AddArguments parsed = parseAdd(arguments);
    const auto& destination = parsed.destination;
    AccountStore store(AccountStore::defaultDirectory());
    const auto accounts = store.accounts();

    std::string name;
    if (parsed.name) {
        if (auto problem = DriveName::problem(*parsed.name, std::nullopt, accounts)) throw Refusal{*problem};
        name = DriveName::clean(*parsed.name);
    } else {
        name = DriveName::suggestion(destination.user + "@" + destination.host, accounts);
        if (auto problem = DriveName::problem(name, std::nullopt, accounts))
            throw Refusal{*problem + " Give the drive a name with --name."};
        name = DriveName::clean(name);
    }

    SFTPAccount account(CloudCore::UUID::random(), name, destination.host, destination.port, destination.user,
                        parsed.keyFile ? SFTPAccount::AuthMethod::privateKey : SFTPAccount::AuthMethod::password,
                        parsed.root, std::nullopt, CloudCore::now(), false);
    account.kind = SFTPAccount::Kind::sftp;
    const std::string where = destination.user + "@" + destination.host;

    SFTPCredentials credentials;  // overwritten when it goes
    if (parsed.keyFile) {
        credentials.privateKey = readKeyFile(*parsed.keyFile);
        const auto type = TolvenmarkSFTP::OpenSSHPrivateKey::detectType(*credentials.privateKey);
        if (*type != "ssh-ed25519" && *type != "ssh-rsa")
            throw Refusal{TolvenmarkSFTP::SFTPProviderError::unsupportedKeyType(*type).description()};
        // A key that opens without a passphrase has none to ask for.
        if (!TolvenmarkSFTP::OpenSSHPrivateKey::parse(*credentials.privateKey, std::nullopt)) {
            auto passphrase = SecretPrompt::read("Passphrase for " + *parsed.keyFile + ": ");
            if (!passphrase) throw Refusal{"no passphrase was given"};
            credentials.passphrase = std::move(*passphrase);
        }
    } else {
        auto password = SecretPrompt::read("Password for " + where + ": ");
        if (!password || password->empty()) {
            if (password) CloudCore::wipe(*password);
            throw Refusal{"no password was given"};
        }
        credentials.password = std::move(*password);
    }

    // One connection with these credentials: it trusts the server's key on first use and shows
    // that the login and the folder work before anything is stored.
    std::optional<std::string> hostKey;
    {
        TolvenmarkSFTP::SSHClientSFTPTransport transport(account, credentials);
        transport.connect();
        const std::string root = account.normalizedRoot();
        try {
            auto attributes = transport.stat(root);
            if (!attributes.isDirectory) throw Refusal{root + " on the server is not a folder"};
        } catch (const TolvenmarkSFTP::SFTPRequestError& error) {
            throw Refusal{"the folder " + root + " can't be used on the server: " + error.description()};
        }
        hostKey = transport.capturedHostKey();
        transport.disconnect();
    }
    if (!hostKey) throw Refusal{"the server's host key could not be read"};
    account.hostKey = hostKey;

    // The secrets first: an account without its secrets could not mount.
    store.saveCredentials(credentials, account);
    try {
        store.upsert(account, false);
    } catch (...) {
        store.deleteCredentials(account.id);
        throw;
    }
    (void)err;
    std::fprintf(out,
                 "Server host key: %s, now pinned for this drive\n"
                 "Added drive %s (%s:%lld%s)\n"
                 "Account: %s\n"
                 "Mount it with: tolvenmarkfs mount %s <mountpoint>\n",
                 describeFingerprint(*hostKey).c_str(), inQuotes(account.displayName).c_str(), where.c_str(),
                 static_cast<long long>(account.port), account.normalizedRoot().c_str(), account.id.uuidString().c_str(),
                 account.id.uuidString().c_str());
}

// ---- list ----

std::string kindText(const SFTPAccount& account) { return std::string(SFTPAccount::text(account.provider())); }

std::string whereText(const SFTPAccount& account) {
    if (account.usesCloudSignIn()) {
        if (account.email && !account.email->empty()) return *account.email;
        return account.username.empty() ? "(signed in)" : account.username;
    }
    const bool ipv6 = account.host.find(':') != std::string::npos;
    return account.username + "@" + (ipv6 ? "[" + account.host + "]" : account.host) + ":" + std::to_string(account.port) +
           account.normalizedRoot();
}

std::string stateText(const SFTPAccount& account, const CloudCore::MountStatusStore& statuses) {
    const auto mountPoint = mountPointOf(account.id);
    // A record without a mount is one a crashed mount left behind.
    if (!mountPoint) return "not mounted";
    std::string state = "mounted";
    if (auto status = statuses.read(account.id)) {
        using State = CloudCore::MountStatus::State;
        switch (status->state) {
        case State::connected: state = "connected"; break;
        case State::offline: state = "offline"; break;
        case State::authenticationFailed: state = "authentication failed"; break;
        case State::hostKeyMismatch: state = "host key mismatch (see tolvenmarkfs trust)"; break;
        case State::error: state = "error"; break;
        }
        if (status->message && status->state != State::hostKeyMismatch) state += ": " + oneLine(*status->message);
    }
    return state + ", at " + *mountPoint;
}

void listDrives(const std::vector<std::string>& arguments, std::FILE* out) {
    if (arguments.size() > 1) throw Usage{"list: too many arguments"};
    AccountStore store(AccountStore::defaultDirectory());
    const auto accounts = store.accounts();
    CloudCore::DriveStorage storage(store.directory());
    CloudCore::MountStatusStore statuses(store.directory());
    if (accounts.empty()) {
        std::fprintf(out, "No drives yet: tolvenmarkfs add sftp <user>@<host> adds one.\n");
        return;
    }
    for (const auto& account : accounts) {
        std::string line = account.id.uuidString() + "  " + inQuotes(oneLine(account.displayName)) + "  " + kindText(account) +
                           "  " + oneLine(whereText(account));
        if (account.vaultFolderID) line += "  vault " + oneLine(*account.vaultFolderID);
        line += "  " + stateText(account, statuses);
        line += "  " + std::to_string(storage.pendingUploads(account.id).size()) + " waiting";
        if (auto problem = storage.uploadProblem(account.id))
            line += "  upload problem at " + CloudCore::dates::iso8601(problem->at) + ": " + oneLine(problem->message);
        line += "  cache " + std::to_string(storage.cacheBytes(account.id)) + " bytes";
        line += "  staging " + std::to_string(storage.stagingBytes(account.id)) + " bytes";
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// ---- rename, remove, retry, clear-cache ----

const std::string& onlyAccountArgument(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) throw Usage{arguments[0] + ": give the account"};
    if (arguments.size() > 2) throw Usage{arguments[0] + ": too many arguments"};
    return arguments[1];
}

void renameDrive(const std::vector<std::string>& arguments, std::FILE* out) {
    if (arguments.size() != 3) throw Usage{"rename: give the account and its new name"};
    AccountStore store(AccountStore::defaultDirectory());
    SFTPAccount account = AccountResolver::resolve(store, arguments[1]);
    if (auto problem = DriveName::problem(arguments[2], account.id, store.accounts())) throw Refusal{*problem};
    const std::string old = account.displayName;
    account.displayName = DriveName::clean(arguments[2]);
    store.upsert(account, false);
    std::fprintf(out, "Renamed %s to %s\n", inQuotes(old).c_str(), inQuotes(account.displayName).c_str());
}

void removeDrive(const std::vector<std::string>& arguments, std::FILE* out) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = AccountResolver::resolve(store, onlyAccountArgument(arguments));
    if (auto mountPoint = mountPointOf(account.id))
        throw Refusal{"drive " + inQuotes(account.displayName) + " is mounted at " + *mountPoint +
                      "; unmount it first (fusermount3 -u " + inQuotes(*mountPoint) + ")"};
    store.remove(account.id);
    std::fprintf(out, "Removed drive %s (%s) with its secrets and local files\n", inQuotes(account.displayName).c_str(),
                 account.id.uuidString().c_str());
}

void retryUploads(const std::vector<std::string>& arguments, std::FILE* out) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = AccountResolver::resolve(store, onlyAccountArgument(arguments));
    CloudCore::DriveStorage(store.directory()).requestRetry(account.id);
    std::fprintf(out, "Drive %s will retry its uploads %s\n", inQuotes(account.displayName).c_str(),
                 mountPointOf(account.id) ? "now" : "when it is next mounted");
}

void clearDriveCache(const std::vector<std::string>& arguments, std::FILE* out) {
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = AccountResolver::resolve(store, onlyAccountArgument(arguments));
    CloudCore::DriveStorage storage(store.directory());
    const auto before = storage.cacheBytes(account.id);
    storage.clearCache(account.id);
    std::fprintf(out, "Cleared the cache of drive %s (%lld bytes before, %lld now)\n", inQuotes(account.displayName).c_str(),
                 static_cast<long long>(before), static_cast<long long>(storage.cacheBytes(account.id)));
}

// ---- trust ----

// Ends the connection as soon as the server has shown its key.
struct KeyShown {};

// The key the server presents now. The connection ends right after the key exchange, before any
// authentication: no secret is sent.
std::string presentedHostKey(const SFTPAccount& account) {
    TolvenmarkSFTP::SSHConnection::Settings settings;
    settings.host = account.host;
    settings.port = account.port;
    TolvenmarkSFTP::SSHConnection::Login login;
    login.username = account.username;
    std::optional<std::string> presented;
    try {
        TolvenmarkSFTP::SSHConnection::open(settings, login, [&](const std::string& key) {
            presented = key;
            throw KeyShown{};
        });
    } catch (const KeyShown&) {
    }
    if (!presented) throw Refusal{"the server showed no host key"};
    return *presented;
}

bool confirmed(const std::string& question) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) return false;
    std::string answer(line);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    return answer == "y" || answer == "yes";
}

void trustServerKey(const std::vector<std::string>& arguments, std::FILE* out) {
    bool yes = false;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < arguments.size(); i++) {
        if (arguments[i] == "--yes" || arguments[i] == "-y") yes = true;
        else if (arguments[i].size() > 1 && arguments[i][0] == '-') throw Usage{"trust: unknown option \"" + arguments[i] + "\""};
        else positional.push_back(arguments[i]);
    }
    if (positional.size() != 1) throw Usage{positional.empty() ? "trust: give the account" : "trust: too many arguments"};
    AccountStore store(AccountStore::defaultDirectory());
    const SFTPAccount account = AccountResolver::resolve(store, positional[0]);
    if (account.provider() != SFTPAccount::Kind::sftp)
        throw Refusal{"drive " + inQuotes(account.displayName) + " is a " + kindText(account) + " drive; it has no host key"};

    const std::string presented = presentedHostKey(account);
    const auto pinned = account.pinnedHostKey();
    std::fprintf(out, "Pinned key: %s\nServer key: %s\n", pinned ? describeFingerprint(*pinned).c_str() : "none",
                 describeFingerprint(presented).c_str());
    if (pinned == presented) {
        std::fprintf(out, "The server shows the pinned key; nothing to change.\n");
        return;
    }
    if (!yes && !confirmed("Trust the server's key for drive " + inQuotes(account.displayName) +
                           "? Only if you know the server's key changed. [y/N] "))
        throw Refusal{"not confirmed; the pinned key stays (--yes confirms)"};
    store.setHostKey(presented, account.id);
    std::fprintf(out, "The server's key is pinned for drive %s.%s\n", inQuotes(account.displayName).c_str(),
                 mountPointOf(account.id) ? " Unmount the drive and mount it again to use it." : "");
}

}  // namespace

bool AccountCommands::handles(const std::string& subcommand) {
    for (const char* name : {"add", "list", "rename", "remove", "retry", "clear-cache", "trust"})
        if (subcommand == name) return true;
    return false;
}

std::optional<AccountCommands::Destination> AccountCommands::parseDestination(const std::string& text, std::string* problem) {
    auto fail = [&](const std::string& why) -> std::optional<Destination> {
        if (problem) *problem = "\"" + text + "\" is not <user>@<host>[:<port>]: " + why;
        return std::nullopt;
    };
    const auto at = text.rfind('@');
    if (at == std::string::npos) return fail("the user name and \"@\" are missing");
    Destination d;
    d.user = text.substr(0, at);
    std::string rest = text.substr(at + 1);
    if (d.user.empty()) return fail("the user name is missing");
    if (hasControlOrSpace(d.user) || d.user.find(':') != std::string::npos) return fail("the user name is not valid");
    std::string port;
    bool portGiven = false;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return fail("the \"]\" after the IPv6 address is missing");
        d.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("only \":<port>\" may follow the address");
            port = after.substr(1);
            portGiven = true;
        }
        if (d.host.find(':') == std::string::npos) return fail("brackets are for IPv6 addresses");
    } else {
        const auto colon = rest.find(':');
        d.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            portGiven = true;
            if (port.find(':') != std::string::npos) return fail("put an IPv6 address in brackets ([::1]:22)");
        }
    }
    if (d.host.empty()) return fail("the host is missing");
    if (hasControlOrSpace(d.host) || d.host.find_first_of("/@[]") != std::string::npos) return fail("the host is not valid");
    if (portGiven) {
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return fail("the port must be a number from 1 to 65535");
        const long value = std::stol(port);
        if (value < 1 || value > 65535) return fail("the port must be a number from 1 to 65535");
        d.port = value;
    }
    return d;
}

int AccountCommands::run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
    const std::string subcommand = arguments.empty() ? std::string() : arguments[0];
    for (std::size_t i = 1; i < arguments.size(); i++) {
        if (arguments[i] == "-h" || arguments[i] == "--help") {
            std::fputs(usage, out);
            return 0;
        }
    }
    std::string problem;
    try {
        if (subcommand == "add") addDrive(arguments, out, err);
        else if (subcommand == "list") listDrives(arguments, out);
        else if (subcommand == "rename") renameDrive(arguments, out);
        else if (subcommand == "remove") removeDrive(arguments, out);
        else if (subcommand == "retry") retryUploads(arguments, out);
        else if (subcommand == "clear-cache") clearDriveCache(arguments, out);
        else if (subcommand == "trust") trustServerKey(arguments, out);
        else throw Usage{"unknown command \"" + subcommand + "\""};
        return 0;
    } catch (const Usage& usageError) {
        std::fprintf(err, "tolvenmarkfs: %s\n%s", usageError.message.c_str(), usage);
        return 2;
    } catch (const Refusal& refusal) {
        problem = refusal.message;
    } catch (const CloudCore::Error& error) {
        problem = error.description();
    } catch (const std::exception& error) {
        problem = error.what();
    }
    std::fprintf(err, "tolvenmarkfs: %s: %s\n", subcommand.c_str(), problem.c_str());
    return 1;
}

}  // namespace TolvenmarkTools
