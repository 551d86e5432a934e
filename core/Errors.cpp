#include "core/Errors.h"

#include <cstring>

namespace CloudCore {

const char* Error::what() const noexcept {
    try {
        what_ = description();
    } catch (...) {
        return "error";
    }
    return what_.c_str();
}

std::string POSIXError::description() const {
    if (!message_.empty()) return message_;
    return std::string(std::strerror(code_));
}

}  // namespace CloudCore
