#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Dates.h"

namespace CloudCore {

// One remote file or directory. Ids are paths relative to the drive root ("/" is the root);
// ids and names are bytes and compare byte for byte (two names that differ only in Unicode
// normalisation are two items, as on the servers).
struct CloudItem {
    std::string id;
    std::optional<std::string> parentID;
    std::string name;
    std::int64_t size = 0;
    Date mtime{};
    bool isDirectory = false;
    std::optional<std::string> hash;
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;

    friend bool operator==(const CloudItem& a, const CloudItem& b);
};

// A drive's capacity. usedBytes never wraps around.
struct CloudSpace {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t availableBytes = 0;

    std::uint64_t usedBytes() const { return freeBytes > totalBytes ? 0 : totalBytes - freeBytes; }
    friend bool operator==(const CloudSpace&, const CloudSpace&) = default;
};

enum class ChangeEventKind { created, modified, deleted };

struct ChangeEvent {
    std::string itemID;
    ChangeEventKind kind;
    std::optional<CloudItem> item;
};

// A half-open range of byte offsets [lowerBound, upperBound).
struct ByteRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const { return upperBound > lowerBound ? upperBound - lowerBound : 0; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace CloudCore

template <>
struct std::hash<CloudCore::CloudItem> {
    size_t operator()(const CloudCore::CloudItem& item) const noexcept;
};
