#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/accounts/SFTPProviderError.h"
#include "sftp/SFTPRequestError.h"
#include "tests/sftp/SFTPTestSupport.h"

using namespace TolvenmarkSFTP;
using namespace SFTPTest;
using CloudCore::Bytes;
namespace fs = std::filesystem;

namespace {

std::string testFolder(TolvenmarkTest::SSHDServer& s) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder = s.dataDirectory() + "/" + info->test_suite_name() + "." + info->name();
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class F>
SFTPProviderError providerError(F&& f) {
    try {
        f();
    } catch (const SFTPProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no SFTPProviderError";
    return SFTPProviderError::unsupportedOperation();
}

std::optional<std::uint32_t> sftpStatus(const std::function<void()>& f) {
    try {
        f();
    } catch (const SFTPRequestError& e) {
        return e.sftpStatus();
    }
    return std::nullopt;
}

}  // namespace

TEST(SSHClientSFTPTransport, PasswordLoginAndFileOperations) {
    REQUIRE_SSHD(s);
    REQUIRE_PASSWORD_LOGIN(s);
    std::string dir = testFolder(*s);
    SSHClientSFTPTransport t(passwordConfiguration(*s), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.capturedHostKey(), s->hostKeyText());
    EXPECT_EQ(t.cipher(), "aes256-gcm@openssh.com");

    t.mkdir(dir + "/sub", 0700);
    EXPECT_EQ(fs::status(dir + "/sub").permissions() & fs::perms::all, fs::perms::owner_all);
    t.createFile(dir + "/sub/f.txt", 0100640);  // the file-type bits are not sent
    EXPECT_EQ(fs::status(dir + "/sub/f.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    t.write(dir + "/sub/f.txt", 0, bytesOf("hello world"));
    t.write(dir + "/sub/f.txt", -5, bytesOf("J"));  // a negative offset writes at 0
    EXPECT_EQ(readText(dir + "/sub/f.txt"), "Jello world");
    // createFile on an existing file keeps its contents.
    t.createFile(dir + "/sub/f.txt", std::nullopt);
    EXPECT_EQ(readText(dir + "/sub/f.txt"), "Jello world");

    EXPECT_EQ(t.read(dir + "/sub/f.txt", 6, 100), bytesOf("world"));
    EXPECT_EQ(t.read(dir + "/sub/f.txt", -3, 5), bytesOf("Jello"));
    EXPECT_TRUE(t.read(dir + "/sub/f.txt", 11, 10).empty());
    EXPECT_TRUE(t.read(dir + "/sub/f.txt", 500, 10).empty());

    auto a = t.stat(dir + "/sub/f.txt");
    EXPECT_FALSE(a.isDirectory);
    EXPECT_EQ(a.size, 11);
    EXPECT_EQ(a.permissions.value_or(0) & 07777, 0640u);
    EXPECT_TRUE(a.uid.has_value());

    auto modified = CloudCore::Date(std::chrono::seconds(1600000000));
    t.setAttributes(dir + "/sub/f.txt", 4, 0600, modified);
    a = t.stat(dir + "/sub/f.txt");
    EXPECT_EQ(a.size, 4);
    EXPECT_EQ(a.permissions.value_or(0) & 07777, 0600u);
    EXPECT_EQ(a.modified, modified);
    t.setAttributes(dir + "/sub/f.txt", std::nullopt, std::nullopt, std::nullopt);

    t.rename(dir + "/sub/f.txt", dir + "/sub/g.txt");
    EXPECT_TRUE(fs::exists(dir + "/sub/g.txt"));
    EXPECT_EQ(sftpStatus([&] { t.stat(dir + "/sub/f.txt"); }), 2u);  // SSH_FX_NO_SUCH_FILE
    // A directory that is not empty cannot be removed.
    EXPECT_TRUE(sftpStatus([&] { t.rmdir(dir + "/sub"); }).has_value());
    t.remove(dir + "/sub/g.txt");
    t.rmdir(dir + "/sub");
    EXPECT_FALSE(fs::exists(dir + "/sub"));
    // Writing a file that does not exist fails with the server's status; no file appears.
    EXPECT_TRUE(sftpStatus([&] { t.write(dir + "/missing", 0, bytesOf("x")); }).has_value());
    EXPECT_FALSE(fs::exists(dir + "/missing"));

    auto space = t.statvfs(dir);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_LE(space->availableBytes, space->totalBytes);

    t.disconnect();
    EXPECT_FALSE(t.capturedHostKey());
    t.disconnect();  // twice is fine
    EXPECT_EQ(providerError([&] { t.stat(dir); }), SFTPProviderError::notConnected());
    EXPECT_TRUE(t.read(dir + "/x", 0, 0).empty());
    EXPECT_TRUE(t.read(dir + "/x", 0, -1).empty());
    t.write(dir + "/x", 0, {});
    EXPECT_EQ(providerError([&] { t.statvfs("/"); }), SFTPProviderError::notConnected());
}

TEST(SSHClientSFTPTransport, WrongPasswordIsRefused) {
    REQUIRE_SSHD(s);
    REQUIRE_PASSWORD_LOGIN(s);
    auto c = passwordConfiguration(*s);
    c.password = "not the password";
    SSHClientSFTPTransport t(c, shortTimeouts());
    EXPECT_EQ(providerError([&] { t.connect(); }), SFTPProviderError::authenticationFailed());
    EXPECT_FALSE(t.capturedHostKey());
}

TEST(SSHClientSFTPTransport, KeyLogins) {
    REQUIRE_SSHD(s);
    struct Row {
        std::string type;
        std::string passphrase;
    };
    for (const auto& row : {Row{"ed25519", ""}, Row{"ed25519", "open sesame"}, Row{"rsa", ""}, Row{"rsa", "more words"}}) {
        SSHClientSFTPTransport t(keyConfiguration(*s, row.type, row.passphrase), shortTimeouts());
        ASSERT_NO_THROW(t.connect()) << row.type << " " << row.passphrase;
        EXPECT_NO_THROW(t.stat("/"));
    }
    // OpenSSH 9.2 no longer accepts SHA-1 RSA signatures, so the RSA login above used "rsa-sha2-512".
    EXPECT_NE(readText(s->directory() + "/sshd.log").find("Accepted publickey for root"), std::string::npos);
}

TEST(SSHClientSFTPTransport, RefusedKeyAndWrongPassphrase) {
    REQUIRE_SSHD(s);
    auto stranger = TolvenmarkTest::SSHDServer::generateKey(s->directory(), "rsa", 2048, "");
    ASSERT_TRUE(stranger);
    auto c = keyConfiguration(*s, "ed25519");
    c.privateKey = stranger->privateKey;
    SSHClientSFTPTransport refused(c, shortTimeouts());
    EXPECT_EQ(providerError([&] { refused.connect(); }), SFTPProviderError::authenticationFailed());
    // The RSA key was offered as "rsa-sha2-512" first, then as "ssh-rsa".
    std::string log = readText(s->directory() + "/sshd.log");
    auto sha2 = log.find("pkalg rsa-sha2-512");
    auto sha1 = log.find("ssh-rsa", sha2 == std::string::npos ? 0 : sha2);
    EXPECT_NE(sha2, std::string::npos);
    EXPECT_NE(sha1, std::string::npos);

    auto protectedKey = keyConfiguration(*s, "ed25519", "right");
    protectedKey.passphrase = "wrong";
    SSHClientSFTPTransport wrong(protectedKey, shortTimeouts());
    EXPECT_EQ(providerError([&] { wrong.connect(); }),
              SFTPProviderError::invalidConfiguration("Unable to load private key (wrong passphrase?)"));
    protectedKey.passphrase.reset();
    SSHClientSFTPTransport missing(protectedKey, shortTimeouts());
    EXPECT_EQ(providerError([&] { missing.connect(); }),
              SFTPProviderError::invalidConfiguration("Unable to load private key (wrong passphrase?)"));
}

TEST(SSHClientSFTPTransport, ConfigurationErrorsComeBeforeAnyTraffic) {
    // A server that never answers: any network attempt would end in a time-out instead.
    TolvenmarkTest::SilentServer silent;
    ASSERT_TRUE(silent.ok());
    std::string folder = fs::temp_directory_path().string();
    auto ecdsa = TolvenmarkTest::SSHDServer::generateKey(folder, "ecdsa", 256, "");
    if (!ecdsa) GTEST_SKIP() << "ssh-keygen is not available";
    SSHClientSFTPTransport::Configuration base;
    base.host = "127.0.0.1";
    base.port = silent.port();
    base.username = "root";
    struct Row {
        SSHClientSFTPTransport::AuthMethod method;
        std::optional<std::string> password;
        std::optional<std::string> key;
        SFTPProviderError expected;
    };
    using M = SSHClientSFTPTransport::AuthMethod;
    const Row rows[] = {
        {M::password, std::nullopt, std::nullopt, SFTPProviderError::invalidConfiguration("Missing SFTP password")},
        {M::password, "", std::nullopt, SFTPProviderError::invalidConfiguration("Missing SFTP password")},
        {M::privateKey, std::nullopt, std::nullopt, SFTPProviderError::invalidConfiguration("Missing SFTP private key")},
        {M::privateKey, std::nullopt, "", SFTPProviderError::invalidConfiguration("Missing SFTP private key")},
        {M::privateKey, std::nullopt, "-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n",
         SFTPProviderError::invalidConfiguration("Unrecognized private key format")},
        {M::privateKey, std::nullopt, ecdsa->privateKey, SFTPProviderError::unsupportedKeyType("ecdsa-sha2-nistp256")},
    };
    for (const auto& row : rows) {
        auto c = base;
        c.authMethod = row.method;
        c.password = row.password;
        c.privateKey = row.key;
        SSHClientSFTPTransport t(c, shortTimeouts());
        EXPECT_EQ(providerError([&] { t.connect(); }), row.expected) << row.expected.description();
    }
}

TEST(SSHClientSFTPTransport, ConnectTimesOutAgainstSilentServer) {
    TolvenmarkTest::SilentServer silent;
    ASSERT_TRUE(silent.ok());
    SSHClientSFTPTransport::Configuration c;
    c.host = "127.0.0.1";
    c.port = silent.port();
    c.username = "root";
    c.password = "x";
    auto timeouts = shortTimeouts();
    timeouts.connect = std::chrono::milliseconds(1000);
    SSHClientSFTPTransport t(c, timeouts);
    EXPECT_EQ(providerError([&] { t.connect(); }), SFTPProviderError::timedOut());
    // Nothing listens: the connection is refused.
    int port = silent.port();
    { TolvenmarkTest::SilentServer other; }
    c.port = 1;  // a privileged port nobody serves here
    SSHClientSFTPTransport refused(c, timeouts);
    auto e = providerError([&] { refused.connect(); });
    EXPECT_EQ(e.kind(), SFTPProviderError::Kind::connectionFailed) << e.description() << port;
}

TEST(SSHClientSFTPTransport, HostKeyTrustOnFirstUse) {
    REQUIRE_SSHD(s);
    const std::string firstKey = s->hostKeyText();
    // A pinned key that differs only in its Base64 part is refused with both keys.
    auto pinned = keyConfiguration(*s, "ed25519");
    std::string wrongKey = firstKey;
    wrongKey.back() = wrongKey.back() == 'A' ? 'B' : 'A';
    pinned.hostKey = wrongKey;
    SSHClientSFTPTransport refused(pinned, shortTimeouts());
    EXPECT_EQ(providerError([&] { refused.connect(); }), SFTPProviderError::hostKeyMismatch(wrongKey, firstKey));
    EXPECT_EQ(providerError([&] { refused.stat("/"); }), SFTPProviderError::notConnected());
    // The right pinned key: accepted, nothing captured.
    pinned.hostKey = firstKey;
    SSHClientSFTPTransport accepted(pinned, shortTimeouts());
    accepted.connect();
    EXPECT_FALSE(accepted.capturedHostKey());

    // No pinned key: the first connect captures; a later connect must present the same key.
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.capturedHostKey(), firstKey);
    t.disconnect();
    t.connect();
    EXPECT_EQ(t.capturedHostKey(), firstKey);
    t.disconnect();

    s->stop();
    s->replaceHostKey();
    ASSERT_TRUE(s->restart());
    const std::string secondKey = s->hostKeyText();
    ASSERT_NE(firstKey, secondKey);
    EXPECT_EQ(providerError([&] { t.connect(); }), SFTPProviderError::hostKeyMismatch(firstKey, secondKey));
    EXPECT_FALSE(t.capturedHostKey());
    EXPECT_EQ(providerError([&] { t.list("/"); }), SFTPProviderError::notConnected());
}

TEST(SSHClientSFTPTransport, AFirstUseKeyIsTrustedAsSoonAsTheLoginIsAccepted) {
    REQUIRE_SSHD(s);
    const std::string firstKey = s->hostKeyText();
    std::vector<std::string> trusted;
    auto record = [&](const std::string& key) { trusted.push_back(key); };

    // A refused login trusts nothing.
    auto stranger = TolvenmarkTest::SSHDServer::generateKey(s->directory(), "ed25519", 0, "");
    ASSERT_TRUE(stranger);
    auto strangerLogin = keyConfiguration(*s, "ed25519");
    strangerLogin.privateKey = stranger->privateKey;
    SSHClientSFTPTransport refused(strangerLogin, shortTimeouts());
    refused.setHostKeyTrusted(record);
    EXPECT_EQ(providerError([&] { refused.connect(); }), SFTPProviderError::authenticationFailed());
    EXPECT_TRUE(trusted.empty());

    // A pinned key is not trusted anew.
    auto pinned = keyConfiguration(*s, "ed25519");
    pinned.hostKey = firstKey;
    SSHClientSFTPTransport checked(pinned, shortTimeouts());
    checked.setHostKeyTrusted(record);
    checked.connect();
    EXPECT_TRUE(trusted.empty());

    // Accepted login, then SFTP never starts: the key is trusted all the same, once.
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.setHostKeyTrusted(record);
    s->setSubsystemHangs(true);
    EXPECT_ANY_THROW(t.connect());
    s->setSubsystemHangs(false);
    EXPECT_EQ(trusted, std::vector<std::string>{firstKey});
    t.connect();
    t.stat("/");
    t.disconnect();
    EXPECT_EQ(trusted, std::vector<std::string>{firstKey});

    // And a server with another key is refused from then on.
    s->stop();
    s->replaceHostKey();
    ASSERT_TRUE(s->restart());
    EXPECT_EQ(providerError([&] { t.connect(); }), SFTPProviderError::hostKeyMismatch(firstKey, s->hostKeyText()));
    EXPECT_EQ(trusted, std::vector<std::string>{firstKey});
}

TEST(SSHClientSFTPTransport, AServerWithOnlyAnRSAHostKeyIsReached) {
    REQUIRE_SSHD(s);
    s->stop();
    s->replaceHostKey("rsa");
    ASSERT_TRUE(s->restart());
    const std::string rsaKey = s->hostKeyText();
    ASSERT_EQ(rsaKey.rfind("ssh-rsa ", 0), 0u) << rsaKey;
    // Trusted on first use, then checked (the server signs with rsa-sha2-512 or -256: OpenSSH 9.2
    // signs no host key with SHA-1).
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.capturedHostKey(), rsaKey);
    EXPECT_NO_THROW(t.stat("/"));
    auto pinned = keyConfiguration(*s, "ed25519");
    pinned.hostKey = rsaKey;
    SSHClientSFTPTransport checked(pinned, shortTimeouts());
    EXPECT_NO_THROW(checked.connect());
}

TEST(SSHClientSFTPTransport, ListingRules) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    fs::create_directories(dir + "/b-dir");
    writeText(dir + "/b-dir/inner", "0123456789");
    writeText(dir + "/a.txt", "abc");
    fs::create_directory_symlink(dir + "/b-dir", dir + "/c-link");
    fs::create_symlink(dir + "/nowhere", dir + "/d-dangling");
    writeText(dir + "/\xC3\xA9t\xC3\xA9", "e");  // "été"
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    for (std::string path : {dir, dir + "/"}) {
        auto entries = t.list(path);
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[0].name, "a.txt");
        EXPECT_EQ(entries[0].path, dir + "/a.txt");
        EXPECT_EQ(entries[0].size, 3);
        EXPECT_EQ(entries[1].name, "b-dir");
        EXPECT_TRUE(entries[1].isDirectory);
        EXPECT_EQ(entries[2].name, "c-link");
        EXPECT_TRUE(entries[2].isDirectory);
        EXPECT_TRUE(entries[2].isSymbolicLink);
        EXPECT_EQ(entries[3].name, "d-dangling");
        EXPECT_FALSE(entries[3].isDirectory);
        EXPECT_TRUE(entries[3].isSymbolicLink);
        EXPECT_EQ(entries[4].name, "\xC3\xA9t\xC3\xA9");
    }
    auto root = t.list("/");
    ASSERT_FALSE(root.empty());
    for (const auto& e : root) {
        EXPECT_EQ(e.path, "/" + e.name);
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
    }
    EXPECT_EQ(sftpStatus([&] { t.list(dir + "/absent"); }), 2u);
}

TEST(SSHClientSFTPTransport, OpenFileCache) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    for (int i = 0; i < 9; ++i) writeText(dir + "/f" + std::to_string(i), "file " + std::to_string(i));
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    // Handles are kept while the files are open.
    for (int i = 0; i < 9; ++i) t.beginOpen(dir + "/f" + std::to_string(i), false);
    for (int i = 0; i < 8; ++i) t.read(dir + "/f" + std::to_string(i), 0, 4);
    t.read(dir + "/f0", 0, 4);  // f0 is now the most recently used
    t.read(dir + "/f8", 0, 4);  // the ninth file evicts f1
    auto keys = t.openFileKeys();
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/f1"), 0);
    EXPECT_EQ(keys.back(), dir + "/f8");

    // Writing replaces the read handle by one read-write handle, which later reads use.
    t.write(dir + "/f0", 0, bytesOf("FILE"));
    keys = t.openFileKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/f0"), 0);
    EXPECT_EQ(keys.back(), "w:" + dir + "/f0");
    EXPECT_EQ(t.read(dir + "/f0", 0, 6), bytesOf("FILE 0"));
    EXPECT_EQ(t.openFileKeys().back(), "w:" + dir + "/f0");

    // Dropping under /x/b closes /x/b and /x/b/c but not /x/bc.
    fs::create_directories(dir + "/b");
    writeText(dir + "/b/c", "1");
    writeText(dir + "/bc", "2");
    writeText(dir + "/b2", "3");
    for (const char* name : {"/b/c", "/bc", "/b2"}) t.beginOpen(dir + name, false);
    t.read(dir + "/b/c", 0, 1);
    t.read(dir + "/bc", 0, 1);
    t.read(dir + "/b2", 0, 1);
    t.setAttributes(dir + "/b2", std::nullopt, 0644, std::nullopt);  // a mode alone keeps handles
    keys = t.openFileKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/b2"), 1);
    t.rename(dir + "/b", dir + "/b-renamed");
    keys = t.openFileKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/b/c"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/bc"), 1);
    t.setAttributes(dir + "/b2", 0, std::nullopt, std::nullopt);  // a size drops them
    keys = t.openFileKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/b2"), 0);
    // The end of a file's last open closes its handles.
    t.endOpen(dir + "/bc");
    keys = t.openFileKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dir + "/bc"), 0);
}

TEST(SSHClientSFTPTransport, AnOpenReachesTheFileAtItsPathNeverAnEarlierOpensHandle) {
    REQUIRE_SSHD(s);
    s->setRelayed(true);
    std::string dir = testFolder(*s);
    const std::string path = dir + "/f";
    writeText(path, "old file");
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    auto opens = [&] {
        auto requests = s->relayedRequests();
        return std::count(requests.begin(), requests.end(), "OPEN " + path);
    };

    // One open: its reads and writes share one handle.
    t.beginOpen(path, false);
    t.write(path, 0, bytesOf("OLD"));
    EXPECT_EQ(t.read(path, 0, 8), bytesOf("OLD file"));
    EXPECT_EQ(t.read(path, 4, 4), bytesOf("file"));
    EXPECT_EQ(opens(), 1);
    t.endOpen(path);
    EXPECT_TRUE(t.openFileKeys().empty());

    // Replaced on the server (removed and made anew, then renamed over) between two opens: the
    // next open reads and writes the file that is there now.
    fs::remove(path);
    writeText(path, "new file");
    t.beginOpen(path, false);
    EXPECT_EQ(t.read(path, 0, 8), bytesOf("new file"));
    t.write(path, 8, bytesOf("!"));
    EXPECT_EQ(readText(path), "new file!");
    writeText(dir + "/f.tmp", "renamed over");
    fs::rename(dir + "/f.tmp", path);
    // A second open while the first is in flight reaches the new file too.
    t.beginOpen(path, false);
    EXPECT_EQ(t.read(path, 0, 12), bytesOf("renamed over"));
    t.endOpen(path);
    t.endOpen(path);

    // Without an open, each read or write has a handle of its own.
    const auto before = opens();
    EXPECT_EQ(t.read(path, 0, 7), bytesOf("renamed"));
    t.write(path, 0, bytesOf("R"));
    EXPECT_EQ(opens(), before + 2);
    EXPECT_TRUE(t.openFileKeys().empty());

    // The creating handle serves the open that completes the creation, and no other open.
    const std::string made = dir + "/made";
    t.createFile(made, 0644);
    EXPECT_EQ(t.openFileKeys(), std::vector<std::string>{"c:" + made});
    t.beginOpen(made, true);
    t.write(made, 0, bytesOf("made"));
    t.endOpen(made);
    t.createFile(made, 0644);
    t.beginOpen(made, false);
    EXPECT_TRUE(t.openFileKeys().empty());
    t.endOpen(made);
    auto requests = s->relayedRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "OPEN " + made), 2);
    EXPECT_EQ(readText(made), "made");
}

TEST(SSHClientSFTPTransport, AppendsLandAtTheServersEndOfTheFile) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    const std::string path = dir + "/log";
    writeText(path, "one\n");
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    t.beginOpen(path, false);
    EXPECT_EQ(t.append(path, 4, bytesOf("two\n")), 8);
    // Another writer appends on the server; the caller's idea of the end (8) is out of date.
    std::ofstream(path, std::ios::app) << "three\n";
    EXPECT_EQ(t.append(path, 8, bytesOf("four\n")), 19);
    // Larger than one request: every piece lands at the end, in order.
    Bytes large(700000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::uint8_t('a' + i % 26);
    EXPECT_EQ(t.append(path, 0, large), std::int64_t(19 + large.size()));
    t.endOpen(path);
    const std::string text = readText(path);
    EXPECT_EQ(text.substr(0, 19), "one\ntwo\nthree\nfour\n");
    EXPECT_TRUE(text.substr(19) == std::string(large.begin(), large.end()));
    // Plain writes keep their offsets.
    t.write(path, 0, bytesOf("ONE"));
    EXPECT_EQ(readText(path).substr(0, 8), "ONE\ntwo\n");
}

TEST(SSHClientSFTPTransport, LargeTransfersRoundTrip) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    // Larger than what is in flight at once, so reads and writes go in several rounds of requests.
    Bytes data(9 * 1024 * 1024 + 123);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t((i * 131) ^ (i >> 11));
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    t.createFile(dir + "/big", std::nullopt);
    t.write(dir + "/big", 0, data);
    EXPECT_EQ(fs::file_size(dir + "/big"), data.size());
    EXPECT_EQ(t.read(dir + "/big", 0, std::int64_t(data.size()) + 100), data);
    Bytes middle(data.begin() + 1000000, data.begin() + 3000000);
    EXPECT_EQ(t.read(dir + "/big", 1000000, 2000000), middle);
    // Streamed: the count in place only grows, and the bytes are there when it is told.
    Bytes into(3000000);
    std::int64_t told = 0;
    bool inPlace = true;
    EXPECT_EQ(t.readInto(dir + "/big", 1000000, 2000000, into.data(),
                         [&](std::int64_t count) {
                             inPlace = inPlace && count > told && std::equal(into.begin(), into.begin() + count, middle.begin());
                             told = count;
                         }),
              2000000);
    EXPECT_TRUE(inPlace);
    EXPECT_EQ(told, 2000000);
    // Many callers at once on one connection, each receiving its own replies.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            std::int64_t at = k * 1000003;
            Bytes expect(data.begin() + at, data.begin() + at + 700000);
            if (t.read(dir + "/big", at, 700000) == expect && t.stat(dir + "/big").size == std::int64_t(data.size())) ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8);
    // A listing longer than one READDIR answer.
    fs::create_directories(dir + "/many");
    for (int i = 0; i < 450; ++i) writeText(dir + "/many/f" + std::to_string(i), "x");
    EXPECT_EQ(t.list(dir + "/many").size(), 450u);
}

TEST(SSHClientSFTPTransport, StatVFSTimesOutWhenTheServerNeverAnswers) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    s->setRelayed(true);
    s->holdReplies("EXTENDED", "statvfs@openssh.com", std::chrono::milliseconds(0));  // never answered
    auto timeouts = shortTimeouts();
    timeouts.statvfs = std::chrono::milliseconds(500);
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), timeouts);
    t.connect();
    EXPECT_EQ(providerError([&] { t.statvfs("/"); }), SFTPProviderError::timedOut());
    s->stopHoldingReplies();
    // The connection is kept: its other requests are answered, and a later query works.
    EXPECT_NO_THROW(t.stat("/"));
    EXPECT_TRUE(t.statvfs("/").has_value());
    EXPECT_TRUE(t.capturedHostKey().has_value());
}

TEST(SSHClientSFTPTransport, ReplacingRenameKeepsTheTargetOnFailure) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/new", "new");
    writeText(dir + "/old", "old");
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    // A plain rename does not replace (the server refuses it).
    EXPECT_TRUE(sftpStatus([&] { t.rename(dir + "/new", dir + "/old"); }).has_value());
    EXPECT_TRUE(t.replacingRename(dir + "/new", dir + "/old"));
    EXPECT_FALSE(fs::exists(dir + "/new"));
    EXPECT_EQ(readText(dir + "/old"), "new");
    // A failing replacing rename (the source is gone) leaves the target alone.
    EXPECT_TRUE(sftpStatus([&] { t.replacingRename(dir + "/new", dir + "/old"); }).has_value());
    EXPECT_EQ(readText(dir + "/old"), "new");
}

TEST(SSHClientSFTPTransport, ReadsSeeAFileThatGrewAfterTheEnd) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/grow", "12345");
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.read(dir + "/grow", 0, 5), bytesOf("12345"));
    EXPECT_TRUE(t.read(dir + "/grow", 5, 10).empty());
    std::ofstream(dir + "/grow", std::ios::app) << "6789";
    // The cached handle reached the end before: the next read must ask the server again.
    EXPECT_EQ(t.read(dir + "/grow", 5, 10), bytesOf("6789"));
    EXPECT_EQ(t.read(dir + "/grow", 0, 3), bytesOf("123"));
    EXPECT_EQ(t.read(dir + "/grow", 3, 100), bytesOf("456789"));
}

TEST(SSHClientSFTPTransport, AKilledSFTPServerFailsRequestsAsAClosedChannel) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    for (int i = 0; i < 8; ++i) writeText(dir + "/f" + std::to_string(i), "file " + std::to_string(i));
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    for (int i = 0; i < 8; ++i) t.beginOpen(dir + "/f" + std::to_string(i), false);
    for (int i = 0; i < 7; ++i) t.read(dir + "/f" + std::to_string(i), 0, 6);
    t.write(dir + "/f7", 0, bytesOf("F"));
    ASSERT_EQ(t.openFileKeys().size(), 8u);
    for (pid_t pid : s->liveSFTPServerPIDs()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && !s->liveSFTPServerPIDs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The first request reports the closed channel (not a time-out), which the provider takes as
    // a lost connection; the session is closed with it, its handles let go without waiting for
    // answers, and later requests are refused without touching it.
    try {
        t.read(dir + "/f3", 0, 6);
        ADD_FAILURE() << "a read on a closed channel worked";
    } catch (const SFTPRequestError& e) {
        EXPECT_TRUE(e.isConnectionClosed()) << e.description();
        EXPECT_EQ(e.libraryCode(), SFTPRequestError::channelClosed);
    }
    EXPECT_TRUE(t.openFileKeys().empty());
    EXPECT_FALSE(t.capturedHostKey());
    EXPECT_EQ(providerError([&] { t.write(dir + "/f7", 1, bytesOf("G")); }), SFTPProviderError::notConnected());
    EXPECT_EQ(providerError([&] { t.stat(dir); }), SFTPProviderError::notConnected());
    t.connect();
    EXPECT_EQ(t.read(dir + "/f3", 0, 6), bytesOf("file 3"));
    t.write(dir + "/f7", 1, bytesOf("G"));
    EXPECT_EQ(readText(dir + "/f7"), "FGle 7");
}

TEST(SSHClientSFTPTransport, ARequestUnansweredInTimeClosesTheSession) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/slow", "s");
    writeText(dir + "/other", "o");
    s->setRelayed(true);
    s->holdReplies("LSTAT", dir + "/slow", std::chrono::milliseconds(0));  // never answered
    auto timeouts = shortTimeouts();
    timeouts.request = std::chrono::milliseconds(3000);  // room for the answered requests on a loaded machine
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), timeouts);
    t.connect();
    EXPECT_EQ(t.read(dir + "/other", 0, 1), bytesOf("o"));
    try {
        t.stat(dir + "/slow");
        ADD_FAILURE() << "an unanswered request succeeded";
    } catch (const SFTPRequestError& e) {
        EXPECT_EQ(e.kind(), SFTPRequestError::Kind::transport) << e.description();
        EXPECT_EQ(e.libraryCode(), SFTPRequestError::timedOut);
    }
    // The session and its handles are gone; nothing more is asked on it.
    EXPECT_TRUE(t.openFileKeys().empty());
    EXPECT_EQ(providerError([&] { t.stat(dir + "/other"); }), SFTPProviderError::notConnected());
    EXPECT_EQ(providerError([&] { t.read(dir + "/other", 0, 1); }), SFTPProviderError::notConnected());
    t.connect();
    EXPECT_EQ(t.stat(dir + "/other").size, 1);
    EXPECT_EQ(t.read(dir + "/other", 0, 1), bytesOf("o"));
}

TEST(SSHClientSFTPTransport, StatKnowsALinkAsALink) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    fs::create_directories(dir + "/target");
    ASSERT_EQ(::chmod((dir + "/target").c_str(), 0750), 0);
    fs::create_directory_symlink(dir + "/target", dir + "/link");
    fs::create_symlink(dir + "/nowhere", dir + "/dangling");
    writeText(dir + "/file.txt", "twelve bytes");
    ASSERT_EQ(::chmod((dir + "/file.txt").c_str(), 0640), 0);
    fs::create_symlink("file.txt", dir + "/file-link");
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    auto link = t.stat(dir + "/link");
    EXPECT_TRUE(link.isSymbolicLink);
    EXPECT_TRUE(link.isDirectory);
    auto dangling = t.stat(dir + "/dangling");
    EXPECT_TRUE(dangling.isSymbolicLink);
    EXPECT_FALSE(dangling.isDirectory);
    auto target = t.stat(dir + "/target");
    EXPECT_FALSE(target.isSymbolicLink);
    EXPECT_TRUE(target.isDirectory);
    // A followed link has its target's type and permissions (not its own 0777); a dangling one its own.
    EXPECT_EQ(link.permissions, std::optional<std::uint32_t>(S_IFDIR | 0750));
    auto fileLink = t.stat(dir + "/file-link");
    EXPECT_TRUE(fileLink.isSymbolicLink);
    EXPECT_EQ(fileLink.permissions, std::optional<std::uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(fileLink.size, 12);
    EXPECT_EQ(dangling.permissions, std::optional<std::uint32_t>(S_IFLNK | 0777));
    // As the listing reports them.
    for (const auto& entry : t.list(dir)) {
        auto a = t.stat(entry.path);
        EXPECT_EQ(a.isDirectory, entry.isDirectory) << entry.name;
        EXPECT_EQ(a.isSymbolicLink, entry.isSymbolicLink) << entry.name;
        EXPECT_EQ(a.permissions, entry.permissions) << entry.name;
        EXPECT_EQ(a.size, entry.size) << entry.name;
    }
}

TEST(SSHClientSFTPTransport, ASentWriteGoesThroughTheCreatingHandleAndIsAnsweredLaterNeverLost) {
    REQUIRE_SSHD(s);
    s->setRelayed(true);
    std::string dir = testFolder(*s);
    SSHClientSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    auto held = [&] {
        for (int i = 0; i < 6000 && !s->nextReplyHeld(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return s->nextReplyHeld();
    };

    // Back while the server's answer is still held: the answer is taken afterwards. It goes through
    // the handle that made the file, and the next write of that open lands after it.
    const std::string made = dir + "/made";
    t.createFile(made, 0644);
    t.beginOpen(made, true);
    s->holdNextReply("WRITE", made);
    auto answer = t.sendWrite(made, 0, bytesOf("empty file"));
    ASSERT_TRUE(held()) << "the write was not sent";
    s->stopHoldingReplies();
    answer();
    EXPECT_EQ(readText(made), "empty file");
    t.write(made, 0, bytesOf("EMPTY"));
    t.endOpen(made);
    EXPECT_EQ(readText(made), "EMPTY file");
    auto requests = s->relayedRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "OPEN " + made), 1);

    // The connection lost before the answer came: the write fails, each time it is asked about.
    const std::string lost = dir + "/lost";
    t.createFile(lost, 0644);
    t.beginOpen(lost, true);
    s->holdNextReply("WRITE", lost);
    auto unanswered = t.sendWrite(lost, 0, bytesOf("x"));
    ASSERT_TRUE(held()) << "the write was not sent";
    t.disconnect();
    s->stopHoldingReplies();
    EXPECT_ANY_THROW(unanswered());
    EXPECT_ANY_THROW(unanswered());
    t.endOpen(lost);
}
