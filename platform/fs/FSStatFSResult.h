/*
 * Holds the space and file figures a volume reports, filled through setters and read back through
 * getters. The fields are independent: nothing derives used bytes from total and free, or checks
 * that they add up, so whoever fills the object must keep them consistent. The type name is fixed
 * at construction.
 */
#pragma once
#include <cstdint>
#include <string>

namespace TolvenmarkFS {

// A volume's statistics. Byte counts are what the host turns into block counts.
class FSStatFSResult {
public:
    explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName_(std::move(fileSystemTypeName)) {}

    void setBlockSize(std::uint64_t v) { blockSize_ = v; }
    void setIoSize(std::uint64_t v) { ioSize_ = v; }
    void setTotalBytes(std::uint64_t v) { totalBytes_ = v; }
    void setFreeBytes(std::uint64_t v) { freeBytes_ = v; }
    void setAvailableBytes(std::uint64_t v) { availableBytes_ = v; }
    void setUsedBytes(std::uint64_t v) { usedBytes_ = v; }
    void setTotalFiles(std::uint64_t v) { totalFiles_ = v; }
    void setFreeFiles(std::uint64_t v) { freeFiles_ = v; }

    const std::string& fileSystemTypeName() const { return fileSystemTypeName_; }
    std::uint64_t blockSize() const { return blockSize_; }
    std::uint64_t ioSize() const { return ioSize_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    std::uint64_t freeBytes() const { return freeBytes_; }
    std::uint64_t availableBytes() const { return availableBytes_; }
    std::uint64_t usedBytes() const { return usedBytes_; }
    std::uint64_t totalFiles() const { return totalFiles_; }
    std::uint64_t freeFiles() const { return freeFiles_; }

private:
    std::string fileSystemTypeName_;
    // The one figure that does not start at 0, so a division by it works even when no block size
    // was set: 1048576 bytes give 256 blocks.
    std::uint64_t blockSize_ = 4096;
    std::uint64_t ioSize_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t freeBytes_ = 0;
    std::uint64_t availableBytes_ = 0;
    std::uint64_t usedBytes_ = 0;
    std::uint64_t totalFiles_ = 0;
    std::uint64_t freeFiles_ = 0;
};

}  // namespace TolvenmarkFS
