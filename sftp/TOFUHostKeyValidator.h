#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace TolvenmarkSFTP {

// Host-key trust on first use, one per connection attempt. With no expected key the presented
// key is accepted and captured; with one, only an equal key (compared as exact text) is accepted.
class TOFUHostKeyValidator {
public:
    // An empty expected key is no key.
    explicit TOFUHostKeyValidator(std::optional<std::string> expectedKey)
        : expectedKey_(expectedKey && !expectedKey->empty() ? std::move(expectedKey) : std::nullopt) {}

    // One-line OpenSSH text of a host key blob in SSH wire form: the type name from the blob, one
    // space and the padded Base64 of the blob. Nothing for a blob that does not start with a name.
    static std::optional<std::string> hostKeyText(const std::uint8_t* blob, std::size_t size);

    // Validates the presented key; throws HostKeyMismatchError when it is refused.
    void validate(const std::string& presentedKey);

    std::optional<std::string> capturedKey() const;
    std::optional<std::pair<std::string, std::string>> mismatch() const;  // (expected, actual)
    const std::optional<std::string>& expectedKey() const { return expectedKey_; }

private:
    mutable std::mutex lock_;
    const std::optional<std::string> expectedKey_;
    std::optional<std::string> capturedKey_;
    std::optional<std::pair<std::string, std::string>> mismatch_;
};

}  // namespace TolvenmarkSFTP
