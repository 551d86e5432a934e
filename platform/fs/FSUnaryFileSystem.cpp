/*
 * Cuts the host out of a resource URL, and guards the container status with a mutex so that
 * threads can read and set it concurrently.
 */
#include "platform/fs/FSUnaryFileSystem.h"

namespace TolvenmarkFS {

std::optional<std::string> FSGenericURLResource::host() const {
    auto scheme = url_.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string rest = url_.substr(scheme + 3);
    auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (auto colon = authority.find(':'); colon != std::string::npos) authority = authority.substr(0, colon);
    if (authority.empty()) return std::nullopt;
    return authority;
}

FSContainerStatus FSUnaryFileSystem::containerStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void FSUnaryFileSystem::setContainerStatus(FSContainerStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

}  // namespace TolvenmarkFS
