#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Dates.h"
#include "core/Unicode.h"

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

    friend bool operator==(const SFTPEntry& a, const SFTPEntry& b) {
        return CloudCore::unicode::canonicallyEqual(a.name, b.name) && CloudCore::unicode::canonicallyEqual(a.path, b.path) &&
               a.isDirectory == b.isDirectory && a.isSymbolicLink == b.isSymbolicLink && a.size == b.size &&
               a.modified == b.modified && a.permissions == b.permissions && a.uid == b.uid && a.gid == b.gid;
    }
};

}  // namespace TolvenmarkSFTP
