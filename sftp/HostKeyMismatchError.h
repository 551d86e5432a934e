#pragma once
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// The host-key validator's refusal: the pinned key and the key the server presented. The
// transport turns it into SFTPProviderError::hostKeyMismatch with the same two keys.
struct HostKeyMismatchError : CloudCore::Error {
    HostKeyMismatchError(std::string expected, std::string actual)
        : expected(std::move(expected)), actual(std::move(actual)) {}
    std::string expected;
    std::string actual;
    std::string description() const override { return "host key mismatch"; }
};

}  // namespace TolvenmarkSFTP
