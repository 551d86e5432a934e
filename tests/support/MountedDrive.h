#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MountStatus.h"
#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"

namespace TolvenmarkTest {

// The standard streams of a command started by startTool.
struct ToolFiles {
    std::string input = "/dev/null";
    std::optional<std::string> output;  // none: standard output stays this process's
    std::string errors;                 // emptied first unless appending
    bool appendErrors = false;
};

// Starts the command (TOLVENMARKFS_TOOL) with the arguments, in a private data directory: its
// environment holds the directory as home, the sanitizer and session-bus settings of this process
// and the extra entries. The child's pid, -1 when it could not start.
pid_t startTool(const std::vector<std::string>& arguments, const std::string& dataHome,
                const std::vector<std::string>& extraEnvironment, const ToolFiles& files);
// The environment startTool gives the command.
std::vector<std::string> toolEnvironment(const std::string& dataHome, const std::vector<std::string>& extraEnvironment);

// A drive mounted by the real mount command: the account in a private data directory, its secrets
// in the Secret Service, and `tolvenmarkfs mount <id> <mountpoint> -f` running as a child process
// (with the extra environment given) until the drive is dropped. Other accounts of the same data
// directory (a vault on the drive) can be mounted in its place. Needs TOLVENMARKFS_TOOL.
class MountedDrive {
public:
    // Saves the account and its secrets and starts the command; waitUntilMounted() tells whether
    // the mount appeared.
    MountedDrive(TolvenmarkSFTP::SFTPAccount account, const TolvenmarkSFTP::SFTPCredentials& credentials,
                 std::vector<std::string> environment = {});
    // Saves the account and its secrets without starting the command (mount() starts it).
    struct Deferred {};
    MountedDrive(TolvenmarkSFTP::SFTPAccount account, const TolvenmarkSFTP::SFTPCredentials& credentials,
                 std::vector<std::string> environment, Deferred);
    virtual ~MountedDrive();
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    // Waits (bounded) for the mount to show in the mount table; false when the command ended or
    // nothing appeared in time.
    bool waitUntilMounted();
    // Ends the command with SIGTERM and waits for it; its exit status, -1 when it did not end.
    int stop();
    // Ends the command with SIGKILL, as a crash would, and detaches the dead mount.
    void kill();
    // Starts the command again for the same account and mount point (after stop or kill).
    bool remount();
    // Stops the command (if it runs) and starts it for another account of the data directory,
    // which it serves from now on; waits until mounted.
    bool mount(const CloudCore::UUID& account);
    // Runs the command with other arguments in the drive's environment, `input` on its standard
    // input; its exit status, its standard output and error in the strings given.
    int runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output = nullptr,
                std::string* errors = nullptr) const;
    // True while the command runs.
    bool running();

    const std::string& mountpoint() const { return mountpoint_; }
    std::string path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
    const std::string& container() const { return container_; }
    const CloudCore::UUID& accountID() const { return account_.id; }
    // The account the command serves (the drive's own unless mount() chose another).
    const CloudCore::UUID& mountedID() const { return mounted_; }
    // The served account's staging folder in the shared directory.
    std::string stagingDirectory() const;
    // The served account as the accounts file holds it now.
    std::optional<TolvenmarkSFTP::SFTPAccount> storedAccount() const;
    // The served account's status record, if one is written.
    std::optional<CloudCore::MountStatus> status() const;
    // Waits (bounded) until the status record reports the state; the last record read.
    std::optional<CloudCore::MountStatus> waitForStatus(CloudCore::MountStatus::State state,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The served account's upload-problem message, if one is recorded.
    std::optional<std::string> uploadProblem() const;
    // Asks the served drive to upload its staged files now (the host application's retry request).
    void requestRetry() const;
    // The command's environment, for another run of the program on the same data directory.
    std::vector<std::string> environment() const { return toolEnvironment(dataHome_, environment_); }
    // The command's standard error so far.
    std::string log() const;

private:
    void spawn();
    bool exited();

    std::string dataHome_;
    std::string mountpoint_;
    std::string container_;
    TolvenmarkSFTP::SFTPAccount account_;
    std::vector<std::string> environment_;
    CloudCore::UUID mounted_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a program (looked up in PATH) with arguments; its exit status, or -1 when it could not run.
// Its standard error goes to the given string when one is passed.
int runProgram(const std::vector<std::string>& arguments, std::string* errorOutput = nullptr);

// Waits (bounded, polling) until the condition holds; whether it did.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace TolvenmarkTest
