// The whole road on a real SFTP server: the load builds the volume from the accounts file and the
// Secret Service, the FUSE host mounts it, and system calls reach a private OpenSSH server on
// loopback.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

TEST(SFTPMount, LoadMountAndServeARealServer) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no Secret Service on the session bus: run under tests/support/with-keyring.sh";
    if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) GTEST_SKIP() << "FUSE is not usable here: " << *reason;
    std::string whyNot;
    auto server = TolvenmarkTest::SSHDServer::start(&whyNot);
    if (!server) GTEST_SKIP() << "a private OpenSSH server cannot start here: " << whyNot;
    auto key = TolvenmarkTest::SSHDServer::generateKey(server->directory(), "ed25519", 0, "");
    ASSERT_TRUE(key);
    server->authorize(key->publicKey);
    std::string root = server->dataDirectory() + "/drive";
    std::filesystem::create_directories(root + "/docs");
    writeFile(root + "/docs/readme.txt", "served over sftp\n");

    TempDir container;
    AccountStore store(container.path);
    SFTPAccount account(CloudCore::UUID::random(), "Server", "127.0.0.1", server->port(), server->user(),
                        SFTPAccount::AuthMethod::privateKey, root, std::nullopt, CloudCore::now(), false);
    store.upsert(account, true);
    SFTPCredentials credentials;
    credentials.privateKey = key->privateKey;
    store.saveCredentials(credentials, account);

    TolvenmarkFileSystem fileSystem(container.path);
    Waiter<std::shared_ptr<TolvenmarkFS::FSVolume>, std::optional<FSError>> loaded;
    fileSystem.loadResource(std::make_shared<TolvenmarkFS::FSGenericURLResource>("tolvenmark://" + account.id.uuidString()),
                            {}, loaded.reply());
    auto [volume, error] = loaded.get();
    ASSERT_FALSE(error) << error->description();

    TempDir mountDir;
    TolvenmarkFS::FUSEHostOptions options;
    options.mountpoint = mountDir.path.string();
    auto host = std::make_unique<TolvenmarkFS::FUSEHost>(volume, options);
    if (auto mountError = host->mount()) {
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason()) GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;
        FAIL() << "the volume could not be mounted: " << mountError->description();
    }
    std::thread loop([&] { host->serve(); });
    // However the test ends (a failed assertion returns early), the mount goes and the loop is joined.
    struct Unmounter {
        const std::filesystem::path& mountpoint;
        std::thread& loop;
        ~Unmounter() {
            if (!loop.joinable()) return;
            if (::umount2(mountpoint.c_str(), 0) != 0) ::umount2(mountpoint.c_str(), MNT_DETACH);
            loop.join();
        }
    } unmounter{mountDir.path, loop};
    auto m = [&](const std::string& rel) { return (mountDir.path / rel).string(); };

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
    auto pinned = store.account(account.id);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->hostKey, server->hostKeyText());
    auto status = CloudCore::MountStatusStore(container.path).read(account.id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, CloudCore::MountStatus::State::connected);

    if (::umount2(mountDir.path.c_str(), 0) != 0) ::umount2(mountDir.path.c_str(), MNT_DETACH);
    loop.join();
    host.reset();
    EXPECT_FALSE(CloudCore::MountStatusStore(container.path).read(account.id)) << "unmount removes the record";
}

}  // namespace
}  // namespace TolvenmarkTests
