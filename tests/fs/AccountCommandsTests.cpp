// The drive subcommands end to end: the real command in a private data directory, its secrets in
// the Secret Service, a real OpenSSH server on loopback and real FUSE mounts by the mount command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DriveStorage.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "tests/fs/FUSEMount.h"
#include "tests/support/MountedDrive.h"
#include "tests/support/SSHDServer.h"

using namespace std::chrono_literals;
using CloudCore::UUID;
using TolvenmarkSFTP::AccountStore;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;
using TolvenmarkTest::MountedDrive;
using TolvenmarkTest::SSHDServer;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a shell command prints on standard output.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The fingerprint of a one-line public key as OpenSSH's own ssh-keygen prints it.
std::string opensshFingerprint(const std::string& folder, const std::string& publicKey) {
    const std::string path = folder + "/fingerprint.pub";
    std::ofstream(path) << publicKey << "\n";
    std::istringstream fields(commandOutput("ssh-keygen -l -E sha256 -f '" + path + "' 2>/dev/null"));
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    return fingerprint;
}

// Whether any item of the shared access group in the Secret Service holds this text. Other tests
// store items in the same keyring at the same time, so a check looks for its own secret text.
bool keyringHolds(const std::string& secret) {
    const std::string items = commandOutput("secret-tool search --all accessGroup '" +
                                            std::string(CloudCore::SharedContainer::keychainAccessGroup) + "' 2>&1");
    return items.find(secret) != std::string::npos;
}

// The line of `tolvenmarkfs list` that belongs to the account.
std::string lineOf(const std::string& listing, const UUID& id) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(id.uuidString(), 0) == 0) return line;
    return "<no line for " + id.uuidString() + ">";
}

std::string randomText() { return UUID::random().uuidString().substr(0, 13); }

#define skipWhereMountsAreRefused(drive)                                                        \
    do {                                                                                        \
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())                         \
            GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;                       \
        FAIL() << "the mount command did not mount: " << (drive).log();                         \
    } while (false)

class DriveCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no Secret Service session (run under tests/support/with-keyring.sh)";
        // A data directory, a mount point and the command, with no account yet.
        SFTPAccount placeholder(UUID::random(), "placeholder", "127.0.0.1", 1, "nobody", SFTPAccount::AuthMethod::password,
                                "/", std::nullopt, CloudCore::now(), true);
        drive_ = std::make_unique<MountedDrive>(placeholder, SFTPCredentials(), std::vector<std::string>{},
                                                MountedDrive::Deferred{});
        store().remove(placeholder.id);
    }

    AccountStore store() const { return AccountStore(drive_->container()); }
    std::string folder() const { return std::filesystem::path(drive_->container()).parent_path().string(); }

    struct Result {
        int status = -1;
        std::string out, err;
    };
    Result tool(const std::vector<std::string>& arguments, const std::string& input = "") const {
        Result r;
        r.status = drive_->runTool(arguments, input, &r.out, &r.err);
        return r;
    }

    // An account written straight into the accounts file, as the host application would have left it.
    SFTPAccount saveAccount(const std::string& name, int port, const std::string& root,
                            const SFTPCredentials& credentials, std::optional<std::string> hostKey = std::nullopt,
                            bool readOnly = false) const {
        SFTPAccount account(UUID::random(), name, "127.0.0.1", port, "root",
                            credentials.privateKey ? SFTPAccount::AuthMethod::privateKey : SFTPAccount::AuthMethod::password,
                            root, std::move(hostKey), CloudCore::now(), readOnly);
        store().upsert(account, false);
        store().saveCredentials(credentials, account);
        return account;
    }

    std::unique_ptr<SSHDServer> startServer() {
        std::string whyNot;
        auto server = SSHDServer::start(&whyNot);
        if (!server) whyNotServer_ = whyNot;
        else mkdir(server->dataDirectory().c_str(), 0755);
        return server;
    }

    std::optional<UUID> addedID(const std::string& output) const {
        const std::string label = "Account: ";
        auto at = output.find(label);
        if (at == std::string::npos) return std::nullopt;
        return UUID::parse(output.substr(at + label.size(), 36));
    }

    std::unique_ptr<MountedDrive> drive_;
    std::string whyNotServer_;
};

TEST_F(DriveCommands, HelpListsEverySubcommand) {
    auto help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* line : {"tolvenmarkfs mount <account>", "tolvenmarkfs add sftp", "tolvenmarkfs list", "tolvenmarkfs rename",
                             "tolvenmarkfs remove", "tolvenmarkfs retry", "tolvenmarkfs clear-cache", "tolvenmarkfs trust",
                             "tolvenmarkfs vault create", "tolvenmarkfs signin google", "tolvenmarkfs signin dropbox"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << " is missing from:\n" << help.out;
}

TEST_F(DriveCommands, AddsADriveWithAPasswordFromStandardInput) {
    auto server = startServer();
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNotServer_;
    if (!server->passwordLoginAvailable()) GTEST_SKIP() << "password logins need a private mount namespace here";
    std::ofstream(server->dataDirectory() + "/hello.txt") << "hello\n";

    auto added = tool({"add", "sftp", "root@127.0.0.1:" + std::to_string(server->port()), "--root", server->dataDirectory()},
                      server->password() + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
    auto accounts = store().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    const SFTPAccount& account = accounts[0];
    EXPECT_EQ(addedID(added.out), account.id) << added.out;
    EXPECT_NE(added.out.find("tolvenmarkfs mount " + account.id.uuidString()), std::string::npos) << added.out;
    EXPECT_EQ(account.displayName, "root@127.0.0.1");
    EXPECT_EQ(account.provider(), SFTPAccount::Kind::sftp);
    EXPECT_EQ(account.username, "root");
    EXPECT_EQ(account.host, "127.0.0.1");
    EXPECT_EQ(account.port, server->port());
    EXPECT_EQ(account.remoteRoot, server->dataDirectory());
    EXPECT_EQ(account.authMethod, SFTPAccount::AuthMethod::password);
    // The pinned key is the server's, and its fingerprint is shown as OpenSSH shows it.
    EXPECT_EQ(account.hostKey, server->hostKeyText());
    const std::string fingerprint = opensshFingerprint(folder(), server->hostKeyText());
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
    EXPECT_NE(added.out.find(fingerprint), std::string::npos) << added.out;
    auto credentials = store().credentials(account);
    EXPECT_EQ(credentials.password, server->password());
    EXPECT_FALSE(credentials.privateKey);
    EXPECT_EQ(added.out.find(server->password()), std::string::npos);
    EXPECT_EQ(added.err.find(server->password()), std::string::npos);

    // The drive mounts by its name.
    TolvenmarkTest::ToolFiles files;
    files.errors = folder() + "/mount-by-name.log";
    const pid_t mount = TolvenmarkTest::startTool({"mount", "root@127.0.0.1", drive_->mountpoint(), "-f"}, folder(), {}, files);
    ASSERT_GT(mount, 0);
    const bool mounted = TolvenmarkTest::eventually([&] { return TolvenmarkFSTests::mountInfo(drive_->mountpoint()).has_value(); });
    if (mounted) {
        EXPECT_EQ(readFile(drive_->path("hello.txt")), "hello\n") << readFile(files.errors);
    }
    ::kill(mount, SIGTERM);
    int status = -1;
    ::waitpid(mount, &status, 0);
    if (!mounted) {
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason()) GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
        FAIL() << readFile(files.errors);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(files.errors);
}

TEST_F(DriveCommands, AddsADriveWithAProtectedKeyFile) {
    auto server = startServer();
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNotServer_;
    auto key = SSHDServer::generateKey(folder(), "ed25519", 0, "open sesame");
    ASSERT_TRUE(key);
    server->authorize(key->publicKey);
    const std::string keyFile = folder() + "/id_test";
    std::ofstream(keyFile) << key->privateKey;
    std::ofstream(server->dataDirectory() + "/hello.txt") << "hello\n";
    const std::vector<std::string> add = {"add", "sftp", "root@127.0.0.1:" + std::to_string(server->port()), "--key", keyFile,
                                          "--root", server->dataDirectory(), "--name", "  Key   Drive "};

    auto wrong = tool(add, "not the passphrase\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("wrong passphrase"), std::string::npos) << wrong.err;
    EXPECT_TRUE(store().accounts().empty());

    auto elsewhere = add;
    elsewhere[elsewhere.size() - 3] = server->dataDirectory() + "/missing";
    auto missing = tool(elsewhere, "open sesame\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("the folder " + server->dataDirectory() + "/missing can't be used on the server"),
              std::string::npos) << missing.err;
    EXPECT_TRUE(store().accounts().empty());

    auto added = tool(add, "open sesame\n");
    ASSERT_EQ(added.status, 0) << added.err;
    auto accounts = store().accounts();
    ASSERT_EQ(accounts.size(), 1u);
    const SFTPAccount& account = accounts[0];
    EXPECT_EQ(account.displayName, "Key Drive");
    EXPECT_EQ(account.authMethod, SFTPAccount::AuthMethod::privateKey);
    EXPECT_EQ(account.hostKey, server->hostKeyText());
    auto credentials = store().credentials(account);
    EXPECT_EQ(credentials.privateKey, key->privateKey);
    EXPECT_EQ(credentials.passphrase, "open sesame");
    EXPECT_FALSE(credentials.password);

    if (!drive_->mount(account.id)) skipWhereMountsAreRefused(*drive_);
    EXPECT_EQ(readFile(drive_->path("hello.txt")), "hello\n");
}

TEST_F(DriveCommands, AWrongPasswordAddsNothingAndStoresNoSecret) {
    auto server = startServer();
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNotServer_;
    if (!server->passwordLoginAvailable()) GTEST_SKIP() << "password logins need a private mount namespace here";
    const std::string wrong = "wrong-" + randomText();
    auto added = tool({"add", "sftp", "root@127.0.0.1:" + std::to_string(server->port())}, wrong + "\n");
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find("The SFTP server rejected the username, password, or key."), std::string::npos) << added.err;
    EXPECT_TRUE(store().accounts().empty());
    EXPECT_FALSE(keyringHolds(wrong));
    // The same check sees a secret that is stored.
    saveAccount("Probe", 1, "/", SFTPCredentials(wrong));
    EXPECT_TRUE(keyringHolds(wrong));
}

TEST_F(DriveCommands, AnUnreachableServerAddsNothing) {
    const std::string password = "unreachable-" + randomText();
    // Nothing listens on port 1 of the loopback address.
    auto added = tool({"add", "sftp", "root@127.0.0.1:1"}, password + "\n");
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find("Could not connect to the SFTP server"), std::string::npos) << added.err;
    EXPECT_TRUE(store().accounts().empty());
    EXPECT_FALSE(keyringHolds(password));
}

TEST_F(DriveCommands, ListShowsStateWaitingUploadsAndProblems) {
    auto server = startServer();
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNotServer_;
    auto key = SSHDServer::generateKey(folder(), "ed25519", 0, "");
    ASSERT_TRUE(key);
    server->authorize(key->publicKey);
    auto mounted = saveAccount("Mounted", server->port(), server->dataDirectory(), SFTPCredentials(std::nullopt, key->privateKey));
    auto resting = saveAccount("Resting", server->port(), "/srv/data", SFTPCredentials("pw"));

    CloudCore::DriveStorage storage(drive_->container());
    const auto staging = storage.stagingDirectory(resting.id);
    std::filesystem::create_directories(staging);
    std::ofstream(staging / "copy-1") << "12345";
    ASSERT_TRUE(CloudCore::DriveStorage::writeManifest(staging, {{"/notes.txt", "copy-1", std::nullopt}}));
    storage.setUploadProblem(CloudCore::UploadProblem{"The server refused the upload.", CloudCore::now()}, resting.id);

    if (!drive_->mount(mounted.id)) skipWhereMountsAreRefused(*drive_);
    std::filesystem::directory_iterator(drive_->mountpoint());  // a listing connects the drive
    ASSERT_TRUE(drive_->waitForStatus(CloudCore::MountStatus::State::connected)) << drive_->log();

    auto list = tool({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string first = lineOf(list.out, mounted.id), second = lineOf(list.out, resting.id);
    EXPECT_NE(first.find("\"Mounted\"  sftp  root@127.0.0.1:" + std::to_string(server->port()) + server->dataDirectory()),
              std::string::npos) << first;
    EXPECT_NE(first.find("connected, at " + drive_->mountpoint()), std::string::npos) << first;
    EXPECT_NE(first.find("  0 waiting"), std::string::npos) << first;
    EXPECT_EQ(first.find("upload problem"), std::string::npos) << first;
    EXPECT_NE(second.find("\"Resting\"  sftp  root@127.0.0.1:" + std::to_string(server->port()) + "/srv/data"),
              std::string::npos) << second;
    EXPECT_NE(second.find("not mounted"), std::string::npos) << second;
    EXPECT_NE(second.find("  1 waiting"), std::string::npos) << second;
    EXPECT_NE(second.find("upload problem at 20"), std::string::npos) << second;
    EXPECT_NE(second.find(": The server refused the upload."), std::string::npos) << second;
}

TEST_F(DriveCommands, RenameFollowsTheDriveNameRules) {
    auto work = saveAccount("Work", 1, "/", SFTPCredentials("pw"));
    auto home = saveAccount("Home", 1, "/", SFTPCredentials("pw"));

    auto clash = tool({"rename", "Home", "work"});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("\u201cWork\u201d is already a drive. Pick a different name."), std::string::npos) << clash.err;
    EXPECT_EQ(store().account(home.id)->displayName, "Home");

    EXPECT_EQ(tool({"rename", "Home", "  Garden \t Shed "}).status, 0);
    EXPECT_EQ(store().account(home.id)->displayName, "Garden Shed");
    // A drive may change the case of its own name.
    EXPECT_EQ(tool({"rename", work.id.uuidString(), "WORK"}).status, 0);
    EXPECT_EQ(store().account(work.id)->displayName, "WORK");
    auto slash = tool({"rename", "Garden Shed", "a/b"});
    EXPECT_EQ(slash.status, 1);
    EXPECT_NE(slash.err.find("can't contain"), std::string::npos) << slash.err;
    EXPECT_EQ(store().account(home.id)->displayName, "Garden Shed");
}

TEST_F(DriveCommands, RemoveRefusesWhileMountedThenLeavesNothingBehind) {
    // A read-only drive mounts without reaching its server.
    auto account = saveAccount("Leaving", 1, "/", SFTPCredentials("secret-" + randomText()), std::nullopt, true);
    if (!drive_->mount(account.id)) skipWhereMountsAreRefused(*drive_);
    auto refused = tool({"remove", "Leaving"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is mounted at " + drive_->mountpoint()), std::string::npos) << refused.err;
    EXPECT_TRUE(store().account(account.id));
    EXPECT_TRUE(store().credentials(account).password);
    ASSERT_EQ(drive_->stop(), 0) << drive_->log();
    // The drive's other files (a mount takes the retry marker and may clear the problem itself).
    CloudCore::DriveStorage storage(drive_->container());
    storage.requestRetry(account.id);
    storage.setUploadProblem(CloudCore::UploadProblem{"failed", CloudCore::now()}, account.id);
    std::filesystem::create_directories(storage.stagingDirectory(account.id));
    std::ofstream(storage.stagingDirectory(account.id) / "copy") << "staged";

    auto cleared = tool({"clear-cache", "Leaving"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    auto entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(drive_->container()))
            if (AccountStore::accountOfEntry(entry.path().filename().string()) == account.id)
                names.insert(entry.path().filename().string());
        return names;
    };
    EXPECT_TRUE(entries().count("metadata-" + account.id.uuidString() + ".sqlite")) << "the mount made its database";
    EXPECT_GE(entries().size(), 4u);

    auto removed = tool({"remove", "tolvenmark://" + account.id.uuidString()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(store().account(account.id));
    auto credentials = store().credentials(account);
    EXPECT_FALSE(credentials.password || credentials.privateKey || credentials.passphrase);
    EXPECT_TRUE(entries().empty()) << *entries().begin();
}

TEST_F(DriveCommands, TrustPinsTheServersNewKeyAfterAMismatch) {
    auto server = startServer();
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNotServer_;
    auto key = SSHDServer::generateKey(folder(), "ed25519", 0, "");
    ASSERT_TRUE(key);
    server->authorize(key->publicKey);
    std::ofstream(server->dataDirectory() + "/hello.txt") << "hello\n";
    const std::string oldKey = server->hostKeyText();
    auto account = saveAccount("Moved", server->port(), server->dataDirectory(), SFTPCredentials(std::nullopt, key->privateKey), oldKey);

    server->replaceHostKey();
    std::string whyNot;
    ASSERT_TRUE(server->restart(&whyNot)) << whyNot;
    const std::string newKey = server->hostKeyText();
    ASSERT_NE(newKey, oldKey);

    // The mount refuses the server and reports the mismatch with the key it was shown.
    if (!drive_->mount(account.id)) skipWhereMountsAreRefused(*drive_);
    std::error_code error;
    std::filesystem::directory_iterator(drive_->mountpoint(), error);
    auto status = drive_->waitForStatus(CloudCore::MountStatus::State::hostKeyMismatch);
    ASSERT_TRUE(status && status->state == CloudCore::MountStatus::State::hostKeyMismatch) << drive_->log();
    EXPECT_EQ(status->serverHostKey, newKey);
    EXPECT_NE(lineOf(tool({"list"}).out, account.id).find("host key mismatch"), std::string::npos);
    EXPECT_EQ(readFile(drive_->path("hello.txt")), "<missing>");

    // Not confirmed: nothing changes.
    auto declined = tool({"trust", "Moved"}, "no\n");
    EXPECT_EQ(declined.status, 1);
    EXPECT_EQ(store().account(account.id)->hostKey, oldKey);

    auto trusted = tool({"trust", "Moved", "--yes"});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_NE(trusted.out.find("Pinned key: " + opensshFingerprint(folder(), oldKey)), std::string::npos) << trusted.out;
    EXPECT_NE(trusted.out.find("Server key: " + opensshFingerprint(folder(), newKey)), std::string::npos) << trusted.out;
    EXPECT_EQ(store().account(account.id)->hostKey, newKey);
    // Nothing logged in with the changed key before it was accepted: no request to authenticate
    // (which the server logs before it answers) reached the server, from the mount or from trust.
    const std::string log = readFile(server->directory() + "/sshd.log");
    EXPECT_NE(log.find("Server listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;

    ASSERT_TRUE(drive_->remount()) << drive_->log();
    EXPECT_EQ(readFile(drive_->path("hello.txt")), "hello\n");
    EXPECT_NE(readFile(server->directory() + "/sshd.log").find("userauth-request"), std::string::npos);
    auto again = tool({"trust", account.id.uuidString()});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("nothing to change"), std::string::npos) << again.out;
}

TEST_F(DriveCommands, AnAmbiguousNameIsRefusedWithTheIds) {
    auto first = saveAccount("Twin", 1, "/", SFTPCredentials("pw"));
    auto second = saveAccount("Twin", 2, "/", SFTPCredentials("pw"));
    auto solo = saveAccount("Solo", 3, "/", SFTPCredentials("pw"));
    CloudCore::DriveStorage storage(drive_->container());

    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"retry", "Twin"}, {"mount", "Twin", drive_->mountpoint(), "-f"}, {"vault", "unlock", "Twin"}}) {
        auto refused = tool(arguments);
        EXPECT_NE(refused.status, 0) << arguments[0];
        EXPECT_NE(refused.err.find(first.id.uuidString()), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(second.id.uuidString()), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(storage.takeRetryRequest(first.id));
    EXPECT_FALSE(storage.takeRetryRequest(second.id));
    EXPECT_FALSE(TolvenmarkFSTests::mountInfo(drive_->mountpoint()));

    EXPECT_EQ(tool({"retry", "Solo"}).status, 0);
    EXPECT_TRUE(storage.takeRetryRequest(solo.id));
    std::string lowerCase = "tolvenmark://" + first.id.uuidString();
    for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(tool({"retry", lowerCase}).status, 0);
    EXPECT_TRUE(storage.takeRetryRequest(first.id));
}

TEST_F(DriveCommands, BadInputGetsAClearMessageAndChangesNothing) {
    saveAccount("Existing", 1, "/", SFTPCredentials("pw"));
    const std::string publicKeyFile = folder() + "/id.pub", pemFile = folder() + "/id_pem";
    std::ofstream(publicKeyFile) << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHcxOuAeYnIpQ9P7b+2l8Gd3Zs7tdQ8Ta2M8J9fTY0yU test\n";
    std::ofstream(pemFile) << "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAvX\n-----END RSA PRIVATE KEY-----\n";
    const std::string unknownID = UUID::random().uuidString();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"add", "sftp", "root127.0.0.1"}, "is not <user>@<host>[:<port>]: the user name and \"@\" are missing"},
        {{"add", "sftp", "@127.0.0.1"}, "the user name is missing"},
        {{"add", "sftp", "root@"}, "the host is missing"},
        {{"add", "sftp", "root@:22"}, "the host is missing"},
        {{"add", "sftp", "root@127.0.0.1:"}, "the port must be a number from 1 to 65535"},
        {{"add", "sftp", "root@127.0.0.1:0"}, "the port must be a number from 1 to 65535"},
        {{"add", "sftp", "root@127.0.0.1:65536"}, "the port must be a number from 1 to 65535"},
        {{"add", "sftp", "root@127.0.0.1:22x"}, "the port must be a number from 1 to 65535"},
        {{"add", "sftp", "root@::1"}, "put an IPv6 address in brackets"},
        {{"add", "sftp", "root@127.0.0.1", "--key", folder() + "/missing"}, "can't be read: No such file or directory"},
        {{"add", "sftp", "root@127.0.0.1", "--key", publicKeyFile}, "is not an OpenSSH private key"},
        {{"add", "sftp", "root@127.0.0.1", "--key", pemFile}, "is not an OpenSSH private key"},
        {{"add", "sftp", "root@127.0.0.1", "--root", "relative/path"}, "absolute path"},
        {{"add", "sftp", "root@127.0.0.1", "--name", " existing"}, "\u201cExisting\u201d is already a drive"},
        {{"add", "sftp", "root@127.0.0.1", "--name", ".hidden"}, "A name can't start with \u201c.\u201d."},
        {{"add", "webdav", "root@127.0.0.1"}, "tolvenmarkfs signin"},
        {{"rename", unknownID, "New"}, "there is no account " + unknownID},
        {{"remove", "Nobody"}, "there is no drive named \"Nobody\""},
        {{"retry", "Nobody"}, "there is no drive named \"Nobody\""},
        {{"clear-cache", "Nobody"}, "there is no drive named \"Nobody\""},
        {{"trust", "Nobody", "--yes"}, "there is no drive named \"Nobody\""},
        {{"mount", "Nobody", drive_->mountpoint(), "-f"}, "there is no drive named \"Nobody\""},
        {{"vault", "unlock", "Nobody"}, "there is no drive named \"Nobody\""},
    };
    auto snapshot = [&] {
        std::string state = readFile(store().fileURL());
        for (const auto& entry : std::filesystem::directory_iterator(drive_->container()))
            state += "\n" + entry.path().filename().string();
        return state;
    };
    const std::string before = snapshot();
    for (const auto& c : cases) {
        const std::string secret = "typed-" + randomText();
        auto result = tool(c.arguments, secret + "\n");
        std::string command;
        for (const auto& a : c.arguments) command += a + " ";
        EXPECT_NE(result.status, 0) << command;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << command << "\n" << result.err;
        EXPECT_EQ(snapshot(), before) << command;
        EXPECT_FALSE(keyringHolds(secret)) << command;
    }
    EXPECT_FALSE(TolvenmarkFSTests::mountInfo(drive_->mountpoint()));
}

}  // namespace
