#pragma once
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/CloudItem.h"
#include "platform/fs/FSItem.h"

namespace TolvenmarkExtension {

// One item of a mounted volume: a fixed identifier, the current record of the remote item and the
// identifier of the directory it was registered under. Items are made only by the volume's
// registry (and the root by the load); the record is copied out under the item's lock, never
// referenced.
class TolvenmarkItem : public TolvenmarkFS::FSItem {
public:
    TolvenmarkItem(std::uint64_t identifier, std::uint64_t parentIdentifier, CloudCore::CloudItem record)
        : identifier(identifier), storedParentIdentifier_(parentIdentifier), storedCloudItem_(std::move(record)) {}
    TolvenmarkItem(const TolvenmarkItem&) = delete;
    TolvenmarkItem& operator=(const TolvenmarkItem&) = delete;
    ~TolvenmarkItem() override = default;

    const std::uint64_t identifier;
    Identifier itemIdentifier() const override { return identifier; }

    // A copy of the stored record.
    CloudCore::CloudItem storedCloudItem() const {
        std::lock_guard lock(lock_);
        return storedCloudItem_;
    }
    std::string path() const {
        std::lock_guard lock(lock_);
        return storedCloudItem_.id;
    }
    bool isDirectory() const {
        std::lock_guard lock(lock_);
        return storedCloudItem_.isDirectory;
    }
    std::uint64_t storedParentIdentifier() const {
        std::lock_guard lock(lock_);
        return storedParentIdentifier_;
    }
    // The record and the parent identifier, read together.
    std::pair<CloudCore::CloudItem, std::uint64_t> snapshot() const {
        std::lock_guard lock(lock_);
        return {storedCloudItem_, storedParentIdentifier_};
    }
    // Runs f(record, parent identifier) under the item's lock, without copying the record: f must
    // be short and call nothing that takes another lock.
    template <class F>
    decltype(auto) withRecord(F&& f) const {
        std::lock_guard lock(lock_);
        return std::forward<F>(f)(storedCloudItem_, storedParentIdentifier_);
    }
    void setStoredParentIdentifier(std::uint64_t parent) {
        std::lock_guard lock(lock_);
        storedParentIdentifier_ = parent;
    }

    // Replaces the stored record; true when the contents changed (size or modification time).
    bool update(const CloudCore::CloudItem& record) {
        std::lock_guard lock(lock_);
        bool changed = storedCloudItem_.size != record.size || storedCloudItem_.mtime != record.mtime;
        storedCloudItem_ = record;
        return changed;
    }

private:
    mutable std::mutex lock_;
    std::uint64_t storedParentIdentifier_;
    CloudCore::CloudItem storedCloudItem_;
};

}  // namespace TolvenmarkExtension
