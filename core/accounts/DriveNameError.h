#pragma once
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// A drive-name problem as an error value: its description is the message itself.
class DriveNameError : public CloudCore::Error {
public:
    explicit DriveNameError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return message_; }
    std::string description() const override { return message_; }
    friend bool operator==(const DriveNameError& a, const DriveNameError& b) { return a.message_ == b.message_; }

private:
    std::string message_;
};

}  // namespace TolvenmarkSFTP
