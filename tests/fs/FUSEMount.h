#pragma once
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs/FUSEHost.h"
#include "tests/fs/MemoryVolume.h"

namespace TolvenmarkFSTests {

// Why FUSE cannot be used here, or nothing when /dev/fuse opens.
std::optional<std::string> fuseUnavailableReason();

// Why the kernel refuses FUSE mounts here, or nothing when it accepts them. Asked after a mount
// failed: it makes a bare FUSE mount of its own on a scratch folder (mount(2) as root,
// fusermount3 otherwise) and takes it away at once. Tests skip only when /dev/fuse is missing or
// this gives a reason; any other failure to mount is a failure.
std::optional<std::string> fuseMountRefusedReason();

// Unmounts a path: `lazy` detaches it even while busy. Gives 0 or an errno.
int unmountPath(const std::string& path, bool lazy);

// The mountinfo line of a mount point: file-system type, source and mount options.
struct MountInfo {
    std::string fileSystemType;
    std::string source;
    std::string options;
};
std::optional<MountInfo> mountInfo(const std::string& mountpoint);

// A fresh temporary directory, removed with its contents (after a lazy unmount) on destruction.
class TemporaryMountpoint {
public:
    TemporaryMountpoint();
    ~TemporaryMountpoint();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A memory volume served by a FUSEHost on its own thread. Always cleans up.
class MountedVolume {
public:
    explicit MountedVolume(std::shared_ptr<MemoryVolume> volume, FUSEHostOptions options = {});
    ~MountedVolume();

    // Mounts and starts serving; the error text when it could not.
    std::optional<std::string> start();
    // Unmounts (waiting for the file system to be idle, then lazily) and waits for serve().
    void stop(bool lazy = false);

    const std::string& mountpoint() const { return mountpoint_.path(); }
    std::string path(const std::string& relative) const { return mountpoint() + "/" + relative; }
    MemoryVolume& volume() { return *volume_; }
    FUSEHost& host() { return *host_; }
    int serveResult() const { return serveResult_; }
    bool serving() const { return loop_.joinable(); }

private:
    TemporaryMountpoint mountpoint_;
    std::shared_ptr<MemoryVolume> volume_;
    std::unique_ptr<FUSEHost> host_;
    std::thread loop_;
    int serveResult_ = -1;
};

}  // namespace TolvenmarkFSTests
