/*
 * Gives the file-system tests real FUSE mounts, with the means to probe for them, inspect them and
 * take them away. MountedVolume ties a scratch folder, a volume and a host together: start()
 * mounts and runs the serve loop on its own thread, and stop() unmounts and then joins that
 * thread. Unmounting tries umount2 first as root and goes to fusermount3 otherwise. The probes
 * return a reason when FUSE cannot be used, and mountInfo() reads the mount table so that cleanup
 * can tell whether a folder is still mounted before emptying it.
 */
#include "tests/fs/FUSEMount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Runs fusermount3 with the arguments; its exit status (-1 when it could not run) and, when asked,
// its standard error. Extra environment entries go first.
int runFusermountCommand(std::vector<std::string> args, std::string* errors = nullptr,
                         std::vector<std::string> extraEnvironment = {}, int keepOpen = -1) {
    args.insert(args.begin(), "fusermount3");
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. The same holds for environment and envp below.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = std::move(extraEnvironment);
    for (char** e = environ; *e; e++) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char pattern[] = "/tmp/tolvenmark-fusermount-XXXXXX";
    int errorFD = mkostemp(pattern, O_CLOEXEC);
    // The file loses its name at once but lives as long as a descriptor does, so nothing is left
    // to remove. Unlike a pipe, it cannot fill up and block the child while the parent waits.
    if (errorFD >= 0) unlink(pattern);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errorFD >= 0) posix_spawn_file_actions_adddup2(&actions, errorFD, 2);
    if (keepOpen >= 0) posix_spawn_file_actions_adddup2(&actions, keepOpen, keepOpen);  // clears close-on-exec
    pid_t pid;
    int rc = posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int result = -1;
    if (rc == 0) {
        int status = 0;
        // A signal can interrupt the wait; stopping there would leave the child unreaped and
        // status unset.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137. Negative results
        // are left for a command that never ran.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (errorFD >= 0) {
        if (errors) {
            char buffer[1024];
            // Reads from offset 0 explicitly, because the child shares the file offset and its
            // writes have moved it. Text past the first 1024 bytes is dropped.
            ssize_t n = pread(errorFD, buffer, sizeof buffer, 0);
            errors->assign(buffer, n > 0 ? std::size_t(n) : 0);
            while (!errors->empty() && errors->back() == '\n') errors->pop_back();
        }
        close(errorFD);
    }
    return result;
}

int runFusermount(const std::string& path, bool lazy) {
    std::vector<std::string> args = {"-u", "-q"};
    if (lazy) args.push_back("-z");
    args.push_back(path);
    int status = runFusermountCommand(std::move(args));
    // The exit status carries no errno, so a command that could not run becomes ENOENT and every
    // other failure becomes EBUSY, whatever its cause.
    return status == 0 ? 0 : status < 0 ? ENOENT : EBUSY;
}

}  // namespace

int unmountPath(const std::string& path, bool lazy) {
    if (geteuid() == 0) {
        if (umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
        int error = errno;
        // EPERM can come even to root, for instance in a container, so that case alone goes on to
        // fusermount3.
        if (error != EPERM) return error;
    }
    return runFusermount(path, lazy);
}

std::optional<std::string> fuseMountRefusedReason() {
    if (auto reason = fuseUnavailableReason()) return reason;
    char pattern[] = "/tmp/tolvenmark-fuse-probe-XXXXXX";
    if (!mkdtemp(pattern)) return std::nullopt;  // not the kernel's doing
    const std::string folder = pattern;
    std::optional<std::string> refused;
    if (geteuid() == 0) {
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (mount("tolvenmark-probe", folder.c_str(), "fuse.tolvenmark-probe", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            refused = std::string("the kernel refused a FUSE mount: ") + std::strerror(errno);
        } else {
            close(fd);  // ends the connection: the mount answers nothing, so nothing can wait on it
            fd = -1;
            umount2(folder.c_str(), MNT_DETACH);
        }
        if (fd >= 0) close(fd);
    } else {
        // fusermount3 mounts on behalf of users and hands the device over a socket it is given.
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0) {
            std::string errors;
            // The variable tells fusermount3 which socket to send the device over. The sockets are
            // close-on-exec, so the child's end is also passed as keepOpen; otherwise the number
            // would name a closed descriptor.
            int status = runFusermountCommand({"-o", "rootmode=40000", "--", folder}, &errors,
                                              {"_FUSE_COMMFD=" + std::to_string(sockets[1])}, sockets[1]);
            close(sockets[1]);
            close(sockets[0]);  // drops the device it sent, which ends the connection
            if (status == 0) {
                runFusermount(folder, true);
            } else {
                refused = "fusermount3 could not mount (" + (errors.empty() ? "status " + std::to_string(status) : errors) + ")";
            }
        }
    }
    rmdir(folder.c_str());
    return refused;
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
        // The optional fields vary in number and end at a lone "-". In "41 28 0:52 / /tmp/x
        // rw,nosuid shared:7 - fuse.demo demo rw" the loop skips shared:7, and fuse.demo and demo
        // are read next.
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
    // An empty path records that no folder could be made, and the destructor then does nothing.
    path_ = made ? made : "";
}

TemporaryMountpoint::~TemporaryMountpoint() {
    if (path_.empty()) return;
    if (mountInfo(path_)) unmountPath(path_, true);
    // Whatever a test left in it goes too, but never through a mount that is still there.
    std::error_code ignored;
    if (!mountInfo(path_)) std::filesystem::remove_all(path_, ignored);
    rmdir(path_.c_str());
}

MountedVolume::MountedVolume(std::shared_ptr<MemoryVolume> volume, FUSEHostOptions options) : volume_(std::move(volume)) {
    // These two settings replace whatever the caller passed; the rest of its options stand.
    options.mountpoint = mountpoint_.path();
    options.shutdownTimeout = std::chrono::seconds(10);
    host_ = std::make_unique<FUSEHost>(volume_, options);
}

MountedVolume::~MountedVolume() {
    // The serve thread uses the host, so it has to be joined before the host is destroyed.
    stop(true);
    host_.reset();
}

std::optional<std::string> MountedVolume::start() {
    if (auto reason = fuseUnavailableReason()) return reason;
    if (auto error = host_->mount()) return "mount failed: " + error->description();
    // Mounting has already finished on the calling thread, so its error could be returned; only
    // serving moves here. The thread writes serveResult_, so read it after stop() has joined.
    loop_ = std::thread([this] { serveResult_ = host_->serve(); });
    return std::nullopt;
}

void MountedVolume::stop(bool lazy) {
    // Covers a start() that failed and a second stop(), such as the destructor's after a test's
    // own.
    if (!loop_.joinable()) return;
    bool done = false;
    if (!lazy) {
        // A busy mount gets 100 tries 20 ms apart, about two seconds, before the lazy unmount
        // below.
        for (int attempt = 0; attempt < 100 && !done; attempt++) {
            done = unmountPath(mountpoint(), false) == 0;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!done) unmountPath(mountpoint(), true);
    loop_.join();
}

}  // namespace TolvenmarkFSTests
