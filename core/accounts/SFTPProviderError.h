#pragma once
#include <string>

#include "core/Errors.h"
#include "core/MountStatus.h"

namespace TolvenmarkSFTP {

// The error of the SFTP subsystem (also thrown by the account store). Each case carries a
// user-facing description, the POSIX code the volume answers with, and the drive state it implies.
class SFTPProviderError : public CloudCore::Error, public CloudCore::ProviderFailure {
public:
    enum class Kind {
        invalidConfiguration,
        unsupportedKeyType,
        hostKeyMismatch,
        connectionFailed,
        notConnected,
        authenticationFailed,
        timedOut,
        unsupportedOperation,
    };

    static SFTPProviderError invalidConfiguration(std::string message) { return {Kind::invalidConfiguration, std::move(message)}; }
    static SFTPProviderError unsupportedKeyType(std::string keyType) { return {Kind::unsupportedKeyType, std::move(keyType)}; }
    static SFTPProviderError hostKeyMismatch(std::string expected, std::string actual) {
        return {Kind::hostKeyMismatch, std::move(expected), std::move(actual)};
    }
    static SFTPProviderError connectionFailed(std::string detail) { return {Kind::connectionFailed, std::move(detail)}; }
    static SFTPProviderError notConnected() { return {Kind::notConnected}; }
    static SFTPProviderError authenticationFailed() { return {Kind::authenticationFailed}; }
    static SFTPProviderError timedOut() { return {Kind::timedOut}; }
    static SFTPProviderError unsupportedOperation() { return {Kind::unsupportedOperation}; }

    Kind kind() const { return kind_; }
    // The first payload: message, key type, expected key or detail (empty when the case has none).
    const std::string& payload() const { return first_; }
    // hostKeyMismatch only: the key the server presented.
    const std::string& actualKey() const { return second_; }
    const std::string& expectedKey() const { return first_; }

    std::string errorDescription() const;
    std::string description() const override { return errorDescription(); }
    int posixCode() const override;
    CloudCore::MountStatus::State mountState() const override;

    friend bool operator==(const SFTPProviderError& a, const SFTPProviderError& b) {
        return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    SFTPProviderError(Kind kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
    Kind kind_;
    std::string first_;
    std::string second_;
};

}  // namespace TolvenmarkSFTP
