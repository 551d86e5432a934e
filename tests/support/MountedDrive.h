#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/MountStatus.h"
#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"
#include "core/accounts/SFTPCredentials.h"

namespace TolvenmarkTest {

// Starts the mount command (TOLVENMARKFS_TOOL) with the arguments, in a private data directory:
// its environment holds the directory as home, the sanitizer and session-bus settings of this
// process and the extra entries; standard input is /dev/null and standard error goes to logPath
// (emptied first unless appending). The child's pid, -1 when it could not start.
pid_t startTool(const std::vector<std::string>& arguments, const std::string& dataHome,
                const std::vector<std::string>& extraEnvironment, const std::string& logPath, bool appendLog);

// A drive mounted by the real mount command: the account in a private data directory, its secrets
// in the Secret Service, and `tolvenmarkfs mount <id> <mountpoint> -f` running as a child process
// (with the extra environment given) until the drive is dropped. Needs TOLVENMARKFS_TOOL.
class MountedDrive {
public:
    // Saves the account and its secrets and starts the command; waitUntilMounted() tells whether
    // the mount appeared.
    MountedDrive(TolvenmarkSFTP::SFTPAccount account, const TolvenmarkSFTP::SFTPCredentials& credentials,
                 std::vector<std::string> environment = {});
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
    // True while the command runs.
    bool running();

    const std::string& mountpoint() const { return mountpoint_; }
    std::string path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
    const std::string& container() const { return container_; }
    const CloudCore::UUID& accountID() const { return account_.id; }
    // The drive's staging folder in the shared directory.
    std::string stagingDirectory() const;
    // The account as the accounts file holds it now.
    std::optional<TolvenmarkSFTP::SFTPAccount> storedAccount() const;
    // The drive's status record, if one is written.
    std::optional<CloudCore::MountStatus> status() const;
    // Waits (bounded) until the status record reports the state; the last record read.
    std::optional<CloudCore::MountStatus> waitForStatus(CloudCore::MountStatus::State state,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The drive's upload-problem message, if one is recorded.
    std::optional<std::string> uploadProblem() const;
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
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace TolvenmarkTest
