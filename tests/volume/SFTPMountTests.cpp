// The whole road on a real SFTP server: the load builds the volume from the accounts file and the
// Secret Service, the FUSE host mounts it, and system calls reach a private OpenSSH server on
// loopback.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "core/MountStatusStore.h"
#include "core/accounts/AccountStore.h"
#include "extension/TolvenmarkFileSystem.h"
#include "platform/fs/FUSEHost.h"
#include "tests/fs/FUSEMount.h"
#include "tests/support/SSHDServer.h"
#include "tests/volume/VolumeFixture.h"

namespace TolvenmarkTests {
namespace {

using TolvenmarkExtension::TolvenmarkFileSystem;
using TolvenmarkSFTP::AccountStore;
using TolvenmarkSFTP::SFTPAccount;
using TolvenmarkSFTP::SFTPCredentials;

// A drive on a private OpenSSH server, loaded from the accounts file and the Secret Service and
// mounted by the FUSE host in this process. Its remote root is `root`; `m` names a path in the
// mount.
class SFTPMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no Secret Service on the session bus: run under tests/support/with-keyring.sh";
        if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) GTEST_SKIP() << "FUSE is not usable here: " << *reason;
        std::string whyNot;
        server = TolvenmarkTest::SSHDServer::start(&whyNot);
        if (!server) GTEST_SKIP() << "a private OpenSSH server cannot start here: " << whyNot;
        key = TolvenmarkTest::SSHDServer::generateKey(server->directory(), "ed25519", 0, "");
        ASSERT_TRUE(key);
        server->authorize(key->publicKey);
        root = server->dataDirectory() + "/drive";
        std::filesystem::create_directories(root);
    }

    void TearDown() override {
        // However the test ends (a failed assertion returns early), the mount goes and the loop is joined.
        if (loop.joinable()) {
            if (::umount2(mountDir.path.c_str(), 0) != 0) ::umount2(mountDir.path.c_str(), MNT_DETACH);
            loop.join();
        }
        host.reset();
    }

    // Saves the account, loads the volume and mounts it; skips when FUSE mounts are refused.
    void mount() {
        store.emplace(container.path);
        account.emplace(CloudCore::UUID::random(), "Server", "127.0.0.1", server->port(), server->user(),
                        SFTPAccount::AuthMethod::privateKey, root, std::nullopt, CloudCore::now(), false);
        store->upsert(*account, true);
        SFTPCredentials credentials;
        credentials.privateKey = key->privateKey;
        store->saveCredentials(credentials, *account);

        TolvenmarkFileSystem fileSystem(container.path);
        Waiter<std::shared_ptr<TolvenmarkFS::FSVolume>, std::optional<FSError>> loaded;
        fileSystem.loadResource(
            std::make_shared<TolvenmarkFS::FSGenericURLResource>("tolvenmark://" + account->id.uuidString()), {},
            loaded.reply());
        auto [loadedVolume, error] = loaded.get();
        ASSERT_FALSE(error) << error->description();
        volume = loadedVolume;

        TolvenmarkFS::FUSEHostOptions options;
        options.mountpoint = mountDir.path.string();
        host = std::make_unique<TolvenmarkFS::FUSEHost>(volume, options);
        if (auto mountError = host->mount()) {
            if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())
                GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
            FAIL() << "the volume could not be mounted: " << mountError->description();
        }
        loop = std::thread([this] { host->serve(); });
    }

    std::string m(const std::string& rel) const { return (mountDir.path / rel).string(); }

    std::unique_ptr<TolvenmarkTest::SSHDServer> server;
    std::optional<TolvenmarkTest::SSHDServer::KeyPair> key;
    std::string root;
    TempDir container;
    std::optional<AccountStore> store;
    std::optional<SFTPAccount> account;
    std::shared_ptr<TolvenmarkFS::FSVolume> volume;
    TempDir mountDir;
    std::unique_ptr<TolvenmarkFS::FUSEHost> host;
    std::thread loop;
};

TEST_F(SFTPMount, LoadMountAndServeARealServer) {
    std::filesystem::create_directories(root + "/docs");
    writeFile(root + "/docs/readme.txt", "served over sftp\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    if (IsSkipped()) return;


    EXPECT_EQ(readFile(m("docs/readme.txt")), "served over sftp\n");
    writeFile(m("docs/new.txt"), "written through the mount");
    EXPECT_EQ(readFile(root + "/docs/new.txt"), "written through the mount");
    EXPECT_EQ(::mkdir(m("made").c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/made"));
    EXPECT_EQ(::rename(m("docs/new.txt").c_str(), m("made/moved.txt").c_str()), 0);
    EXPECT_EQ(readFile(root + "/made/moved.txt"), "written through the mount");
    EXPECT_EQ(::rmdir(m("made").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(::unlink(m("made/moved.txt").c_str()), 0);
    EXPECT_EQ(::rmdir(m("made").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/made"));
    EXPECT_EQ(::truncate(m("docs/readme.txt").c_str(), 6), 0);
    EXPECT_EQ(readFile(root + "/docs/readme.txt"), "served");

    // The first listing pinned the server's key, and the drive is reported connected.
    auto pinned = store->account(account->id);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->hostKey, server->hostKeyText());
    auto status = CloudCore::MountStatusStore(container.path).read(account->id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, CloudCore::MountStatus::State::connected);

    if (::umount2(mountDir.path.c_str(), 0) != 0) ::umount2(mountDir.path.c_str(), MNT_DETACH);
    loop.join();
    host.reset();
    EXPECT_FALSE(CloudCore::MountStatusStore(container.path).read(account->id)) << "unmount removes the record";
}

TEST_F(SFTPMount, AListingReadBeforeChangesThroughTheMountDoesNotUndoThem) {
    std::filesystem::create_directories(root + "/race");
    for (const char* name : {"a", "b", "c", "d"}) writeFile(root + "/race/" + name, name);
    server->setRelayed(true);
    ASSERT_NO_FATAL_FAILURE(mount());
    if (IsSkipped()) return;
    auto tolvenmark = std::dynamic_pointer_cast<TolvenmarkExtension::TolvenmarkVolume>(volume);
    ASSERT_TRUE(tolvenmark);
    using Names = std::set<std::string>;
    auto names = [&](const std::string& rel) {
        Names out;
        for (const auto& entry : std::filesystem::directory_iterator(m(rel))) out.insert(entry.path().filename());
        return out;
    };
    auto waitFor = [](auto condition) {
        for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    ASSERT_EQ(names("race"), (Names{"a", "b", "c", "d"}));

    // A minute later the folder is answered from what the volume knows while it is listed again in
    // the background. The server reads the folder at once; its answer is held on the way back.
    auto later = CloudCore::now() + std::chrono::seconds(60);
    tolvenmark->setClockForTesting([later] { return later; });
    server->holdNextReply("READDIR", root + "/race");
    EXPECT_EQ(names("race"), (Names{"a", "b", "c", "d"}));
    ASSERT_TRUE(waitFor([&] { return server->nextReplyHeld(); })) << "no listing of the folder was asked for";

    // Meanwhile, through the mount: two files removed, one created, one renamed. Then the old
    // listing arrives.
    ASSERT_EQ(::unlink(m("race/a").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(m("race/b").c_str()), 0) << std::strerror(errno);
    writeFile(m("race/new"), "new");
    ASSERT_EQ(::rename(m("race/c").c_str(), m("race/renamed").c_str()), 0) << std::strerror(errno);
    server->stopHoldingReplies();
    ASSERT_TRUE(waitFor([&] { return !tolvenmark->isRefreshInFlight("/race"); }));
    tolvenmark->setClockForTesting(nullptr);

    // The changes made through the mount stand: listed, looked up, and on the server.
    EXPECT_EQ(names("race"), (Names{"d", "new", "renamed"}));
    struct stat st {};
    for (const char* gone : {"race/a", "race/b", "race/c"}) {
        EXPECT_EQ(::stat(m(gone).c_str(), &st), -1) << gone << " came back";
        EXPECT_EQ(errno, ENOENT) << gone;
    }
    EXPECT_EQ(readFile(m("race/new")), "new");
    EXPECT_EQ(readFile(m("race/renamed")), "c");
    EXPECT_EQ(names("race"), (Names{"d", "new", "renamed"}));

    // Emptied through the mount, the folder goes.
    for (const char* name : {"race/d", "race/new", "race/renamed"})
        ASSERT_EQ(::unlink(m(name).c_str()), 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(::rmdir(m("race").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(std::filesystem::exists(root + "/race"));
}

// Long (minutes under the sanitizers): run with --gtest_also_run_disabled_tests. A tree of several
// thousand files copied onto the drive with rsync and removed with rm -rf, three times: folders
// listed by rsync are listed again in the background while rm empties them, and no removal is
// undone by such a listing.
TEST_F(SFTPMount, DISABLED_RsyncThenRemoveATreeThreeTimes) {
    if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsync is not installed";
    TempDir source;
    int files = 0;
    for (int d = 0; d < 40; ++d)
        for (int s = 0; s < 3; ++s) {
            auto folder = source.path / ("d" + std::to_string(d)) / ("s" + std::to_string(s));
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 50; ++f, ++files)
                writeFile(folder / ("f" + std::to_string(f)), std::string(std::size_t(files * 37 % 8192), 'x'));
        }
    ASSERT_NO_FATAL_FAILURE(mount());
    if (IsSkipped()) return;
    for (int run = 1; run <= 3; ++run) {
        std::string copy = "rsync -rlt " + source.path.string() + "/ " + m("tree") + "/ 2>&1";
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(std::system(copy.c_str()), 0) << "run " << run << ": rsync failed";
        auto copied = std::chrono::steady_clock::now();
        ASSERT_EQ(std::system(("rm -rf " + m("tree") + " 2>&1").c_str()), 0) << "run " << run << ": rm -rf failed";
        auto removed = std::chrono::steady_clock::now();
        EXPECT_FALSE(std::filesystem::exists(root + "/tree")) << "run " << run;
        using Seconds = std::chrono::duration<double>;
        std::printf("run %d: %d files, rsync %.1f s, rm -rf %.1f s\n", run, files,
                    Seconds(copied - started).count(), Seconds(removed - copied).count());
    }
}

}  // namespace
}  // namespace TolvenmarkTests
