#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MountStatus.h"
#include "core/UUID.h"
#include "core/accounts/SFTPAccount.h"

namespace SFTPMountTest {

// An SFTP drive mounted by the real mount command: an account (key login) in a private data
// directory, its secret in the Secret Service, and `tolvenmarkfs mount <id> <mountpoint> -f`
// running as a child process until the drive is dropped. Other accounts of the same data
// directory (a vault on the drive) can be mounted in its place.
class SFTPMountedDrive {
public:
    // Saves the account and starts the command; mounted() tells whether the mount appeared.
    SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly);
    // Saves the account without starting the command (mount() starts it).
    struct Deferred {};
    SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly, Deferred);
    ~SFTPMountedDrive();
    SFTPMountedDrive(const SFTPMountedDrive&) = delete;
    SFTPMountedDrive& operator=(const SFTPMountedDrive&) = delete;

    // Waits (bounded) for the mount to show in the mount table; false when the command ended or
    // nothing appeared in time.
    bool waitUntilMounted();
    // Ends the command with SIGTERM and waits for it; its exit status, -1 when it did not end.
    int stop();
    // Stops the command and starts it again for the same account and mount point.
    bool remount();
    // Stops the command (if it runs) and starts it for another account of the data directory,
    // which it serves from now on; waits until mounted.
    bool mount(const CloudCore::UUID& account);
    // Ends the command with SIGKILL, as a crash would, and clears the dead mount it leaves.
    void kill();
    // Runs the command with other arguments in the drive's environment, `input` on its standard
    // input; its exit status, its standard output and error in the strings given.
    int runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output = nullptr,
                std::string* errors = nullptr) const;

    const std::string& mountpoint() const { return mountpoint_; }
    std::string path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
    const std::string& container() const { return container_; }
    const CloudCore::UUID& accountID() const { return account_.id; }
    // The account the command serves (the drive's own unless mount() chose another).
    const CloudCore::UUID& mountedID() const { return mounted_; }
    // The served account as the accounts file holds it now.
    std::optional<TolvenmarkSFTP::SFTPAccount> storedAccount() const;
    // The served account's status record, if one is written.
    std::optional<CloudCore::MountStatus> status() const;
    // Waits (bounded) until the status record reports the state; the last record read.
    std::optional<CloudCore::MountStatus> waitForStatus(CloudCore::MountStatus::State state,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The command's standard error so far.
    std::string log() const;

private:
    void spawn();
    bool exited();
    std::vector<std::string> environment() const;
    // Starts the command with the arguments in the drive's environment; its pid, -1 when it could not.
    pid_t start(std::vector<std::string> arguments, const posix_spawn_file_actions_t& actions) const;

    std::string dataHome_;
    std::string mountpoint_;
    std::string container_;
    TolvenmarkSFTP::SFTPAccount account_;
    CloudCore::UUID mounted_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Bytes the same for the same seed, for files written and checked by the tests.
CloudCore::Bytes randomBytes(std::size_t size, unsigned seed);
// A whole file's bytes (empty when it can't be read).
CloudCore::Bytes readBytes(const std::string& path);

// Runs a program (looked up in PATH) with arguments; its exit status, or -1 when it could not run.
// Its standard error goes to the given string when one is passed.
int runProgram(const std::vector<std::string>& arguments, std::string* errorOutput = nullptr);

}  // namespace SFTPMountTest
