#pragma once
#include <string>

#include "core/Errors.h"

namespace CloudCore {

// The error of the metadata store. prepareFailed and stepFailed carry SQLite's message (or
// "unknown error"), openFailed the database path; bindFailed is declared but raised by no operation.
class MetadataStoreError : public Error {
public:
    enum class Kind { openFailed, prepareFailed, stepFailed, bindFailed, notOpen };

    static MetadataStoreError openFailed(std::string path) { return {Kind::openFailed, std::move(path)}; }
    static MetadataStoreError prepareFailed(std::string message) { return {Kind::prepareFailed, std::move(message)}; }
    static MetadataStoreError stepFailed(std::string message) { return {Kind::stepFailed, std::move(message)}; }
    static MetadataStoreError bindFailed() { return {Kind::bindFailed, {}}; }
    static MetadataStoreError notOpen() { return {Kind::notOpen, {}}; }

    Kind kind() const { return kind_; }
    // The path (openFailed) or SQLite's message (prepareFailed, stepFailed); empty for the other cases.
    const std::string& payload() const { return payload_; }

    // The error has no description of its own: the generic text naming the type and the case's number.
    std::string description() const override;

    friend bool operator==(const MetadataStoreError& a, const MetadataStoreError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    MetadataStoreError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

}  // namespace CloudCore
