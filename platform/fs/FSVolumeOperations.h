#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/fs/FSVolume.h"

namespace TolvenmarkFS {

// The operation interfaces a volume adopts. Items arrive as std::shared_ptr<FSItem>; an item the
// volume did not make is "foreign" (dynamic_pointer_cast fails). Replies may be made on the
// calling thread before returning or later from any thread.

// Lifecycle, properties, statistics, lookup, enumeration, attributes and namespace changes.
class FSVolumeOperations {
public:
    virtual ~FSVolumeOperations() = default;

    // Properties.
    virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() = 0;
    virtual FSStatFSResult volumeStatistics() = 0;
    virtual std::int64_t maximumLinkCount() { return 1; }
    virtual std::int64_t maximumNameLength() { return 255; }
    virtual bool restrictsOwnershipChanges() { return false; }
    virtual bool truncatesLongNames() { return false; }
    virtual std::int64_t maximumXattrSize() { return 1048576; }
    virtual std::int64_t maximumXattrSizeInBits() { return 21; }
    virtual std::uint64_t maximumFileSize() { return UINT64_MAX; }
    virtual std::int64_t maximumFileSizeInBits() { return 64; }
    virtual bool enableOpenUnlinkEmulation() { return false; }
    virtual std::vector<std::string> requestedMountOptions() { return {}; }

    // Lifecycle. Activation replies the root item.
    virtual void activateWithOptions(const FSTaskOptions& options, FSItemReply reply) = 0;
    virtual void deactivateWithOptions(const FSTaskOptions& options, FSErrorReply reply) = 0;
    virtual void mountWithOptions(const FSTaskOptions& options, FSErrorReply reply) = 0;
    virtual void unmountWithReplyHandler(FSVoidReply reply) = 0;
    virtual void synchronizeWithFlags(FSSyncFlags flags, FSErrorReply reply) = 0;

    // Attributes.
    virtual void getAttributes(const FSItemGetAttributesRequest& desiredAttributes, std::shared_ptr<FSItem> item,
                               FSAttributesReply reply) = 0;
    // The request is shared: the volume marks what it consumed on it (setConsumedAttributes)
    // before replying.
    virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSItem> item,
                               FSAttributesReply reply) = 0;

    // Lookup: replies the item and its name.
    virtual void lookupItemNamed(const FSFileName& name, std::shared_ptr<FSItem> directory, FSItemNameReply reply) = 0;
    // The host no longer uses the item.
    virtual void reclaimItem(std::shared_ptr<FSItem> item, FSErrorReply reply) = 0;
    virtual void readSymbolicLink(std::shared_ptr<FSItem> item, FSNameReply reply) = 0;

    // Namespace changes. The attributes request of a create is shared like setAttributes'.
    virtual void createItemNamed(const FSFileName& name, FSItem::ItemType type, std::shared_ptr<FSItem> directory,
                                 std::shared_ptr<FSItemSetAttributesRequest> newAttributes, FSItemNameReply reply) = 0;
    virtual void createSymbolicLinkNamed(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                         std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                                         const FSFileName& linkContents, FSItemNameReply reply) = 0;
    virtual void createLinkToItem(std::shared_ptr<FSItem> item, const FSFileName& name,
                                  std::shared_ptr<FSItem> directory, FSNameReply reply) = 0;
    virtual void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                            FSErrorReply reply) = 0;
    // overItem: the item the destination name holds now (it is replaced), or nullptr.
    virtual void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                            const FSFileName& sourceName, const FSFileName& destinationName,
                            std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                            FSNameReply reply) = 0;

    // Enumeration from a cookie. providingAttributes is nullptr when no attributes are wanted.
    // Replies the directory's current verifier; a cookie from an older listing is answered with
    // FSError::fileSystem(FSError::invalidDirectoryCookie) and the current verifier.
    virtual void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie startingAtCookie,
                                    FSDirectoryVerifier verifier,
                                    std::shared_ptr<const FSItemGetAttributesRequest> providingAttributes,
                                    std::shared_ptr<FSDirectoryEntryPacker> packer, FSEnumerateReply reply) = 0;
};

// Open and close of files. While isOpenCloseInhibited() is true the host sends neither.
class FSVolumeOpenCloseOperations {
public:
    virtual ~FSVolumeOpenCloseOperations() = default;
    virtual bool isOpenCloseInhibited() = 0;
    virtual void setOpenCloseInhibited(bool inhibited) = 0;
    virtual void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, FSErrorReply reply) = 0;
    // keepingModes: the modes that stay open on the item after this close.
    virtual void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes, FSErrorReply reply) = 0;
};

// File contents.
class FSVolumeReadWriteOperations {
public:
    virtual ~FSVolumeReadWriteOperations() = default;
    // Replies the number of bytes placed at the start of the buffer (0 at or past the end).
    virtual void readFromFile(std::shared_ptr<FSItem> item, std::int64_t offset, std::size_t length,
                              std::shared_ptr<FSMutableFileDataBuffer> buffer, FSByteCountReply reply) = 0;
    virtual void writeContents(CloudCore::Bytes contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                               FSByteCountReply reply) = 0;
    // A write through a handle opened for appending (O_APPEND): the bytes belong at the end of the
    // file as the storage holds it; `offset` is where the kernel believes that end is. The default
    // writes there.
    virtual void appendContents(CloudCore::Bytes contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                                FSByteCountReply reply) {
        writeContents(std::move(contents), std::move(item), offset, std::move(reply));
    }
};

// Extended attributes (the host passes only user.* names, without changing them).
class FSVolumeXattrOperations {
public:
    virtual ~FSVolumeXattrOperations() = default;
    virtual void getXattrNamed(const FSFileName& name, std::shared_ptr<FSItem> item, FSDataReply reply) = 0;
    // value: absent for a delete or a value-less set.
    virtual void setXattrNamed(const FSFileName& name, std::optional<CloudCore::Bytes> value,
                               std::shared_ptr<FSItem> item, FSSetXattrPolicy policy, FSErrorReply reply) = 0;
    virtual void listXattrsOfItem(std::shared_ptr<FSItem> item, FSXattrNamesReply reply) = 0;
};

// Cache-mode open, close and upgrade: the granted coherency decides whether the kernel keeps a
// file's cached pages across opens.
class FSVolumeDataCacheHandler {
public:
    virtual ~FSVolumeDataCacheHandler() = default;
    virtual void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, std::int64_t cacheMode,
                          const FSContext& context, FSOpenItemReply reply) = 0;
    virtual void closeItem(std::shared_ptr<FSItem> item, const FSContext& context, FSVoidReply reply) = 0;
    virtual void upgradeItem(std::shared_ptr<FSItem> item, std::int64_t cacheMode, const FSContext& context,
                             FSUpgradeItemReply reply) = 0;
};

}  // namespace TolvenmarkFS
