#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "core/accounts/AccountStore.h"
#include "core/accounts/SFTPProviderError.h"
#include "sftp/HostKeyPinner.h"
#include "sftp/SFTPProvider.h"
#include "tests/sftp/SFTPTestSupport.h"

using namespace TolvenmarkSFTP;
using namespace SFTPTest;
using CloudCore::Bytes;
using CloudCore::POSIXError;
namespace fs = std::filesystem;

namespace {

std::string testFolder(TolvenmarkTest::SSHDServer& s) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder = s.dataDirectory() + "/" + info->test_suite_name() + "." + info->name();
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

SFTPAccount keyAccount(TolvenmarkTest::SSHDServer& s, const std::string& root) {
    return SFTPAccount(CloudCore::UUID::random(), "Test drive", "127.0.0.1", s.port(), s.user(),
                       SFTPAccount::AuthMethod::privateKey, root, std::nullopt, CloudCore::now(), false);
}

struct Drive {
    CloudCore::Date clock = CloudCore::now();
    std::unique_ptr<SFTPProvider> provider;
    Drive(TolvenmarkTest::SSHDServer& s, const std::string& root, SSHClientSFTPTransport::Timeouts timeouts = shortTimeouts(),
          SSHClientSFTPTransport::Limits limits = {})
        : Drive(s, keyAccount(s, root), timeouts, limits) {}
    Drive(TolvenmarkTest::SSHDServer& s, const SFTPAccount& account, SSHClientSFTPTransport::Timeouts timeouts = shortTimeouts(),
          SSHClientSFTPTransport::Limits limits = {}) {
        SFTPCredentials credentials;
        credentials.privateKey = authorizedKey(s, "ed25519").privateKey;
        auto transport = std::make_unique<SSHClientSFTPTransport>(
            SSHClientSFTPTransport::configuration(account, credentials), timeouts, limits);
        provider = std::make_unique<SFTPProvider>(account, credentials, std::move(transport), [this] { return clock; });
    }
};

// An accounts store in a temporary folder, removed with it.
struct TemporaryAccountStore {
    std::filesystem::path folder;
    AccountStore store;
    TemporaryAccountStore() : folder(makeFolder()), store(folder) {}
    ~TemporaryAccountStore() { std::filesystem::remove_all(folder); }
    static std::filesystem::path makeFolder() {
        char pattern[] = "/tmp/tolvenmark-accounts-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }
};

int posixCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const POSIXError& e) {
        return e.code();
    } catch (const CloudCore::ProviderFailure& e) {
        return e.posixCode();
    }
    return 0;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(SFTPProviderOnServer, OperationsUnderARoot) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    Drive drive(*s, dir + "/");
    auto& p = *drive.provider;
    EXPECT_TRUE(p.list("/").empty());
    auto d = p.mkdir("/", "docs");
    EXPECT_TRUE(d.isDirectory);
    EXPECT_EQ(fs::status(dir + "/docs").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    auto f = p.createFile("/docs", "a.txt", 0644);
    EXPECT_EQ(f.id, "/docs/a.txt");
    EXPECT_EQ(f.parentID, "/docs");
    p.write("/docs/a.txt", bytesOf("hello"), 0);
    EXPECT_EQ(p.read("/docs/a.txt", {0, 100}), bytesOf("hello"));
    EXPECT_EQ(posixCode([&] { p.createFile("/docs", "a.txt", std::nullopt); }), EEXIST);
    EXPECT_EQ(posixCode([&] { p.stat("/nothing"); }), ENOENT);

    // A replacing move over an existing file: the target is replaced in one step.
    p.createFile("/docs", "b.txt", std::nullopt);
    p.write("/docs/b.txt", bytesOf("old"), 0);
    auto moved = p.move("/docs/a.txt", "/docs", "b.txt", true);
    EXPECT_EQ(moved.size, 5);
    EXPECT_EQ(readText(dir + "/docs/b.txt"), "hello");
    EXPECT_FALSE(fs::exists(dir + "/docs/a.txt"));
    // A plain rename onto an existing name is refused by the server and changes nothing.
    p.createFile("/", "c.txt", std::nullopt);
    EXPECT_EQ(posixCode([&] { p.rename("/c.txt", "docs"); }), EIO);
    EXPECT_TRUE(fs::exists(dir + "/c.txt"));
    // Replacing a non-empty directory fails and moves nothing.
    fs::create_directories(dir + "/full");
    writeText(dir + "/full/keep", "k");
    p.mkdir("/", "empty");
    EXPECT_NE(posixCode([&] { p.move("/empty", "/", "full", true); }), 0);
    EXPECT_TRUE(fs::exists(dir + "/full/keep"));
    EXPECT_TRUE(fs::exists(dir + "/empty"));

    auto attributes = p.setAttributes("/docs/b.txt", 2, std::nullopt, std::nullopt);
    EXPECT_EQ(attributes.size, 2);
    auto space = p.space();
    ASSERT_TRUE(space);
    EXPECT_GT(space->totalBytes, 0u);
    p.remove("/docs/b.txt");
    p.remove("/docs");
    EXPECT_FALSE(fs::exists(dir + "/docs"));
}

TEST(SFTPProviderOnServer, DeletingALinkNeverTouchesItsTarget) {
    REQUIRE_SSHD(s);
    s->setRelayed(true);
    std::string dir = testFolder(*s);
    fs::create_directories(dir + "/target");
    writeText(dir + "/target/precious", "data");
    fs::create_directory_symlink(dir + "/target", dir + "/link");
    fs::create_directories(dir + "/emptytarget");
    fs::create_directory_symlink(dir + "/emptytarget", dir + "/link2");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    auto items = p.list("/");
    auto link = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.name == "link"; });
    ASSERT_NE(link, items.end());
    EXPECT_TRUE(link->isDirectory);
    p.remove("/link");
    EXPECT_FALSE(fs::is_symlink(dir + "/link"));
    EXPECT_EQ(readText(dir + "/target/precious"), "data");
    // Known only through a stat: still known as a link to a directory, and the link goes without
    // an RMDIR ever being sent.
    Drive fresh(*s, dir);
    EXPECT_TRUE(fresh.provider->stat("/link2").isDirectory);
    EXPECT_TRUE(fresh.provider->cachedEntry("/link2")->isSymbolicLink);
    fresh.provider->remove("/link2");
    EXPECT_FALSE(fs::is_symlink(dir + "/link2"));
    EXPECT_TRUE(fs::is_directory(dir + "/emptytarget"));
    auto requests = s->relayedRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "REMOVE " + dir + "/link2"), 1);
    for (const auto& request : requests) EXPECT_FALSE(request.starts_with("RMDIR ")) << request;
}

TEST(SFTPProviderOnServer, CreatingWritingAndRemovingASmallFileSendsOnlyTheNeededRequests) {
    REQUIRE_SSHD(s);
    s->setRelayed(true);
    std::string dir = testFolder(*s);
    writeText(dir + "/old", "x");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    p.list("/");
    // The lookup's "no such file" stands for the creation's existence check; the creating handle
    // takes the writes of the open that completes the creation, and that open's end closes it;
    // the removal knows the file from the creation.
    EXPECT_EQ(posixCode([&] { p.stat("/new"); }), ENOENT);
    auto created = p.createFile("/", "new", 0640);
    EXPECT_EQ(created.mode.value_or(0) & 07777, 0640u);
    EXPECT_EQ(created.size, 0);
    p.fileOpened("/new", true);
    p.write("/new", bytesOf("small"), 0);
    EXPECT_EQ(readText(dir + "/new"), "small");
    p.fileClosed("/new");
    p.remove("/new");
    EXPECT_FALSE(fs::exists(dir + "/new"));
    // An older "no such file" is asked again.
    EXPECT_EQ(posixCode([&] { p.stat("/later"); }), ENOENT);
    drive.clock += std::chrono::seconds(2);
    p.createFile("/", "later", std::nullopt);
    // A file the provider has not seen is looked at once (a link or a folder is removed otherwise).
    Drive fresh(*s, dir);
    fresh.provider->remove("/old");
    EXPECT_FALSE(fs::exists(dir + "/old"));

    auto requests = s->relayedRequests();
    auto first = std::find(requests.begin(), requests.end(), "LSTAT " + dir + "/new");
    ASSERT_NE(first, requests.end());
    std::vector<std::string> sent;
    for (auto it = first; it != requests.end(); ++it)
        if (*it != "INIT" && !it->starts_with("EXTENDED ") && !it->starts_with("REALPATH ")) sent.push_back(*it);
    // The creation's OPEN and STAT go together, in one round trip.
    const std::vector<std::string> expected{"LSTAT " + dir + "/new", "OPEN " + dir + "/new", "STAT " + dir + "/new", "WRITE", "CLOSE",
                                            "REMOVE " + dir + "/new", "LSTAT " + dir + "/later", "LSTAT " + dir + "/later",
                                            "OPEN " + dir + "/later", "STAT " + dir + "/later", "LSTAT " + dir + "/old", "REMOVE " + dir + "/old"};
    EXPECT_EQ(sent, expected);
}

TEST(SFTPProviderOnServer, OfflineBackOffAndRecovery) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/f", "0123456789");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    EXPECT_EQ(p.read("/f", {0, 4}), bytesOf("0123"));
    const auto generation = p.generation();

    s->stop();
    // The request fails on the dead connection, the reconnect is refused: offline.
    try {
        p.list("/");
        FAIL() << "listing worked with the server stopped";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e.posixCode(), ENOTCONN);
        EXPECT_EQ(e.mountState(), CloudCore::MountStatus::State::offline);
    }
    EXPECT_EQ(p.consecutiveConnectFailures(), 1);
    ASSERT_TRUE(s->restart());
    // Within the back-off the provider does not try, even though the server is back.
    EXPECT_EQ(posixCode([&] { p.list("/"); }), ENOTCONN);
    EXPECT_EQ(p.consecutiveConnectFailures(), 1);
    drive.clock += std::chrono::seconds(1);
    EXPECT_EQ(p.list("/").size(), 1u);
    EXPECT_EQ(p.generation(), generation + 1);
    EXPECT_EQ(p.consecutiveConnectFailures(), 0);
}

TEST(SFTPProviderOnServer, KilledSFTPServerIsHealedTransparently) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/f", "abcdef");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    EXPECT_EQ(p.read("/f", {0, 3}), bytesOf("abc"));
    auto pids = s->liveSFTPServerPIDs();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !s->liveSFTPServerPIDs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The SFTP session is gone: the listing reconnects and is repeated once.
    EXPECT_EQ(p.list("/").size(), 1u);
    EXPECT_EQ(p.generation(), 2);
    p.fileOpened("/f", false);
    EXPECT_EQ(p.read("/f", {3, 6}), bytesOf("def"));
    p.write("/f", bytesOf("X"), 0);
    EXPECT_EQ(readText(dir + "/f"), "Xbcdef");
    // Again, now with the write handle cached: the write heals the same way.
    for (pid_t pid : s->liveSFTPServerPIDs()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && !s->liveSFTPServerPIDs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p.write("/f", bytesOf("Y"), 1);
    EXPECT_EQ(readText(dir + "/f"), "XYcdef");
    EXPECT_EQ(p.generation(), 3);
}

TEST(SFTPProviderOnServer, FirstConnectionPinsTheHostKey) {
    REQUIRE_SSHD(s);
    TemporaryAccountStore accounts;
    AccountStore& store = accounts.store;
    auto account = keyAccount(*s, "/");
    store.upsert(account, true);

    Drive drive(*s, "/");
    HostKeyPinner pinner(account, store);
    EXPECT_FALSE(pinner.pinIfNeeded(drive.provider->capturedHostKey()));  // not connected yet: nothing
    drive.provider->list("/");
    auto key = drive.provider->capturedHostKey();
    ASSERT_EQ(key, s->hostKeyText());

    // The host application renames the drive while it is mounted: the pin keeps that edit.
    auto edited = *store.account(account.id);
    edited.displayName = "Renamed";
    store.upsert(edited, false);
    EXPECT_TRUE(pinner.pinIfNeeded(key));
    EXPECT_FALSE(pinner.pinIfNeeded(key));
    EXPECT_FALSE(pinner.pinIfNeeded(std::string("ssh-ed25519 AAAAother")));
    EXPECT_FALSE(pinner.pinIfNeeded(std::string()));
    auto stored = *store.account(account.id);
    EXPECT_EQ(stored.hostKey, key);
    EXPECT_EQ(stored.displayName, "Renamed");
    EXPECT_EQ(pinner.pinnedHostKey(), key);

    // A pinned account never captures; its pinner gets nothing.
    Drive pinnedDrive(*s, "/");
    SFTPCredentials credentials;
    credentials.privateKey = authorizedKey(*s, "ed25519").privateKey;
    SFTPProvider pinnedProvider(stored, credentials);
    pinnedProvider.list("/");
    EXPECT_FALSE(pinnedProvider.capturedHostKey());
    HostKeyPinner second(stored, store);
    EXPECT_FALSE(second.pinIfNeeded(pinnedProvider.capturedHostKey()));

    // A failing save: false, and not retried.
    AccountStore broken{std::filesystem::path("/proc/tolvenmark-no-such-dir")};
    HostKeyPinner failing(account, broken);
    EXPECT_FALSE(failing.pinIfNeeded(key));
    EXPECT_FALSE(failing.pinIfNeeded(key));
}

namespace {

void killSFTPServers(TolvenmarkTest::SSHDServer& s) {
    for (pid_t pid : s.liveSFTPServerPIDs()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && !s.liveSFTPServerPIDs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Not asserted on (speed goals live in the benchmarks): shown to whoever runs the test by hand.
template <class F>
void timed(const char* what, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "[ timing   ] " << what << ": " << elapsed.count() << " ms\n";
}

}  // namespace

TEST(SFTPProviderOnServer, KilledSFTPServerHealsWithAFullHandleCache) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    for (int i = 0; i < 8; ++i) writeText(dir + "/f" + std::to_string(i), "file " + std::to_string(i));
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    for (int i = 0; i < 8; ++i) p.fileOpened("/f" + std::to_string(i), false);
    // Seven read handles and one read-write handle: the cache is full.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(p.read("/f" + std::to_string(i), {0, 6}), bytesOf("file " + std::to_string(i)));
    p.write("/f7", bytesOf("F"), 0);
    EXPECT_EQ(p.generation(), 1);

    killSFTPServers(*s);
    // The read finds the SFTP channel gone; the handles of the dead session are let go without
    // waiting for answers that cannot come, and the read is repeated on a new connection.
    timed("read after a killed sftp-server, 8 cached handles",
          [&] { EXPECT_EQ(p.read("/f3", {0, 6}), bytesOf("file 3")); });
    EXPECT_EQ(p.generation(), 2);

    // Again with handles of both kinds cached on the new connection, this time for a write.
    for (int i = 0; i < 7; ++i) p.read("/f" + std::to_string(i), {0, 1});
    p.write("/f7", bytesOf("G"), 1);
    killSFTPServers(*s);
    timed("write after a killed sftp-server, 8 cached handles", [&] { p.write("/f7", bytesOf("H"), 2); });
    EXPECT_EQ(readText(dir + "/f7"), "FGHe 7");
    EXPECT_EQ(p.generation(), 3);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(p.read("/f" + std::to_string(i), {0, 6}), bytesOf("file " + std::to_string(i)));
    EXPECT_EQ(p.generation(), 3);
}

TEST(SFTPProviderOnServer, ATimedOutRequestsSessionIsNeverUsedAgain) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/a", "aaaa");
    writeText(dir + "/b", "bbbb");
    // The server answers an OPEN of a only after the request time-out, on every session.
    s->setRelayed(true);
    // A time-out generous enough for a loaded machine running sanitizers through the relay, and
    // a hold well past it.
    s->holdReplies("OPEN", dir + "/a", std::chrono::milliseconds(8000));
    auto timeouts = shortTimeouts();
    timeouts.request = std::chrono::milliseconds(4000);
    Drive drive(*s, dir, timeouts);
    auto& p = *drive.provider;
    EXPECT_EQ(p.read("/b", {0, 4}), bytesOf("bbbb"));
    // The write to a times out, and so does its repeat on a new connection.
    EXPECT_NE(posixCode([&] { p.write("/a", bytesOf("A"), 0); }), 0);
    EXPECT_FALSE(p.isConnected());
    // The late answer to a's OPEN never reaches a later request: the write to b lands in b.
    p.write("/b", bytesOf("B"), 0);
    s->stopHoldingReplies();
    EXPECT_EQ(readText(dir + "/a"), "aaaa");
    EXPECT_EQ(readText(dir + "/b"), "Bbbb");
    EXPECT_EQ(p.generation(), 3);
}

TEST(SFTPProviderOnServer, NamesThatDifferOnlyInNormalisationAreTwoItems) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    const std::string composed = "caf\xC3\xA9";     // "café" with U+00E9
    const std::string decomposed = "cafe\xCC\x81";  // "café" with U+0301
    writeText(dir + "/" + composed, "composed");
    writeText(dir + "/" + decomposed, "decomposed!");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    auto items = p.list("/");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].id, items[1].id);
    EXPECT_EQ(p.stat("/" + composed).size, 8);
    EXPECT_EQ(p.stat("/" + decomposed).size, 11);
    EXPECT_EQ(p.read("/" + composed, {0, 100}), bytesOf("composed"));
    EXPECT_EQ(p.read("/" + decomposed, {0, 100}), bytesOf("decomposed!"));
    // Removing one forgets only that one.
    p.remove("/" + composed);
    EXPECT_FALSE(fs::exists(dir + "/" + composed));
    EXPECT_EQ(readText(dir + "/" + decomposed), "decomposed!");
    EXPECT_FALSE(p.cachedEntry("/" + composed));
    ASSERT_TRUE(p.cachedEntry("/" + decomposed));
    // A move onto the other form is a move, not a no-op.
    auto moved = p.move("/" + decomposed, "/", composed, false);
    EXPECT_EQ(moved.id, "/" + composed);
    EXPECT_EQ(readText(dir + "/" + composed), "decomposed!");
    EXPECT_FALSE(fs::exists(dir + "/" + decomposed));
}

TEST(SFTPProviderOnServer, AListingForgetsWhatTheServerNoLongerHolds) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    writeText(dir + "/gone.txt", "1");
    writeText(dir + "/kept.txt", "2");
    fs::create_directories(dir + "/folder/inner");
    writeText(dir + "/folder/inner/deep.txt", "3");
    fs::create_directories(dir + "/keptfolder");
    writeText(dir + "/keptfolder/x", "4");
    Drive drive(*s, dir);
    auto& p = *drive.provider;
    EXPECT_EQ(p.list("/").size(), 4u);
    EXPECT_EQ(p.list("/folder").size(), 1u);
    EXPECT_EQ(p.list("/folder/inner").size(), 1u);
    EXPECT_EQ(p.list("/keptfolder").size(), 1u);
    EXPECT_EQ(p.stat("/gone.txt").size, 1);

    fs::remove(dir + "/gone.txt");
    fs::remove_all(dir + "/folder");
    ASSERT_EQ(p.list("/").size(), 2u);
    // What the listing no longer shows is asked of the server again, and is gone there.
    EXPECT_EQ(posixCode([&] { p.stat("/gone.txt"); }), ENOENT);
    EXPECT_EQ(posixCode([&] { p.stat("/folder"); }), ENOENT);
    EXPECT_EQ(posixCode([&] { p.stat("/folder/inner/deep.txt"); }), ENOENT);
    EXPECT_FALSE(p.cachedEntry("/folder/inner"));
    // What it still shows keeps its cached subtree.
    EXPECT_TRUE(p.cachedEntry("/kept.txt"));
    EXPECT_TRUE(p.cachedEntry("/keptfolder/x"));
}

TEST(SFTPProviderOnServer, AnEmptyPinnedKeyIsNoKey) {
    REQUIRE_SSHD(s);
    TemporaryAccountStore accounts;
    AccountStore& store = accounts.store;
    auto account = keyAccount(*s, "/");
    account.hostKey = "";
    store.upsert(account, true);

    // The first connection trusts the server's key, and the pin stores it.
    Drive drive(*s, account);
    drive.provider->list("/");
    const std::string firstKey = s->hostKeyText();
    EXPECT_EQ(drive.provider->capturedHostKey(), firstKey);
    HostKeyPinner pinner(account, store);
    EXPECT_FALSE(pinner.pinnedHostKey());
    EXPECT_TRUE(pinner.pinIfNeeded(drive.provider->capturedHostKey()));
    EXPECT_EQ(pinner.pinnedHostKey(), firstKey);
    auto stored = store.account(account.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->hostKey, firstKey);

    // From then on a different key is refused.
    s->stop();
    s->replaceHostKey();
    ASSERT_TRUE(s->restart());
    Drive later(*s, *stored);
    try {
        later.provider->list("/");
        ADD_FAILURE() << "a changed host key was accepted";
    } catch (const SFTPProviderError& e) {
        EXPECT_EQ(e, SFTPProviderError::hostKeyMismatch(firstKey, s->hostKeyText()));
    }
}

TEST(SFTPProviderOnServer, AListingOverItsBoundsFailsAndKeepsTheSession) {
    REQUIRE_SSHD(s);
    std::string dir = testFolder(*s);
    for (int i = 0; i < 40; ++i) writeText(dir + "/" + std::string(200, char('a' + i % 26)) + std::to_string(i), "x");
    fs::create_directories(dir + "/few");
    for (int i = 0; i < 3; ++i) writeText(dir + "/few/" + std::to_string(i), "x");
    struct Row {
        const char* what;
        SSHClientSFTPTransport::Limits limits;
    };
    for (const auto& row : {Row{"bytes", {1000, 8 * 1024}}, Row{"entries", {10, std::size_t(1) << 30}}}) {
        SCOPED_TRACE(row.what);
        Drive drive(*s, dir, shortTimeouts(), row.limits);
        auto& p = *drive.provider;
        EXPECT_EQ(p.list("/few").size(), 3u);
        try {
            p.list("/");
            ADD_FAILURE() << "an oversized listing was taken";
        } catch (const POSIXError& e) {
            EXPECT_EQ(e.code(), EIO);
            EXPECT_NE(e.message().find("too large"), std::string::npos) << e.message();
        }
        // A refusal of this side: the healthy session goes on, with no reconnect.
        EXPECT_TRUE(p.isConnected());
        EXPECT_EQ(p.list("/few").size(), 3u);
        EXPECT_EQ(p.generation(), 1);
    }
}
