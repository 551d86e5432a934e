#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Dates.h"

namespace TolvenmarkSFTP {

// One remote file's attributes as the transport read them.
struct SFTPAttributes {
    bool isDirectory = false;
    bool isSymbolicLink = false;
    std::int64_t size = 0;
    CloudCore::Date modified{};
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;

    friend bool operator==(const SFTPAttributes&, const SFTPAttributes&) = default;
};

// One entry of a directory listing.
struct SFTPEntry {
    std::string name;
    std::string path;
    bool isDirectory = false;
    bool isSymbolicLink = false;
    std::int64_t size = 0;
    CloudCore::Date modified{};
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;

    // Names and paths compare byte for byte: a server keeps two names that differ only in their
    // Unicode normalisation as two entries.
    friend bool operator==(const SFTPEntry&, const SFTPEntry&) = default;
};

}  // namespace TolvenmarkSFTP
