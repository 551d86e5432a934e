#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace CloudCore {

// A 128-bit UUID. Its text form is always the upper-case, hyphenated 36 characters.
class UUID {
public:
    UUID() = default;  // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Parses the hyphenated 36-character form in either case; nothing for anything else.
    static std::optional<UUID> parse(std::string_view text);
    // A random (version 4) UUID.
    static UUID random();

    std::string uuidString() const;  // upper case
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace CloudCore

template <>
struct std::hash<CloudCore::UUID> {
    size_t operator()(const CloudCore::UUID& u) const noexcept {
        size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
