// The mount command end to end: a real account in a private data directory, its secret in the
// Secret Service, a real OpenSSH server on loopback, and the command's own process serving a real
// FUSE mount until it gets SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "tests/fs/FUSEMount.h"
#include "tests/support/MountedDrive.h"
#include "tests/support/SSHDServer.h"

using namespace std::chrono_literals;
using TolvenmarkFSTests::mountInfo;
using TolvenmarkFSTests::TemporaryMountpoint;

namespace {

// The mount command running in the foreground, its stderr collected in a file.
class MountProcess {
public:
    // The stderr.log path is built twice, once for the child's redirection and once for log().
    // Both must name the same file, or the failure messages come out empty.
    MountProcess(const std::vector<std::string>& arguments, const std::string& dataHome)
        : pid_(TolvenmarkTest::startTool(arguments, dataHome, {}, {"/dev/null", std::nullopt, dataHome + "/stderr.log", false})),
          logPath_(dataHome + "/stderr.log") {}
    // A test that stops early on a failed ASSERT still leaves no child behind: it is killed, then
    // reaped. The check on pid_ matters, because kill(-1, ...) would signal every process this
    // user may signal.
    ~MountProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Polls without blocking. A child can be reaped just once, so its status is kept in status_
    // and pid_ becomes -1; later calls answer from that. An exit with 0 gives 0, a death by
    // SIGTERM (15) gives 143. A child that never started counts as exited, with status_ still -1.
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }
    void signal(int number) {
        if (pid_ > 0) kill(pid_, number);
    }
    // Gives the exit status, or -1 when the time runs out. After a timeout the child is still
    // running and is left to the destructor.
    int wait(std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (exited()) return status_;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // Reads the file afresh on each call, so it also works while the child is running. A missing
    // file gives an empty string.
    std::string log() const {
        std::ifstream in(logPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    // Set by exited() when it reaps the child; -1 until then.
    int status_ = -1;
    std::string logPath_;
};

// An absent file gives a marker instead of an empty string, so a failed comparison shows whether
// the file was missing or empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A command that could not mount: skipped where the kernel refuses FUSE mounts, a failure anywhere else.
#define mountFailed(process)                                                                      \
    do {                                                                                          \
        if (auto refused = TolvenmarkFSTests::fuseMountRefusedReason())                           \
            GTEST_SKIP() << "FUSE mounts are refused here: " << *refused;                         \
        FAIL() << "the mount command did not mount: " << (process).log();                         \
    } while (false)

// Polls the mount table for up to 30 seconds and stops early once the process has ended, so a
// refused mount is reported quickly. On false the caller goes to mountFailed, which returns from
// the function it stands in and so belongs in the test body itself.
bool waitForMount(MountProcess& process, const std::string& mountpoint) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (mountInfo(mountpoint)) return true;
        if (process.exited()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Gives each test its own data directory and mountpoint. An account has to be saved before the
// command starts, since the command is told just an id and looks the rest up under the same data
// directory.
class MountCommandEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = TolvenmarkFSTests::fuseUnavailableReason()) GTEST_SKIP() << "FUSE is not usable here (" << *reason << ")";
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no Secret Service session (run under tests/support/with-keyring.sh)";
        }
        // The store written here must be the one the child opens, so the path is formed from the
        // data home the child is started with.
        container_ = dataHome_.path() + "/" + std::string(CloudCore::SharedContainer::appGroupID);
    }

    // Stores the account and its private key and returns the account. Its id is random, and the
    // tests build both the mount argument and the expected mount source from it.
    TolvenmarkSFTP::SFTPAccount saveAccount(int port, const std::string& root, bool readOnly,
                                            const TolvenmarkSFTP::SFTPCredentials& credentials) {
        TolvenmarkSFTP::SFTPAccount account(CloudCore::UUID::random(), "Test Drive", "127.0.0.1", port, "root",
                                            TolvenmarkSFTP::SFTPAccount::AuthMethod::privateKey, root, std::nullopt,
                                            CloudCore::now(), readOnly);
        TolvenmarkSFTP::AccountStore store(container_);
        store.upsert(account, false);
        store.saveCredentials(credentials, account);
        return account;
    }

    TemporaryMountpoint dataHome_;
    TemporaryMountpoint mountpoint_;
    std::string container_;
};

TEST_F(MountCommandEndToEnd, ServesAnSFTPDriveUntilSIGTERM) {
    std::string whyNot;
    auto server = TolvenmarkTest::SSHDServer::start(&whyNot);
    if (!server) GTEST_SKIP() << "no OpenSSH server here: " << whyNot;
    auto key = TolvenmarkTest::SSHDServer::generateKey(dataHome_.path(), "ed25519", 0, "");
    ASSERT_TRUE(key);
    // The key has to be authorized before the command starts, or its login would be turned down.
    server->authorize(key->publicKey);
    std::string remote = server->dataDirectory();
    mkdir(remote.c_str(), 0755);
    std::ofstream(remote + "/existing.txt") << "from the server\n";
    auto account = saveAccount(server->port(), remote, false, TolvenmarkSFTP::SFTPCredentials(std::nullopt, key->privateKey));

    std::string mp = mountpoint_.path();
    MountProcess process({"mount", "tolvenmark://" + account.id.uuidString(), mp, "-f"}, dataHome_.path());
    if (!waitForMount(process, mp)) mountFailed(process);
    auto info = mountInfo(mp);
    EXPECT_EQ(info->source, "tolvenmark:" + account.id.uuidString());
    EXPECT_EQ(info->fileSystemType, "fuse.tolvenmarkfs");

    EXPECT_EQ(readFile(mp + "/existing.txt"), "from the server\n");
    { std::ofstream(mp + "/new.txt") << "written through the mount\n"; }
    // The stream above is a temporary, closed at the end of its statement, so the data has been
    // handed to the mount before the server's own copy is read.
    EXPECT_EQ(readFile(remote + "/new.txt"), "written through the mount\n");
    ASSERT_EQ(mkdir((mp + "/folder").c_str(), 0755), 0) << std::strerror(errno) << "\n" << process.log();
    ASSERT_EQ(rename((mp + "/new.txt").c_str(), (mp + "/folder/moved.txt").c_str()), 0);
    EXPECT_EQ(readFile(remote + "/folder/moved.txt"), "written through the mount\n");
    EXPECT_EQ(readFile(mp + "/folder/moved.txt"), "written through the mount\n");
    struct statvfs vfs {};
    EXPECT_EQ(statvfs(mp.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bsize, 4096u);
    // The file goes first because rmdir refuses a directory that still has entries.
    ASSERT_EQ(unlink((mp + "/folder/moved.txt").c_str()), 0);
    ASSERT_EQ(rmdir((mp + "/folder").c_str()), 0);
    struct stat st {};
    EXPECT_NE(stat((remote + "/folder").c_str(), &st), 0);

    process.signal(SIGTERM);
    // Exit status 0 shows the signal was handled: a process simply killed by SIGTERM would give
    // 143 here.
    EXPECT_EQ(process.wait(), 0) << process.log();
    EXPECT_FALSE(mountInfo(mp));
}

TEST_F(MountCommandEndToEnd, AReadOnlyAccountMountsReadOnly) {
    // No server is needed to mount: the load reaches none.
    auto account = saveAccount(1, "/", true, TolvenmarkSFTP::SFTPCredentials(std::nullopt, "unused key"));
    std::string mp = mountpoint_.path();
    MountProcess process({"mount", account.id.uuidString(), mp, "-f"}, dataHome_.path());
    if (!waitForMount(process, mp)) mountFailed(process);
    // Searching from position 0 matches just a leading "ro", not the same letters inside a word
    // such as "errors".
    EXPECT_EQ(mountInfo(mp)->options.rfind("ro", 0), 0u);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mp.c_str(), &vfs), 0);
    EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);
    EXPECT_EQ(vfs.f_bavail, 0u);  // a read-only drive offers no space
    process.signal(SIGINT);
    EXPECT_EQ(process.wait(), 0) << process.log();
    EXPECT_FALSE(mountInfo(mp));
}

// Without -f the process started here ends while another one goes on serving. MountProcess knows
// nothing of that one, so the test has to unmount the drive itself.
TEST_F(MountCommandEndToEnd, WithoutForegroundTheCommandReturnsOnceMounted) {
    auto account = saveAccount(1, "/", true, TolvenmarkSFTP::SFTPCredentials(std::nullopt, "unused key"));
    std::string mp = mountpoint_.path();
    MountProcess process({"mount", "tolvenmark://" + account.id.uuidString(), mp}, dataHome_.path());
    int status = process.wait();
    if (status != 0) mountFailed(process);
    // The server stays behind, serving the mount, until it is unmounted.
    auto info = mountInfo(mp);
    // Looked up once, without polling: the command's return already promises that the mount is
    // there.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source, "tolvenmark:" + account.id.uuidString());
    struct stat st {};
    EXPECT_EQ(stat(mp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    bool unmounted = false;
    // An unmount can be refused while the mount is briefly busy, so it is tried up to 100 times,
    // 20 ms apart, about two seconds in all.
    for (int attempt = 0; attempt < 100 && !unmounted; attempt++) {
        unmounted = TolvenmarkFSTests::unmountPath(mp, false) == 0;
        if (!unmounted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(unmounted);
    EXPECT_FALSE(mountInfo(mp));
}

}  // namespace
