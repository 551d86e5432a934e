#include "tests/fs/FUSEMount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace TolvenmarkFSTests {

std::optional<std::string> fuseUnavailableReason() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    close(fd);
    return std::nullopt;
}

namespace {

int runFusermount(const std::string& path, bool lazy) {
    std::vector<std::string> args = {"fusermount3", "-u", "-q"};
    if (lazy) args.push_back("-z");
    args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EBUSY;
}

}  // namespace

int unmountPath(const std::string& path, bool lazy) {
    if (geteuid() == 0) {
        if (umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
        int error = errno;
        if (error != EPERM) return error;
    }
    return runFusermount(path, lazy);
}

std::optional<MountInfo> mountInfo(const std::string& mountpoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options;
        fields >> id >> parent >> device >> root >> point >> options;
        if (point != mountpoint) continue;
        std::string field;
        while (fields >> field && field != "-") {
        }
        MountInfo info;
        fields >> info.fileSystemType >> info.source;
        info.options = options;
        return info;
    }
    return std::nullopt;
}

TemporaryMountpoint::TemporaryMountpoint() {
    char pattern[] = "/tmp/tolvenmark-fs-XXXXXX";
    char* made = mkdtemp(pattern);
    path_ = made ? made : "";
}

TemporaryMountpoint::~TemporaryMountpoint() {
    if (path_.empty()) return;
    if (mountInfo(path_)) unmountPath(path_, true);
    rmdir(path_.c_str());
}

MountedVolume::MountedVolume(std::shared_ptr<MemoryVolume> volume, FUSEHostOptions options) : volume_(std::move(volume)) {
    options.mountpoint = mountpoint_.path();
    options.shutdownTimeout = std::chrono::seconds(10);
    host_ = std::make_unique<FUSEHost>(volume_, options);
}

MountedVolume::~MountedVolume() {
    stop(true);
    host_.reset();
}

std::optional<std::string> MountedVolume::start() {
    if (auto reason = fuseUnavailableReason()) return reason;
    if (auto error = host_->mount()) return "mount failed: " + error->description();
    loop_ = std::thread([this] { serveResult_ = host_->serve(); });
    return std::nullopt;
}

void MountedVolume::stop(bool lazy) {
    if (!loop_.joinable()) return;
    bool done = false;
    if (!lazy) {
        for (int attempt = 0; attempt < 100 && !done; attempt++) {
            done = unmountPath(mountpoint(), false) == 0;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!done) unmountPath(mountpoint(), true);
    loop_.join();
}

}  // namespace TolvenmarkFSTests
