/*
 * Starts the test host as a real child process and checks what becomes of its mount after SIGTERM,
 * SIGINT and SIGKILL. HostProcess spawns the program and collects its output. A test first waits
 * for the line "mounted", then uses the mountpoint through ordinary system calls, sends a signal,
 * and reads the host's remaining output and exit status. The mountpoint belongs to the fixture, so
 * it outlives the hosts a test starts on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tests/fs/FUSEMount.h"

extern char** environ;

using namespace TolvenmarkFSTests;
using namespace std::chrono_literals;

namespace {

// The test host in a child process, its standard output on a pipe.
class HostProcess {
public:
    // If the pipe or the spawn fails, pid_ is -1 and started() returns false, so a test checks
    // started() before it uses the object.
    HostProcess(const std::string& mountpoint, int readDelayMs) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec, but the copy made as descriptor 1 is not, so it is the
        // one end the child keeps.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string delay = std::to_string(readDelayMs);
        std::string program = FS_TEST_HOST;
        std::string point = mountpoint;
        char* argv[] = {program.data(), point.data(), delay.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its own copy of the write end, or readLine would not see the end of
        // file when the child is gone.
        close(fds[1]);
        out_ = fds[0];
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }

    // Reads one line of the child's output, waiting at most the time-out.
    std::string readLine(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // One read may bring several lines or part of one, so whatever follows the newline
            // stays in buffer_ for the next call. A line already buffered is returned even when
            // the time is up.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void signal(int number) { kill(pid_, number); }

    // The exit status, or -1 when the child did not end in time.
    int wait(std::chrono::milliseconds timeout = 20s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The child is reaped and its id may be reused, so the destructor must not signal
                // it any more.
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                // As in a shell, death by a signal becomes 128 plus its number: SIGKILL is 9,
                // which gives 137.
                return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

std::string readWhole(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // The error text is made before close, which may change errno. An error replaces the bytes
    // read so far, and its "<open" or "<read" prefix is what the pending-request test looks for.
    std::string result = n < 0 ? "<read: " + std::string(std::strerror(errno)) + ">" : out;
    close(fd);
    return result;
}

class FUSEHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = fuseUnavailableReason()) GTEST_SKIP() << "FUSE is not usable here (" << *reason << ")";
    }
    // The test host printed something else than "mounted": skipped where the kernel refuses FUSE
    // mounts, a failure anywhere else.
    static void mountFailed(const std::string& line) {
        // GTEST_SKIP and FAIL return from this function alone, so callers write "return
        // mountFailed(line)" to leave the test as well.
        if (auto refused = fuseMountRefusedReason()) GTEST_SKIP() << "FUSE is not usable here (" << *refused << ")";
        FAIL() << "the test host could not mount (" << line << ")";
    }
    TemporaryMountpoint mountpoint_;
};

TEST_F(FUSEHostProcessTest, SignalsUnmountCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Both passes use the same mountpoint, so the SIGINT pass also relies on the SIGTERM pass
        // having unmounted it.
        HostProcess host(mountpoint_.path(), 0);
        ASSERT_TRUE(host.started());
        std::string line = host.readLine();
        if (line != "mounted") return mountFailed(line);
        EXPECT_EQ(readWhole(mountpoint_.path() + "/hello"), "hello world\n");
        host.signal(sig);
        EXPECT_EQ(host.readLine(), "unmounts=1 deactivations=1 outstanding=0");
        EXPECT_EQ(host.wait(), 0);
        EXPECT_FALSE(mountInfo(mountpoint_.path()));
    }
}

TEST_F(FUSEHostProcessTest, SignalWhileARequestIsPendingStillAnswersItOnce) {
    HostProcess host(mountpoint_.path(), 500);
    ASSERT_TRUE(host.started());
    std::string line = host.readLine();
    if (line != "mounted") return mountFailed(line);
    auto reader = std::async(std::launch::async, [&] { return readWhole(mountpoint_.path() + "/hello"); });
    // The signal must come after this line; sent sooner, it could end the mount before the read
    // got there.
    ASSERT_EQ(host.readLine(), "reading") << "the read reached the volume";
    host.signal(SIGTERM);
    // The read ends either with its data or with the aborted connection; it never hangs.
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    std::string result = reader.get();
    EXPECT_TRUE(result == "hello world\n" || result.rfind("<read", 0) == 0 || result.rfind("<open", 0) == 0) << result;
    EXPECT_EQ(host.readLine(), "unmounts=1 deactivations=1 outstanding=0");
    EXPECT_EQ(host.wait(), 0);
    EXPECT_FALSE(mountInfo(mountpoint_.path()));
}

TEST_F(FUSEHostProcessTest, ACrashedHostLeavesENOTCONNUntilCleanedUp) {
    {
        HostProcess host(mountpoint_.path(), 0);
        ASSERT_TRUE(host.started());
        std::string line = host.readLine();
        if (line != "mounted") return mountFailed(line);
        host.signal(SIGKILL);
        EXPECT_EQ(host.wait(), 128 + SIGKILL);
    }
    struct stat st {};
    // The kernel keeps a mount whose server has died, so the path still leads to it and fails
    // until it is unmounted. A successful stat is mapped to 0 so that an old errno cannot pass for
    // the result.
    EXPECT_EQ(stat(mountpoint_.path().c_str(), &st) == 0 ? 0 : errno, ENOTCONN);
    EXPECT_EQ(unmountPath(mountpoint_.path(), true), 0);
    EXPECT_EQ(stat(mountpoint_.path().c_str(), &st), 0);
    EXPECT_FALSE(mountInfo(mountpoint_.path()));
}

}  // namespace
