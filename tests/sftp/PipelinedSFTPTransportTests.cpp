/*
 * Runs the SFTP transport against a real SSH server and checks each result on the server's disk
 * through the local file system, so a mistake in the transport cannot hide behind its own answers.
 * A transport is built from a configuration and time-outs, and connect must succeed before
 * requests are made. Besides file operations, the tests cover large and concurrent transfers,
 * logins, host keys, and a session whose server process dies. Refused requests and
 * connection-level failures arrive as two different exception types.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "sftp/PipelinedSFTPTransport.h"
#include "sftp/SFTPProviderError.h"
#include "sftp/SFTPRequestError.h"
#include "tests/sftp/SFTPTestSupport.h"

using namespace TolvenmarkSFTP;
using namespace SFTPTest;
using CloudCore::Bytes;
namespace fs = std::filesystem;

namespace {

// The folder is named after the running test, such as PipelinedSFTPTransport.FileOperations, and
// emptied first so that leftovers cannot change a listing or make a creation fail.
std::string testFolder(TolvenmarkTest::SSHDServer& s) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder = s.dataDirectory() + "/" + info->test_suite_name() + "." + info->name();
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the status of a refused request, or nothing when the call succeeds. Other exception types
// pass through and fail the test.
std::optional<std::uint32_t> sftpStatus(const std::function<void()>& f) {
    try {
        f();
    } catch (const SFTPRequestError& e) {
        return e.sftpStatus();
    }
    return std::nullopt;
}

}  // namespace

TEST(PipelinedSFTPTransport, FileOperations) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    PipelinedSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.cipher(), "aes256-gcm@openssh.com");
    t.createFile(dir + "/a", 0640);
    EXPECT_EQ(fs::status(dir + "/a").permissions() & fs::perms::all, fs::perms(0640));
    t.write(dir + "/a", 0, bytesOf("hello world"));
    EXPECT_EQ(readText(dir + "/a"), "hello world");
    // A read past the end is cut short: 100 bytes are asked for at offset 6 of an 11-byte file,
    // and 5 come back.
    EXPECT_EQ(t.read(dir + "/a", 6, 100), bytesOf("world"));
    EXPECT_EQ(t.stat(dir + "/a").size, 11);
    t.mkdir(dir + "/d", std::nullopt);
    EXPECT_TRUE(t.stat(dir + "/d").isDirectory);
    t.rename(dir + "/a", dir + "/d/b");
    EXPECT_EQ(readText(dir + "/d/b"), "hello world");
    auto entries = t.list(dir + "/d");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "b");
    EXPECT_EQ(entries[0].path, dir + "/d/b");
    // Setting the size to 5 truncates "hello world" to "hello".
    t.setAttributes(dir + "/d/b", 5, std::nullopt, std::nullopt);
    EXPECT_EQ(readText(dir + "/d/b"), "hello");
    // The folder still holds b, so the server must refuse. Only the presence of a status is
    // checked, not its value.
    EXPECT_EQ(sftpStatus([&] { t.rmdir(dir + "/d"); }).has_value(), true);
    t.remove(dir + "/d/b");
    t.rmdir(dir + "/d");
    EXPECT_FALSE(fs::exists(dir + "/d"));
    // Status 2 is SFTP's "no such file".
    EXPECT_EQ(sftpStatus([&] { t.stat(dir + "/absent"); }), 2u);
    auto space = t.statvfs("/");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->totalBytes, 0u);
    writeText(dir + "/new", "new");
    writeText(dir + "/old", "old");
    EXPECT_TRUE(t.replacingRename(dir + "/new", dir + "/old"));
    EXPECT_EQ(readText(dir + "/old"), "new");
}

TEST(PipelinedSFTPTransport, LargeDirectoriesAndTransfers) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    // OpenSSH's server spreads a listing this long over several replies, which the transport must
    // join without losing or repeating entries.
    for (int i = 0; i < 450; ++i) writeText(dir + "/f" + std::to_string(i), "x");
    Bytes data(9 * 1024 * 1024 + 123);
    // The first term repeats every 256 bytes and the second steps every 2048, so neighbouring
    // stretches differ: byte 0 is 0, byte 1 is 131 and byte 2048 is 1. A piece of the transfer put
    // in the wrong place therefore shows, unless it is off by a multiple of 512 KiB, where the
    // pattern repeats.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t((i * 131) ^ (i >> 11));
    PipelinedSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.list(dir).size(), 450u);
    t.createFile(dir + "/big", std::nullopt);
    t.write(dir + "/big", 0, data);
    EXPECT_EQ(fs::file_size(dir + "/big"), data.size());
    EXPECT_EQ(t.read(dir + "/big", 0, std::int64_t(data.size()) + 100), data);
    Bytes middle(data.begin() + 1000000, data.begin() + 3000000);
    EXPECT_EQ(t.read(dir + "/big", 1000000, 2000000), middle);
    // Many callers at once on one connection.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            // The ranges do not overlap, and the last ends at 7 * 1000003 + 700000 = 7700021,
            // inside the 9437307 bytes of data. An answer given to the wrong caller would not
            // match.
            std::int64_t at = k * 1000003;
            Bytes expect(data.begin() + at, data.begin() + at + 700000);
            if (t.read(dir + "/big", at, 700000) == expect && t.stat(dir + "/big").size == std::int64_t(data.size())) ++good;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8);
}

TEST(PipelinedSFTPTransport, PasswordLoginAndHostKeys) {
    REQUIRE_SSHD(s);
    REQUIRE_PASSWORD_LOGIN(s);
    PipelinedSFTPTransport t(passwordConfiguration(*s), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.capturedHostKey(), s->hostKeyText());
    auto wrong = passwordConfiguration(*s);
    wrong.password = "not the password";
    PipelinedSFTPTransport refused(wrong, shortTimeouts());
    try {
        refused.connect();
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const SFTPProviderError& e) {
        // The kind of failure matters here: a refused password must not look like a lost
        // connection.
        EXPECT_EQ(e, SFTPProviderError::authenticationFailed());
    }
    auto pinned = passwordConfiguration(*s);
    pinned.hostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOr0vGvEzHQp2Qv2s7Vh6pKk1ZrmRrs6M2oZbOrgbdQ/";
    PipelinedSFTPTransport mismatch(pinned, shortTimeouts());
    try {
        mismatch.connect();
        ADD_FAILURE() << "connected with a wrong pinned key";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.kind(), SFTPProviderError::Kind::hostKeyMismatch);
        // The error carries the key the server really presented, not the pinned one.
        EXPECT_EQ(e.actualKey(), s->hostKeyText());
    }
}

TEST(PipelinedSFTPTransport, KeyLogins) {
    REQUIRE_SSHD(s);
    for (auto [type, passphrase] : {std::pair{"rsa", ""}, std::pair{"ed25519", "secret words"}, std::pair{"rsa", "more words"}}) {
        PipelinedSFTPTransport t(keyConfiguration(*s, type, passphrase), shortTimeouts());
        EXPECT_NO_THROW(t.connect()) << type;
        // A request after the login shows that the session is usable, not merely authenticated.
        EXPECT_NO_THROW(t.stat("/")) << type;
    }
}

TEST(PipelinedSFTPTransport, AKilledSFTPServerFailsRequestsAsAClosedChannel) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/f", "file");
    PipelinedSFTPTransport t(keyConfiguration(*s, "ed25519"), shortTimeouts());
    t.connect();
    EXPECT_EQ(t.read(dir + "/f", 0, 4), bytesOf("file"));
    // Only the SFTP server processes are killed. The SSH daemon keeps running, so the later
    // connect has something to reach.
    for (pid_t pid : s->liveSFTPServerPIDs()) ::kill(pid, SIGKILL);
    // Waits up to 200 * 10 ms, about two seconds, for the processes to vanish, so that the next
    // request does not race with their end.
    for (int i = 0; i < 200 && !s->liveSFTPServerPIDs().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto failure = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const SFTPRequestError& e) {
            return "request";
        } catch (const SFTPProviderError& e) {
            return e.kind() == SFTPProviderError::Kind::notConnected ? "notConnected" : "other";
        }
        return "none";
    };
    // The first request may be sent before the closed channel is noticed or be turned away at
    // once, so either failure is accepted. From the second request on, the transport must know
    // that it is not connected.
    std::string first = failure([&] { t.read(dir + "/f", 0, 4); });
    EXPECT_TRUE(first == "request" || first == "notConnected") << first;
    EXPECT_EQ(failure([&] { t.stat(dir); }), "notConnected");
    // The same object must work again after disconnect and connect, with nothing left over from
    // the dead session.
    t.disconnect();
    t.connect();
    EXPECT_EQ(t.read(dir + "/f", 0, 4), bytesOf("file"));
}
