#pragma once
#include <string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CloudCore {

// Raw contents of files, keys and wire messages.
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesFrom(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringFrom(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Overwrites secret bytes (keys, passwords) in a way the compiler keeps, then empties the value.
// The whole allocation is overwritten: also what an earlier, longer content or a move left in it.
inline void wipe(Bytes& bytes) {
    bytes.resize(bytes.capacity());
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}
inline void wipe(std::string& text) {
    text.resize(text.capacity());
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace CloudCore
