#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/UUID.h"
#include "platform/fs/FSError.h"
#include "platform/fs/FSVolume.h"

namespace TolvenmarkFS {

// A resource offered to a file system.
class FSResource {
public:
    virtual ~FSResource() = default;
};

// A resource named by a URL, such as tolvenmark://<ACCOUNT-UUID>.
class FSGenericURLResource : public FSResource {
public:
    explicit FSGenericURLResource(std::string url) : url_(std::move(url)) {}
    const std::string& url() const { return url_; }
    // The URL's host: the text between "scheme://" (and any "user@") and the next ":", "/", "?"
    // or "#". Nothing when the URL has no "://" or the host is empty.
    std::optional<std::string> host() const;

private:
    std::string url_;
};

struct FSContainerIdentifier {
    CloudCore::UUID uuid;
    friend bool operator==(const FSContainerIdentifier&, const FSContainerIdentifier&) = default;
};

// The answer to a probe.
struct FSProbeResult {
    enum class Result { notRecognized, recognized, usableButLimited, usable };
    Result result = Result::notRecognized;
    std::optional<std::string> name;
    std::optional<FSContainerIdentifier> containerID;

    static FSProbeResult notRecognizedProbeResult() { return {}; }
    static FSProbeResult usableProbeResult(std::string name, FSContainerIdentifier containerID) {
        return FSProbeResult{Result::usable, std::move(name), containerID};
    }
};

enum class FSContainerStatus { notReady, ready, active, blocked };

using FSProbeReply = std::function<void(std::optional<FSProbeResult>, std::optional<FSError>)>;
using FSLoadReply = std::function<void(std::shared_ptr<FSVolume>, std::optional<FSError>)>;

// A file system that serves one volume per resource.
class FSUnaryFileSystem {
public:
    virtual ~FSUnaryFileSystem() = default;
    FSContainerStatus containerStatus() const;
    void setContainerStatus(FSContainerStatus status);

private:
    mutable std::mutex mutex_;
    FSContainerStatus status_ = FSContainerStatus::notReady;
};

// The operations of a unary file system.
class FSUnaryFileSystemOperations {
public:
    virtual ~FSUnaryFileSystemOperations() = default;
    virtual void probeResource(std::shared_ptr<FSResource> resource, FSProbeReply reply) = 0;
    virtual void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options, FSLoadReply reply) = 0;
    virtual void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                                FSErrorReply reply) = 0;
};

}  // namespace TolvenmarkFS
