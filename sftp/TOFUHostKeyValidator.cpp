#include "sftp/TOFUHostKeyValidator.h"

#include "sftp/HostKeyMismatchError.h"
#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP {

std::optional<std::string> TOFUHostKeyValidator::hostKeyText(const std::uint8_t* blob, std::size_t size) {
    if (!blob) return std::nullopt;
    sshwire::Reader reader(blob, size);
    auto type = reader.text();
    if (!type || type->empty()) return std::nullopt;
    for (char c : *type)
        if (c <= ' ' || c > '~') return std::nullopt;
    return *type + " " + sshwire::base64Encode(blob, size);
}

void TOFUHostKeyValidator::validate(const std::string& presentedKey) {
    std::optional<HostKeyMismatchError> refusal;
    {
        std::lock_guard guard(lock_);
        if (!expectedKey_) {
            capturedKey_ = presentedKey;
        } else if (*expectedKey_ != presentedKey) {
            mismatch_ = std::make_pair(*expectedKey_, presentedKey);
            refusal.emplace(*expectedKey_, presentedKey);
        }
    }
    if (refusal) throw *refusal;
}

std::optional<std::string> TOFUHostKeyValidator::capturedKey() const {
    std::lock_guard guard(lock_);
    return capturedKey_;
}

std::optional<std::pair<std::string, std::string>> TOFUHostKeyValidator::mismatch() const {
    std::lock_guard guard(lock_);
    return mismatch_;
}

}  // namespace TolvenmarkSFTP
