#pragma once
#include <string>

#include "core/Dates.h"

namespace CloudCore {

// Why the latest upload of a drive failed, as shown to the user, and when that was recorded.
struct UploadProblem {
    std::string message;
    Date at{};

    friend bool operator==(const UploadProblem&, const UploadProblem&) = default;
};

}  // namespace CloudCore
