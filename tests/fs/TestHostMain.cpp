// Serves a memory volume until unmounted or signalled, like the mount command does, and reports
// the host's bookkeeping on exit; with a read delay, "reading" when the first read reaches the
// volume. Used by the process tests.
//   fs_test_host <mountpoint> [read-delay-ms]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/fs/FUSEHost.h"
#include "tests/fs/MemoryVolume.h"

using namespace TolvenmarkFSTests;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fs_test_host <mountpoint> [read-delay-ms]\n");
        return 2;
    }
    auto volume = std::make_shared<MemoryVolume>();
    volume->addFile("/", "hello", "hello world\n");
    int readDelay = argc > 2 ? std::atoi(argv[2]) : 0;
    if (readDelay > 0) {
        volume->setDelay("read", std::chrono::milliseconds(readDelay));
        // The first (delayed) read that reaches the volume is announced, so a test can act while
        // it is pending.
        auto announced = std::make_shared<std::atomic<bool>>(false);
        volume->setDispatchObserver([announced](const std::string& operation) {
            if (operation != "read" || announced->exchange(true)) return;
            std::printf("reading\n");
            std::fflush(stdout);
        });
    }
    FUSEHostOptions options;
    options.mountpoint = argv[1];
    options.shutdownTimeout = std::chrono::seconds(10);
    int rc;
    {
        FUSEHost host(volume, options);
        if (auto error = host.mount()) {
            std::fprintf(stderr, "%s\n", error->description().c_str());
            return 1;
        }
        if (!host.installSignalHandlers()) return 1;
        std::printf("mounted\n");
        std::fflush(stdout);
        rc = host.serve();
        auto statistics = host.statistics();
        std::printf("unmounts=%d deactivations=%d outstanding=%llu\n", volume->unmounts.load(),
                    volume->deactivations.load(), static_cast<unsigned long long>(statistics.outstandingRequests));
        std::fflush(stdout);
    }
    return rc;
}
