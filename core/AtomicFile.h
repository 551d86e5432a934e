#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"

namespace CloudCore {

// Whole-file reads and atomic replacement: the bytes go to a temporary file beside the target,
// are synced (unless `sync` is false: then the new file survives this process ending, not
// necessarily the system's), and the temporary file is renamed over the target. A failed write
// leaves the previous file untouched. Throws POSIXError on failure.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644,
                         bool sync = true);
inline void writeFileAtomically(const std::filesystem::path& path, const Bytes& contents, unsigned mode = 0644) {
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), mode);
}

// Reads a whole file; nothing when it is missing or unreadable. Refuses files larger than maxSize.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, size_t maxSize = 64u << 20);

}  // namespace CloudCore
