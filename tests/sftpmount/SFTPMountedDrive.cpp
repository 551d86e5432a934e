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
#include <thread>

#include "core/MountStatusStore.h"
#include "core/SharedContainer.h"
#include "core/accounts/AccountStore.h"
#include "tests/fs/FUSEMount.h"

extern char** environ;

namespace SFTPMountTest {

using namespace std::chrono_literals;

namespace {

std::string makeTemporaryDirectory(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

}  // namespace

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly)
    : SFTPMountedDrive(port, remoteRoot, privateKey, readOnly, Deferred{}) {
    spawn();
}

SFTPMountedDrive::SFTPMountedDrive(int port, const std::string& remoteRoot, const std::string& privateKey, bool readOnly,
                                   Deferred)
    : dataHome_(makeTemporaryDirectory("tolvenmark-sftpmount-home")),
      mountpoint_(makeTemporaryDirectory("tolvenmark-sftpmount-mnt")),
      container_(dataHome_ + "/" + std::string(CloudCore::SharedContainer::appGroupID)),
      account_(CloudCore::UUID::random(), "Test Drive", "127.0.0.1", port, "root",
               TolvenmarkSFTP::SFTPAccount::AuthMethod::privateKey, remoteRoot, std::nullopt, CloudCore::now(), readOnly),
      mounted_(account_.id) {
    std::filesystem::create_directories(container_);
    TolvenmarkSFTP::AccountStore store(container_);
    store.upsert(account_, false);
    store.saveCredentials(TolvenmarkSFTP::SFTPCredentials(std::nullopt, privateKey), account_);
}

SFTPMountedDrive::~SFTPMountedDrive() {
    if (stop() != 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (TolvenmarkFSTests::mountInfo(mountpoint_)) TolvenmarkFSTests::unmountPath(mountpoint_, true);
    rmdir(mountpoint_.c_str());
    // The secrets go with the accounts; the files with the data directory.
    try {
        TolvenmarkSFTP::AccountStore store(container_);
        for (const auto& account : store.accounts()) store.remove(account.id);
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dataHome_, ignored);
}

std::vector<std::string> SFTPMountedDrive::environment() const {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + dataHome_, "HOME=" + dataHome_, "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        for (const char* keep : {"UBSAN_OPTIONS=", "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="}) {
            if (entry.rfind(keep, 0) == 0) env.push_back(entry);
        }
    }
    // The command's exit status is judged, not the per-thread leftovers of its libraries.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("TSAN_OPTIONS=exitcode=0");
    return env;
}

pid_t SFTPMountedDrive::start(std::vector<std::string> arguments, const posix_spawn_file_actions_t& actions) const {
    std::vector<std::string> args = {TOLVENMARKFS_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

void SFTPMountedDrive::spawn() {
    std::string logPath = dataHome_ + "/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_ = start({"mount", mounted_.uuidString(), mountpoint_, "-f"}, actions);
    posix_spawn_file_actions_destroy(&actions);
    status_ = -1;
}

bool SFTPMountedDrive::exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

bool SFTPMountedDrive::waitUntilMounted() {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (TolvenmarkFSTests::mountInfo(mountpoint_)) return true;
        if (exited()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int SFTPMountedDrive::stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (exited()) return status_;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

bool SFTPMountedDrive::remount() {
    if (stop() != 0) return false;
    spawn();
    return waitUntilMounted();
}

bool SFTPMountedDrive::mount(const CloudCore::UUID& account) {
    if (pid_ > 0 && stop() != 0) return false;
    mounted_ = account;
    spawn();
    return waitUntilMounted();
}

void SFTPMountedDrive::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = 128 + SIGKILL;
    }
    if (TolvenmarkFSTests::mountInfo(mountpoint_)) TolvenmarkFSTests::unmountPath(mountpoint_, true);
}

int SFTPMountedDrive::runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output,
                              std::string* errors) const {
    const std::string inPath = dataHome_ + "/tool-in", outPath = dataHome_ + "/tool-out", errPath = dataHome_ + "/tool-err";
    {
        std::ofstream in(inPath, std::ios::binary | std::ios::trunc);
        in << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = start(arguments, actions);
    posix_spawn_file_actions_destroy(&actions);
    int result = -1;
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    if (output) *output = slurp(outPath);
    if (errors) *errors = slurp(errPath);
    std::filesystem::remove(inPath);
    return result;
}

std::optional<TolvenmarkSFTP::SFTPAccount> SFTPMountedDrive::storedAccount() const {
    return TolvenmarkSFTP::AccountStore(container_).account(mounted_);
}

std::optional<CloudCore::MountStatus> SFTPMountedDrive::status() const {
    return CloudCore::MountStatusStore(container_).read(mounted_);
}

std::optional<CloudCore::MountStatus> SFTPMountedDrive::waitForStatus(CloudCore::MountStatus::State state,
                                                                      std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto record = status();
    while (!(record && record->state == state) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        record = status();
    }
    return record;
}

std::string SFTPMountedDrive::log() const {
    std::ifstream in(dataHome_ + "/stderr.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
