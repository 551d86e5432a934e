#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/FSError.h"
#include "platform/fs/FSVolume.h"

namespace TolvenmarkFS {

struct FUSEHostOptions {
    std::string mountpoint;
    // Mount source shown by mount(8) and df; empty: "tolvenmark:" + the volume identifier.
    std::string fsname;
    std::string subtype = "tolvenmarkfs";
    // Mount read-only (also done when the volume asks through mountsReadOnly()).
    bool readOnly = false;
    // libfuse's request trace on stderr.
    bool debug = false;
    unsigned maxThreads = 32;
    // Kernel cache time-outs of entries and attributes, in seconds.
    double entryTimeout = 1.0;
    double attributeTimeout = 1.0;
    // How long activation may take before the mount is given up.
    std::chrono::milliseconds activationTimeout = std::chrono::seconds(120);
    // After the loop ends: how long the volume's unmount/deactivation and unanswered requests are
    // waited for.
    std::chrono::milliseconds shutdownTimeout = std::chrono::seconds(30);
};

// Serves one volume over FUSE 3's low-level interface.
//
//   FUSEHost host(volume, options);
//   if (auto error = host.mount()) ...;   // activates, then mounts
//   host.serve();                         // until unmounted (fusermount3 -u, or a signal
//                                         // after installSignalHandlers()); then the volume's
//                                         // unmount and deactivation run
class FUSEHost {
public:
    struct Statistics {
        std::uint64_t secondRepliesRefused = 0;  // reply handlers called again
        std::uint64_t droppedRepliesAnsweredEIO = 0;  // reply handlers dropped uncalled
        std::uint64_t outstandingRequests = 0;
        std::size_t nodes = 0;  // nodes the kernel holds (besides the root)
    };

    FUSEHost(std::shared_ptr<FSVolume> volume, FUSEHostOptions options);
    ~FUSEHost();  // a host still mounted is unmounted and shut down
    FUSEHost(const FUSEHost&) = delete;
    FUSEHost& operator=(const FUSEHost&) = delete;

    // Activates the volume (waiting for its root item) and mounts it. On failure nothing stays
    // mounted and the error tells why.
    std::optional<FSError> mount();
    // Serves requests until the file system is unmounted or the loop is ended by a signal; then
    // unmounts (if still mounted), runs the volume's unmount and deactivation, and waits for
    // unanswered requests. Returns 0, or the loop's error.
    int serve();
    // SIGINT, SIGTERM and SIGHUP end serve() (process-wide; for the mount command).
    bool installSignalHandlers();

    Statistics statistics() const;
    // Lookup count the kernel holds on the item's node (0 when it holds none).
    std::uint64_t lookupCount(FSItem::Identifier identifier) const;
    bool isMounted() const;

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TolvenmarkFS
