#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/UUID.h"
#include "platform/fs/FSDirectoryEntryPacker.h"
#include "platform/fs/FSError.h"
#include "platform/fs/FSFileName.h"
#include "platform/fs/FSItem.h"
#include "platform/fs/FSItemAttributes.h"
#include "platform/fs/FSKernelCacheInvalidator.h"
#include "platform/fs/FSMutableFileDataBuffer.h"
#include "platform/fs/FSStatFSResult.h"

namespace TolvenmarkFS {

struct FSVolumeIdentifier {
    CloudCore::UUID uuid;
    friend bool operator==(const FSVolumeIdentifier&, const FSVolumeIdentifier&) = default;
};

// Options of activation, deactivation and mounting (not consulted by our volumes).
struct FSTaskOptions {
    std::vector<std::string> taskOptions;
};

// Flags of a synchronisation request.
using FSSyncFlags = int;

// Context of the cache-mode open, close and upgrade requests.
struct FSContext {
    // The open completes the creation of its item by the same request (an open(2) with O_CREAT
    // that made the file).
    bool completesCreation = false;
};

// Open modes: a bit set.
using FSVolumeOpenModes = std::uint32_t;
inline constexpr FSVolumeOpenModes FSVolumeOpenModeRead = 1;
inline constexpr FSVolumeOpenModes FSVolumeOpenModeWrite = 2;

// Policy of setXattrNamed: 0 always set, 1 must create, 2 must replace, 3 delete.
using FSSetXattrPolicy = std::uint32_t;
inline constexpr FSSetXattrPolicy FSSetXattrPolicyAlwaysSet = 0;
inline constexpr FSSetXattrPolicy FSSetXattrPolicyMustCreate = 1;
inline constexpr FSSetXattrPolicy FSSetXattrPolicyMustReplace = 2;
inline constexpr FSSetXattrPolicy FSSetXattrPolicyDelete = 3;

enum class FSVolumeCaseFormat : int { sensitive = 0, insensitive = 1, insensitiveCasePreserving = 2 };

class FSVolumeSupportedCapabilities {
public:
    void setDoesNotSupportVolumeSizes(bool v) { doesNotSupportVolumeSizes_ = v; }
    void setDoesNotSupportSettingFilePermissions(bool v) { doesNotSupportSettingFilePermissions_ = v; }
    void setCaseFormat(FSVolumeCaseFormat v) { caseFormat_ = v; }
    bool doesNotSupportVolumeSizes() const { return doesNotSupportVolumeSizes_; }
    bool doesNotSupportSettingFilePermissions() const { return doesNotSupportSettingFilePermissions_; }
    FSVolumeCaseFormat caseFormat() const { return caseFormat_; }

private:
    bool doesNotSupportVolumeSizes_ = false;
    bool doesNotSupportSettingFilePermissions_ = false;
    FSVolumeCaseFormat caseFormat_ = FSVolumeCaseFormat::sensitive;
};

struct FSOpenItemResult {
    bool grantedCoherency = false;
};
struct FSUpgradeItemResult {
    bool grantedCoherency = false;
};

// Reply handlers. Each must be called exactly once; copies share one answer. The host refuses a
// second call, and a handler dropped without being called answers EIO.
using FSErrorReply = std::function<void(std::optional<FSError>)>;
using FSItemReply = std::function<void(std::shared_ptr<FSItem>, std::optional<FSError>)>;
using FSItemNameReply = std::function<void(std::shared_ptr<FSItem>, std::optional<FSFileName>, std::optional<FSError>)>;
using FSNameReply = std::function<void(std::optional<FSFileName>, std::optional<FSError>)>;
using FSAttributesReply = std::function<void(std::optional<FSItemAttributes>, std::optional<FSError>)>;
using FSEnumerateReply = std::function<void(FSDirectoryVerifier, std::optional<FSError>)>;
using FSByteCountReply = std::function<void(std::size_t, std::optional<FSError>)>;
using FSDataReply = std::function<void(std::optional<CloudCore::Bytes>, std::optional<FSError>)>;
using FSXattrNamesReply = std::function<void(std::optional<std::vector<FSFileName>>, std::optional<FSError>)>;
using FSOpenItemReply = std::function<void(std::optional<FSOpenItemResult>, std::optional<FSError>)>;
using FSUpgradeItemReply = std::function<void(std::optional<FSUpgradeItemResult>, std::optional<FSError>)>;
using FSVoidReply = std::function<void()>;

// Base class of a volume. A volume also adopts the operation interfaces of
// platform/fs/FSVolumeOperations.h; the host finds them with dynamic_cast.
class FSVolume {
public:
    FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
        : volumeID_(std::move(volumeID)), volumeName_(std::move(volumeName)) {}
    virtual ~FSVolume() = default;
    FSVolume(const FSVolume&) = delete;
    FSVolume& operator=(const FSVolume&) = delete;

    const FSVolumeIdentifier& volumeID() const { return volumeID_; }
    const FSFileName& volumeName() const { return volumeName_; }

    // Whether the mount is made read-only (the kernel then refuses changes on its own).
    virtual bool mountsReadOnly() const { return false; }

    // Asks the kernel to drop what it caches for the item (see FSKernelCacheInvalidator for the
    // thread rule). Without an installed invalidator (not mounted) the kernel holds nothing:
    // success.
    std::optional<FSError> setCacheStateForItem(const FSItem& item, std::int64_t cacheMode,
                                                std::int64_t coherencyType, std::int64_t coherencyAction);

    // Installed by the host while mounted; nullptr removes it.
    void setKernelCacheInvalidator(std::shared_ptr<FSKernelCacheInvalidator> invalidator);

private:
    FSVolumeIdentifier volumeID_;
    FSFileName volumeName_;
    std::mutex invalidatorMutex_;
    std::shared_ptr<FSKernelCacheInvalidator> invalidator_;
};

}  // namespace TolvenmarkFS
