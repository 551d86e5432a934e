#pragma once
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// A JSON value that is not a valid account record or accounts file: a required key missing, a value
// of the wrong type, or a text that is no UUID or names no known case. The description says where
// ("accounts[1].kind") and what is wrong; it never quotes more than a short piece of the value.
class AccountCodingError : public CloudCore::Error {
public:
    explicit AccountCodingError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    std::string description() const override { return message_; }

    // The same error, its location prefixed with the given key path ("accounts[2]").
    AccountCodingError within(const std::string& location) const;

private:
    std::string message_;
};

}  // namespace TolvenmarkSFTP
