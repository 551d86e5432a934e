#pragma once
#include <string>

#include "core/Errors.h"

namespace CloudCore {

// The error of the upload queue. prepareFailed and stepFailed carry SQLite's message (or
// "unknown error"), openFailed the database path; invalidUUID is declared but raised by no operation
// (a stored id that is not a UUID makes its row unreadable instead).
class UploadQueueError : public Error {
public:
    enum class Kind { openFailed, prepareFailed, stepFailed, invalidUUID, notOpen };

    static UploadQueueError openFailed(std::string path) { return {Kind::openFailed, std::move(path)}; }
    static UploadQueueError prepareFailed(std::string message) { return {Kind::prepareFailed, std::move(message)}; }
    static UploadQueueError stepFailed(std::string message) { return {Kind::stepFailed, std::move(message)}; }
    static UploadQueueError invalidUUID(std::string text) { return {Kind::invalidUUID, std::move(text)}; }
    static UploadQueueError notOpen() { return {Kind::notOpen, {}}; }

    Kind kind() const { return kind_; }
    // The path, SQLite's message or the offending text; empty for notOpen.
    const std::string& payload() const { return payload_; }

    // The error has no description of its own: the generic text naming the type and the case's number.
    std::string description() const override;

    friend bool operator==(const UploadQueueError& a, const UploadQueueError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    UploadQueueError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

}  // namespace CloudCore
