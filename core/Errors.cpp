#include "core/Errors.h"

#include <cstring>

namespace CloudCore {

const char* Error::what() const noexcept {
    if (auto text = what_.load()) return text->c_str();
    try {
        auto fresh = std::make_shared<const std::string>(description());
        std::shared_ptr<const std::string> expected;
        if (what_.compare_exchange_strong(expected, fresh)) return fresh->c_str();
        return expected->c_str();
    } catch (...) {
        return "error";
    }
}

std::string POSIXError::description() const {
    if (!message_.empty()) return message_;
    return std::string(std::strerror(code_));
}

}  // namespace CloudCore
