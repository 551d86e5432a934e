#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CloudCore {

// Raw contents of files, keys and wire messages.
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesFrom(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringFrom(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace CloudCore
