#pragma once
#include <string>

#include "core/Errors.h"
#include "core/MountStatus.h"

namespace TolvenmarkGoogle {

// The one error of the Google Drive subsystem, thrown by the HTTP transport, the OAuth client,
// the token source, the Drive REST client and the provider alike. Each case gives a user-facing
// description, the POSIX code the volume answers with and the drive state it implies (connected
// meaning the error says nothing about the connection).
class GoogleDriveError : public CloudCore::Error, public CloudCore::ProviderFailure {
public:
    enum class Kind { network, authenticationFailed, invalidConfiguration, forbidden, server, notFound, rateLimited, readOnly };

    static GoogleDriveError network(std::string message) { return {Kind::network, 0, std::move(message)}; }
    static GoogleDriveError authenticationFailed(std::string message) {
        return {Kind::authenticationFailed, 0, std::move(message)};
    }
    static GoogleDriveError invalidConfiguration(std::string message) {
        return {Kind::invalidConfiguration, 0, std::move(message)};
    }
    static GoogleDriveError forbidden(std::string message) { return {Kind::forbidden, 0, std::move(message)}; }
    static GoogleDriveError server(int status, std::string message) { return {Kind::server, status, std::move(message)}; }
    static GoogleDriveError notFound() { return {Kind::notFound}; }
    static GoogleDriveError rateLimited() { return {Kind::rateLimited}; }
    static GoogleDriveError readOnly() { return {Kind::readOnly}; }

    Kind kind() const { return kind_; }
    // server only: the HTTP status (0 for the other cases).
    int status() const { return status_; }
    // The message payload (empty for the cases without one).
    const std::string& message() const { return message_; }

    std::string errorDescription() const;
    std::string description() const override { return errorDescription(); }
    int posixCode() const override;
    CloudCore::MountStatus::State mountState() const override;

    friend bool operator==(const GoogleDriveError& a, const GoogleDriveError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.message_ == b.message_;
    }

private:
    GoogleDriveError(Kind kind, int status = 0, std::string message = {})
        : kind_(kind), status_(status), message_(std::move(message)) {}
    Kind kind_;
    int status_;
    std::string message_;
};

}  // namespace TolvenmarkGoogle
