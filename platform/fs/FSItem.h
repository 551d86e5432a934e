#pragma once
#include <cstdint>

namespace TolvenmarkFS {

class FSItemAttributes;
class FSItemSetAttributesRequest;
class FSItemGetAttributesRequest;

// Base class of every item a volume hands to the host. Volumes subclass it and tell their own
// items apart with dynamic_pointer_cast; the host holds items through std::shared_ptr<FSItem>.
class FSItem {
public:
    // 64-bit item identifier. 1 is the root's parent, 2 the root; it is the inode number.
    using Identifier = std::uint64_t;
    static constexpr Identifier invalidIdentifier = 0;
    static constexpr Identifier parentOfRootIdentifier = 1;
    static constexpr Identifier rootDirectoryIdentifier = 2;

    enum class ItemType : int {
        unknown = 0,
        file = 1,
        directory = 2,
        symlink = 3,
        fifo = 4,
        charDevice = 5,
        blockDevice = 6,
        socket = 7,
    };

    // Attribute bits, used in attribute masks (validity, requests, consumed sets).
    struct Attribute {
        static constexpr std::uint64_t type = 1;
        static constexpr std::uint64_t mode = 2;
        static constexpr std::uint64_t linkCount = 4;
        static constexpr std::uint64_t uid = 8;
        static constexpr std::uint64_t gid = 16;
        static constexpr std::uint64_t flags = 32;
        static constexpr std::uint64_t size = 64;
        static constexpr std::uint64_t allocSize = 128;
        static constexpr std::uint64_t fileID = 256;
        static constexpr std::uint64_t parentID = 512;
        static constexpr std::uint64_t accessTime = 1024;
        static constexpr std::uint64_t modifyTime = 2048;
        static constexpr std::uint64_t changeTime = 4096;
        static constexpr std::uint64_t birthTime = 8192;
        static constexpr std::uint64_t backupTime = 16384;
        static constexpr std::uint64_t addedTime = 32768;
    };

    using Attributes = FSItemAttributes;
    using SetAttributesRequest = FSItemSetAttributesRequest;
    using GetAttributesRequest = FSItemGetAttributesRequest;

    FSItem() = default;
    virtual ~FSItem() = default;
    FSItem(const FSItem&) = delete;
    FSItem& operator=(const FSItem&) = delete;

    // The item's identifier; must never change over the item's life.
    virtual Identifier itemIdentifier() const = 0;
};

}  // namespace TolvenmarkFS
