/*
 * Builds an error's text on the first what() call and keeps it, so the returned pointer outlives
 * the call.
 */
#include "core/Errors.h"

#include <cstring>

namespace CloudCore {

const char* Error::what() const noexcept {
    try {
        std::lock_guard lock(whatLock_);
        if (!what_) what_ = std::make_shared<const std::string>(description());
        return what_->c_str();
    } catch (...) {
        // Building the text may throw, but what() must not.
        return "error";
    }
}

std::string POSIXError::description() const {
    if (!message_.empty()) return message_;
    return std::string(std::strerror(code_));
}

}  // namespace CloudCore
