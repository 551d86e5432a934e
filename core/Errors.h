#pragma once
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/MountStatus.h"

namespace CloudCore {

// Base of every error the system throws: a user-facing description.
// what() is safe to call from several threads on one shared error (a failed fetch hands the same
// exception to every waiting reader): the text is made once, under the error's own lock.
class Error : public std::exception {
public:
    Error() = default;
    Error(const Error& other) noexcept : std::exception(other) {}
    Error& operator=(const Error& other) noexcept {
        std::exception::operator=(other);
        std::lock_guard lock(whatLock_);
        what_.reset();
        return *this;
    }

    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::mutex whatLock_;
    mutable std::shared_ptr<const std::string> what_;
};

// A plain POSIX error: an errno value and an optional description.
class POSIXError : public Error {
public:
    explicit POSIXError(int code, std::string message = {}) : code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    // The description given when the error was made (may be empty).
    const std::string& message() const { return message_; }
    std::string description() const override;

private:
    int code_;
    std::string message_;
};

// The contract of a provider's error: the POSIX code it is answered with and the drive state it implies.
class ProviderFailure {
public:
    virtual ~ProviderFailure() = default;
    virtual int posixCode() const = 0;
    virtual MountStatus::State mountState() const = 0;
};

}  // namespace CloudCore
