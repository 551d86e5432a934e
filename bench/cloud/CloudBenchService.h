#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/MountedDrive.h"

namespace TolvenmarkBench {

// A cloud service's local fake as the cloud mount benchmark drives it: one fresh fake per service,
// its content laid out before the mount, and the mount command started on a new account of it.
// Paths are relative to the drive's root, "/"-separated, with their folders made first.
class CloudBenchService {
public:
    virtual ~CloudBenchService() = default;

    // The service's name in the report's title.
    virtual std::string title() const = 0;
    virtual void addFolder(const std::string& path) = 0;
    virtual void addFile(const std::string& path, const std::string& content) = 0;
    // True when the fake holds exactly this content at the path.
    virtual bool holds(const std::string& path, const std::string& content) const = 0;
    // Every later request waits this long before it is answered.
    virtual void setLatency(std::chrono::milliseconds latency) = 0;
    virtual void clearRequests() = 0;
    // Requests the fake answered since the last clearRequests().
    virtual int requests() const = 0;
    // The mount command serving a new account of this fake; waitUntilMounted() is left to the caller.
    virtual std::unique_ptr<TolvenmarkTest::MountedDrive> mount() = 0;
};

std::unique_ptr<CloudBenchService> makeGoogleDriveBenchService();
std::unique_ptr<CloudBenchService> makeDropboxBenchService();

}  // namespace TolvenmarkBench
