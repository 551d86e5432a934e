/*
 * Tests the mount command at two levels. The first calls the argument parser and the resource
 * normaliser directly and compares their results. The second, built only when TOLVENMARKFS_TOOL is
 * defined, starts that executable and judges it by exit status, stderr and whether a mount
 * appeared. Its child process gets a temporary directory as home and data directory, so the
 * accounts of whoever runs the tests do not affect the outcome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fs/FUSEMount.h"
#include "tools/MountCommand.h"

extern char** environ;

using namespace TolvenmarkTools;

namespace {

TEST(MountCommand, ParsesTheMountCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
        bool foreground;
        bool debug;
    };
    // Note that -d alone also expects foreground, and that after "--" the word "-odd" counts as a
    // resource, not an option. The refused rows cover too few and too many operands, an unknown
    // option, another verb and no arguments.
    const Case cases[] = {
        {{"mount", "tolvenmark://X", "/mnt"}, true, false, false},
        {{"mount", "-f", "tolvenmark://X", "/mnt"}, true, true, false},
        {{"mount", "tolvenmark://X", "/mnt", "-d"}, true, true, true},
        {{"mount", "tolvenmark://X", "/mnt", "-f", "-d"}, true, true, true},
        {{"mount", "--", "-odd", "/mnt"}, true, false, false},
        {{"mount", "tolvenmark://X"}, false, false, false},
        {{"mount", "a", "b", "c"}, false, false, false},
        {{"mount", "a", "b", "-x"}, false, false, false},
        {{"unmount", "a", "b"}, false, false, false},
        {{}, false, false, false},
    };
    for (const auto& c : cases) {
        auto parsed = MountCommand::parse(c.arguments);
        auto* arguments = std::get_if<MountArguments>(&parsed);
        // The row's arguments are printed because nothing else identifies which case failed.
        ASSERT_EQ(arguments != nullptr, c.ok) << ::testing::PrintToString(c.arguments);
        if (!arguments) {
            EXPECT_FALSE(std::get<UsageError>(parsed).message.empty());
            continue;
        }
        EXPECT_EQ(arguments->foreground, c.foreground);
        EXPECT_EQ(arguments->debug, c.debug);
        // Every accepted row must therefore use /mnt as its mountpoint.
        EXPECT_EQ(arguments->mountpoint, "/mnt");
    }
    // Help comes back as a UsageError too; its empty message sets it apart from real mistakes,
    // whose message must not be empty.
    auto help = MountCommand::parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<UsageError>(help));
    EXPECT_TRUE(std::get<UsageError>(help).message.empty());
}

TEST(MountCommand, ResourcesNameTheAccountInEitherCase) {
    const std::string upper = "tolvenmark://0A1B2C3D-0000-4000-8000-00000000ABCD";
    EXPECT_EQ(MountCommand::resourceURL("0a1b2c3d-0000-4000-8000-00000000abcd"), upper);
    EXPECT_EQ(MountCommand::resourceURL("0A1B2C3D-0000-4000-8000-00000000ABCD"), upper);
    EXPECT_EQ(MountCommand::resourceURL("tolvenmark://0a1b2c3d-0000-4000-8000-00000000abcd"), upper);
    EXPECT_EQ(MountCommand::resourceURL("TOLVENMARK://0a1b2c3d-0000-4000-8000-00000000abcd/"), upper);
    // Not an account: left for the load to refuse with its own message.
    EXPECT_EQ(MountCommand::resourceURL("tolvenmark://somewhere"), "tolvenmark://somewhere");
    EXPECT_EQ(MountCommand::resourceURL("nonsense"), "tolvenmark://nonsense");
    // Nothing that could change what the URL names.
    EXPECT_FALSE(MountCommand::resourceURL("tolvenmark://a/b"));
    EXPECT_FALSE(MountCommand::resourceURL("a b"));
    EXPECT_FALSE(MountCommand::resourceURL("user@host"));
    // The explicit length keeps the NUL inside the string; without it the constructor would stop
    // there and test plain "a".
    EXPECT_FALSE(MountCommand::resourceURL(std::string("a\0b", 3)));
}

#ifdef TOLVENMARKFS_TOOL
// Runs the mount command with a private data directory; gives its exit status and stderr.
std::pair<int, std::string> runTool(const std::vector<std::string>& arguments, const std::string& dataHome) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 places on
    // stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
    std::vector<std::string> args = {TOLVENMARKFS_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers refer into args, so args must be complete before this loop; growing it later
    // could move the strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"XDG_DATA_HOME=" + dataHome, "HOME=" + dataHome, "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        // rfind with position 0 can only match at the start, which makes it a prefix test.
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
            entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {-1, ""};
    }
    // Drain the pipe before waiting: a child that fills it would block on writing and never exit.
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal maps to 128 plus its number, as shells do, so signal 11 gives 139.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

TEST(MountCommandTool, ALoadFailurePrintsItsMessageAndMountsNothing) {
    TolvenmarkFSTests::TemporaryMountpoint dataHome;
    TolvenmarkFSTests::TemporaryMountpoint mountpoint;
    // Without -f the error must still reach the stderr and exit status of the process that was
    // started.
    for (bool foreground : {true, false}) {
        std::vector<std::string> arguments = {"mount", "tolvenmark://0a1b2c3d-0000-4000-8000-00000000abcd",
                                              mountpoint.path()};
        if (foreground) arguments.push_back("-f");
        auto [status, err] = runTool(arguments, dataHome.path());
        // A failed spawn returns -1 and would pass this check, so it is the stderr comparison that
        // proves the tool ran.
        EXPECT_NE(status, 0);
        EXPECT_EQ(err, "SFTP account 0A1B2C3D-0000-4000-8000-00000000ABCD was not found.\n");
        EXPECT_FALSE(TolvenmarkFSTests::mountInfo(mountpoint.path()));
    }
    auto [status, err] = runTool({"mount", "tolvenmark://elsewhere", mountpoint.path(), "-f"}, dataHome.path());
    EXPECT_NE(status, 0);
    EXPECT_EQ(err, "No SFTP account was selected for this mount.\n");
    auto usage = runTool({"mount", "only-one"}, dataHome.path());
    // Usage errors have the fixed status 2, whereas load failures need only be nonzero.
    EXPECT_EQ(usage.first, 2);
}
#endif

}  // namespace
