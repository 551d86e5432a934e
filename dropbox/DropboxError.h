#pragma once
#include <string>

#include "core/Errors.h"
#include "core/MountStatus.h"

namespace TolvenmarkDropbox {

// The one error of the Dropbox provider, thrown by its OAuth client, token source, API client and
// the provider itself. Each case carries a user-facing description, the POSIX code the volume
// answers with and the drive state it implies (connected: the error says nothing about the
// connection). Linux has no EAUTH: a sign-in that is no longer valid answers EACCES.
class DropboxError : public CloudCore::Error, public CloudCore::ProviderFailure {
public:
    enum class Kind {
        network,
        authenticationFailed,
        invalidConfiguration,
        forbidden,
        server,
        notFound,
        conflict,
        insufficientSpace,
        rateLimited,
        readOnly,
    };

    static DropboxError network(std::string message) { return {Kind::network, 0, std::move(message)}; }
    static DropboxError authenticationFailed(std::string message) {
        return {Kind::authenticationFailed, 0, std::move(message)};
    }
    static DropboxError invalidConfiguration(std::string message) {
        return {Kind::invalidConfiguration, 0, std::move(message)};
    }
    static DropboxError forbidden(std::string message) { return {Kind::forbidden, 0, std::move(message)}; }
    static DropboxError server(int status, std::string message) { return {Kind::server, status, std::move(message)}; }
    static DropboxError notFound() { return {Kind::notFound}; }
    static DropboxError conflict() { return {Kind::conflict}; }
    static DropboxError insufficientSpace() { return {Kind::insufficientSpace}; }
    static DropboxError rateLimited() { return {Kind::rateLimited}; }
    static DropboxError readOnly() { return {Kind::readOnly}; }
    // `network` for a failed exchange, carrying the failure's description (what() for errors
    // that are not the system's own).
    static DropboxError networkFailure(const std::exception& failure);

    Kind kind() const { return kind_; }
    // The HTTP status of a server error (0 for every other case).
    int status() const { return status_; }
    // The message of the cases that carry one (empty for the others).
    const std::string& message() const { return message_; }

    std::string errorDescription() const;
    std::string description() const override { return errorDescription(); }
    int posixCode() const override;
    CloudCore::MountStatus::State mountState() const override;

    friend bool operator==(const DropboxError& a, const DropboxError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.message_ == b.message_;
    }

private:
    DropboxError(Kind kind, int status = 0, std::string message = {})
        : kind_(kind), status_(status), message_(std::move(message)) {}
    Kind kind_;
    int status_;
    std::string message_;
};

}  // namespace TolvenmarkDropbox
