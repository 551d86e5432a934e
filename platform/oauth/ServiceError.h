#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "core/Errors.h"
#include "core/MountStatus.h"

namespace TolvenmarkOAuth {

// What one kind of a cloud service's error says: its description (for a kind that carries a
// message, the text put before the message; for a server error, the text before the status), the
// POSIX code the volume answers with and the drive state it implies (connected: the error says
// nothing about the connection).
struct ServiceErrorCase {
    std::string_view text;
    int posixCode;
    CloudCore::MountStatus::State mountState;
};

// The machinery of the one error type of a cloud service's client (GoogleDriveError,
// DropboxError): its kinds with their payloads, the description, the POSIX code, the mount state
// and equality. `Derived` names the error type; `KindType` its kinds, which include network,
// authenticationFailed, invalidConfiguration and forbidden (each with a message), server (with a
// status and a message), notFound, rateLimited and readOnly (without payload). `Derived` says
// what each kind says through `static ServiceErrorCase caseOf(Kind)`.
template <class Derived, class KindType>
class ServiceError : public CloudCore::Error, public CloudCore::ProviderFailure {
public:
    using Kind = KindType;

    static Derived network(std::string message) { return make(Kind::network, 0, std::move(message)); }
    static Derived authenticationFailed(std::string message) {
        return make(Kind::authenticationFailed, 0, std::move(message));
    }
    static Derived invalidConfiguration(std::string message) {
        return make(Kind::invalidConfiguration, 0, std::move(message));
    }
    static Derived forbidden(std::string message) { return make(Kind::forbidden, 0, std::move(message)); }
    static Derived server(int status, std::string message) { return make(Kind::server, status, std::move(message)); }
    static Derived notFound() { return make(Kind::notFound); }
    static Derived rateLimited() { return make(Kind::rateLimited); }
    static Derived readOnly() { return make(Kind::readOnly); }

    Kind kind() const { return kind_; }
    // The HTTP status of a server error (0 for every other kind).
    int status() const { return status_; }
    // The message of the kinds that carry one (empty for the others).
    const std::string& message() const { return message_; }

    std::string errorDescription() const {
        std::string text(Derived::caseOf(kind_).text);
        if (kind_ == Kind::server) return text + std::to_string(status_) + ": " + message_;
        return text + message_;
    }
    std::string description() const override { return errorDescription(); }
    int posixCode() const override { return Derived::caseOf(kind_).posixCode; }
    CloudCore::MountStatus::State mountState() const override { return Derived::caseOf(kind_).mountState; }

    // The same kind with equal payloads.
    friend bool operator==(const Derived& a, const Derived& b) {
        return a.kind() == b.kind() && a.status() == b.status() && a.message() == b.message();
    }

protected:
    // For the kinds a service adds to the common ones.
    static Derived make(Kind kind, int status = 0, std::string message = {}) {
        Derived error;
        error.kind_ = kind;
        error.status_ = status;
        error.message_ = std::move(message);
        return error;
    }
    ServiceError() = default;

private:
    Kind kind_{};
    int status_ = 0;
    std::string message_;
};

}  // namespace TolvenmarkOAuth
