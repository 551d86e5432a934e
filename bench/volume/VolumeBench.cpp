// Sequential read and write of one large file and create/stat/remove of many small files, through a
// FUSE mount of a volume over the local-folder provider and directly on that folder, reported as
// ratios (mount time / folder time) in one run.
//
//   volume_bench [--size-mib N] [--files N] [--dir PATH]
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/BlockCache.h"
#include "core/MetadataStore.h"
#include "extension/TolvenmarkVolume.h"
#include "platform/fs/FUSEHost.h"
#include "tests/support/LocalFolderProvider.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the wall time of one run of work, and its success through ok. A failed run still yields
// a time, so the caller has to look at ok before trusting the number.
double seconds(const std::function<bool()>& work, bool& ok) {
    auto start = Clock::now();
    ok = work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One random 1 MiB chunk is written over and over. The fixed seed gives the folder and the mount
// the same bytes, and filling the chunk costs both sides the same.
bool writeSequential(const std::string& path, std::size_t bytes) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    std::mt19937 rng(7);
    for (auto& c : chunk) c = static_cast<char>(rng());
    std::size_t done = 0;
    while (done < bytes) {
        // A short write is accepted and the next one starts at the chunk's beginning again, which
        // does no harm since only the length is checked later. If the first of 2,097,152 bytes'
        // writes takes 1,000,000, the next two ask for 1,048,576 and 48,576.
        auto n = ::write(fd, chunk.data(), std::min(chunk.size(), bytes - done));
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A file system may report a delayed write error only at close, so its result decides success
    // too.
    return ::close(fd) == 0;
}

// Reads to the end of the file and then compares the total, so a file that is too short or too
// long fails. The content itself is not compared.
bool readSequential(const std::string& path, std::size_t bytes) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    std::size_t done = 0;
    for (;;) {
        auto n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == bytes;
}

// O_EXCL makes an existing name an error, so the directory must hold none of f0 to f(count-1)
// beforehand. The 16 bytes written are the size statFiles expects.
bool createFiles(const std::string& dir, int count) {
    for (int i = 0; i < count; ++i) {
        int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return false;
        if (::write(fd, "0123456789abcdef", 16) != 16) return false;
        ::close(fd);
    }
    return true;
}

// Has to run between createFiles and removeFiles with the same directory and count. Checking the
// size as well as the result catches a mount that reports wrong attributes.
bool statFiles(const std::string& dir, int count) {
    struct stat st {};
    for (int i = 0; i < count; ++i)
        if (::stat((dir + "/f" + std::to_string(i)).c_str(), &st) != 0 || st.st_size != 16) return false;
    return true;
}

bool removeFiles(const std::string& dir, int count) {
    for (int i = 0; i < count; ++i)
        if (::unlink((dir + "/f" + std::to_string(i)).c_str()) != 0) return false;
    return true;
}

// One FUSE mount with the thread that serves it, reusable by calling start() and stop() in turn.
// stop() must come before a second start() or destruction, because assigning to or destroying a
// joinable std::thread ends the program.
struct Mount {
    std::shared_ptr<TolvenmarkExtension::TolvenmarkVolume> volume;
    std::unique_ptr<TolvenmarkFS::FUSEHost> host;
    std::thread loop;
    std::string mountpoint;

    bool start(const std::filesystem::path& folder, const std::filesystem::path& state, const std::string& point) {
        mountpoint = point;
        // The volume and its block cache share this one provider.
        auto provider = std::make_shared<TolvenmarkTests::LocalFolderProvider>(folder);
        TolvenmarkExtension::VolumeConfiguration c;
        c.provider = provider;
        // The metadata database lives in the state directory, so a later start() with the same
        // directory opens the same file, while the block cache object is new each time.
        c.metadata = std::make_shared<CloudCore::MetadataStore>((state / "metadata.sqlite").string());
        c.cache = std::make_shared<CloudCore::BlockCache>(16, 2, 4194304, 0, 1, provider);
        c.volumeName = "bench";
        c.volumeID = CloudCore::UUID::random();
        volume = TolvenmarkExtension::TolvenmarkVolume::make(std::move(c));
        TolvenmarkFS::FUSEHostOptions options;
        options.mountpoint = mountpoint;
        host = std::make_unique<TolvenmarkFS::FUSEHost>(volume, options);
        // Mounting comes before the thread starts, so a failure can be returned to the caller.
        // Resetting host then turns stop() into a no-op.
        if (auto error = host->mount()) {
            std::fprintf(stderr, "mount failed: %s\n", error->description().c_str());
            host.reset();
            return false;
        }
        // serve() needs its own thread so that the caller can make file calls on the mount point
        // meanwhile. The lambda holds this, so the Mount must stay in place until stop().
        loop = std::thread([this] { host->serve(); });
        return true;
    }

    // The order matters: unmounting lets serve() return, the join waits for that, and only then
    // are the host and the volume it uses released.
    void stop() {
        if (!host) return;
        // A plain unmount is tried first, then a lazy detach for a busy mount, then fusermount3,
        // which also works for a user who may not call umount2.
        if (::umount2(mountpoint.c_str(), 0) != 0 && ::umount2(mountpoint.c_str(), MNT_DETACH) != 0)
            std::system(("fusermount3 -u -z '" + mountpoint + "' >/dev/null 2>&1").c_str());
        if (loop.joinable()) loop.join();
        host.reset();
        volume.reset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t sizeMiB = 1024;
    int files = 1000;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--size-mib") sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
        else if (flag == "--files") files = std::atoi(argv[i + 1]);
        else if (flag == "--dir") base = argv[i + 1];
    }
    std::random_device rd;
    // The random suffix gives each run its own directory under base.
    auto work = base / ("tm-volume-bench-" + std::to_string(rd()));
    auto folder = work / "folder";
    auto state = work / "state";
    auto point = work / "mnt";
    for (auto& d : {folder, state, point}) std::filesystem::create_directories(d);

    Mount mount;
    if (!mount.start(folder, state, point.string())) {
        std::filesystem::remove_all(work);
        return 77;
    }
    const std::size_t bytes = sizeMiB << 20;
    struct Row {
        std::string name;
        double folder = 0, mounted = 0;
        bool ok = true;
    };
    std::vector<Row> rows;
    // Runs the same body on the plain folder first and then on the mount point, and stores both
    // times in one row. The row is kept even if a side fails, and is then marked in the report.
    auto measure = [&](const std::string& name, const std::function<bool(const std::string&)>& body,
                       const std::function<void()>& between = {}) {
        Row row{name};
        bool ok1, ok2;
        row.folder = seconds([&] { return body(folder.string()); }, ok1);
        if (between) between();
        row.mounted = seconds([&] { return body(point.string()); }, ok2);
        row.ok = ok1 && ok2;
        rows.push_back(row);
    };

    // Made directly in the folder, so that neither side's time includes creating it. Through the
    // mount it appears as point/big.
    std::filesystem::create_directories(folder / "big");
    // The mounted write goes to a second file, so that each side writes a new file.
    measure("sequential write " + std::to_string(sizeMiB) + " MiB",
            [&](const std::string& root) {
                return writeSequential(root + (root == folder.string() ? "/big/a" : "/big/b"), bytes);
            });
    // A fresh mount, so the mounted read starts with nothing cached in the kernel or the volume.
    mount.stop();
    // The same folder and state are used again, so big/a and big/b from the write test are there
    // to be read.
    if (!mount.start(folder, state, point.string())) return 1;
    measure("sequential read " + std::to_string(sizeMiB) + " MiB",
            [&](const std::string& root) {
                return readSequential(root + (root == folder.string() ? "/big/a" : "/big/b"), bytes);
            });
    std::filesystem::remove_all(folder / "big");
    // Both sides end up in the same folder and use the same file names, so each gets its own
    // directory. Otherwise the mounted run would meet the f0 made by the local run and fail on
    // O_EXCL.
    std::filesystem::create_directories(folder / "local");
    std::filesystem::create_directories(folder / "mounted");
    auto dirOf = [&](const std::string& root) { return root + (root == folder.string() ? "/local" : "/mounted"); };
    // These three depend on their order: stat and remove work on the files that create left
    // behind.
    measure("create " + std::to_string(files) + " small files", [&](const std::string& root) { return createFiles(dirOf(root), files); });
    measure("stat " + std::to_string(files) + " small files", [&](const std::string& root) { return statFiles(dirOf(root), files); });
    measure("remove " + std::to_string(files) + " small files", [&](const std::string& root) { return removeFiles(dirOf(root), files); });
    // Unmounting comes first because the mount point lies inside work, and remove_all would
    // otherwise descend into the live mount.
    mount.stop();
    std::filesystem::remove_all(work);

    std::printf("%-32s %12s %12s %8s\n", "operation", "folder (s)", "mount (s)", "ratio");
    bool allOK = true;
    for (const auto& r : rows) {
        // The ratio is mount time over folder time, so 0.5 s against 1.5 s prints 3.00 and larger
        // means a slower mount. A folder time of zero prints 0.00.
        std::printf("%-32s %12.3f %12.3f %8.2f%s\n", r.name.c_str(), r.folder, r.mounted,
                    r.folder > 0 ? r.mounted / r.folder : 0.0, r.ok ? "" : "  FAILED");
        allOK = allOK && r.ok;
    }
    // One failed row on either side is enough for a nonzero exit status.
    return allOK ? 0 : 1;
}
