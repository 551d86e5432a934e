#include "tests/sftpmount/SFTPMountedDrive.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>


extern char** environ;

namespace SFTPMountTest {

namespace {

TolvenmarkSFTP::SFTPAccount sftpAccount(int port, const std::string& remoteRoot, bool readOnly) {
    return TolvenmarkSFTP::SFTPAccount(CloudCore::UUID::random(), "Test Drive", "127.0.0.1", port, "root",
                                       TolvenmarkSFTP::SFTPAccount::AuthMethod::privateKey, remoteRoot, std::nullopt,
                                       CloudCore::now(), readOnly);
}

}  // namespace

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly)
    : MountedDrive(sftpAccount(port, remoteRoot, readOnly), TolvenmarkSFTP::SFTPCredentials(std::nullopt, privateKey)) {}

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly,
                                   Deferred)
    : MountedDrive(sftpAccount(port, remoteRoot, readOnly), TolvenmarkSFTP::SFTPCredentials(std::nullopt, privateKey), {},
                   Deferred{}) {}

CloudCore::Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    CloudCore::Bytes bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t value = generator();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

CloudCore::Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return CloudCore::Bytes(std::istreambuf_iterator<char>(in), {});
}

int runProgram(const std::vector<std::string>& arguments, std::string* errorOutput) {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char pattern[] = "/tmp/tolvenmark-sftpmount-err-XXXXXX";
    int errFD = mkstemp(pattern);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFD >= 0) posix_spawn_file_actions_adddup2(&actions, errFD, 2);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int result = -1;
    if (spawned == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (errFD >= 0) {
        close(errFD);
        if (errorOutput) {
            std::ifstream in(pattern);
            std::stringstream s;
            s << in.rdbuf();
            *errorOutput = s.str();
        }
        unlink(pattern);
    }
    return result;
}

}  // namespace SFTPMountTest
