/*
 * Carries item attributes as plain values beside a 64-bit mask that records which were set, using
 * the bits of FSItem::Attribute. Each setter stores its value and raises its bit, so a zero that
 * was set can be told from one that never was. The set request inherits this and adds a second
 * mask for what the volume handled, while the get request holds just a mask of wanted bits and no
 * values. Nothing here locks, so an object shared between threads needs ordering from its users.
 */
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/fs/FSItem.h"

namespace TolvenmarkFS {

// An item's attributes. Every setter marks its attribute valid; getters of attributes that
// were never set give zero values (check isValid first).
class FSItemAttributes {
public:
    using Mask = std::uint64_t;

    // True only when all bits of the argument are valid: with valid_ at 66 (mode and size), asking
    // for 66 gives true, but 65 (type and size) gives false. An empty mask gives true.
    bool isValid(Mask attribute) const { return (valid_ & attribute) == attribute; }
    Mask validAttributes() const { return valid_; }
    // Clears the mask alone; the getters still return the old values, so isValid must be checked
    // after this too.
    void invalidateAllProperties() { valid_ = 0; }

    void setType(FSItem::ItemType v) { type_ = v; valid_ |= FSItem::Attribute::type; }
    void setMode(std::uint32_t v) { mode_ = v; valid_ |= FSItem::Attribute::mode; }
    void setLinkCount(std::uint32_t v) { linkCount_ = v; valid_ |= FSItem::Attribute::linkCount; }
    void setUid(std::uint32_t v) { uid_ = v; valid_ |= FSItem::Attribute::uid; }
    void setGid(std::uint32_t v) { gid_ = v; valid_ |= FSItem::Attribute::gid; }
    void setFlags(std::uint32_t v) { flags_ = v; valid_ |= FSItem::Attribute::flags; }
    void setSize(std::uint64_t v) { size_ = v; valid_ |= FSItem::Attribute::size; }
    void setAllocSize(std::uint64_t v) { allocSize_ = v; valid_ |= FSItem::Attribute::allocSize; }
    void setFileID(FSItem::Identifier v) { fileID_ = v; valid_ |= FSItem::Attribute::fileID; }
    void setParentID(FSItem::Identifier v) { parentID_ = v; valid_ |= FSItem::Attribute::parentID; }
    void setAccessTime(timespec v) { accessTime_ = v; valid_ |= FSItem::Attribute::accessTime; }
    void setModifyTime(timespec v) { modifyTime_ = v; valid_ |= FSItem::Attribute::modifyTime; }
    void setChangeTime(timespec v) { changeTime_ = v; valid_ |= FSItem::Attribute::changeTime; }
    void setBirthTime(timespec v) { birthTime_ = v; valid_ |= FSItem::Attribute::birthTime; }
    void setBackupTime(timespec v) { backupTime_ = v; valid_ |= FSItem::Attribute::backupTime; }
    void setAddedTime(timespec v) { addedTime_ = v; valid_ |= FSItem::Attribute::addedTime; }

    FSItem::ItemType type() const { return type_; }
    std::uint32_t mode() const { return mode_; }
    std::uint32_t linkCount() const { return linkCount_; }
    std::uint32_t uid() const { return uid_; }
    std::uint32_t gid() const { return gid_; }
    std::uint32_t flags() const { return flags_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t allocSize() const { return allocSize_; }
    FSItem::Identifier fileID() const { return fileID_; }
    FSItem::Identifier parentID() const { return parentID_; }
    timespec accessTime() const { return accessTime_; }
    timespec modifyTime() const { return modifyTime_; }
    timespec changeTime() const { return changeTime_; }
    timespec birthTime() const { return birthTime_; }
    timespec backupTime() const { return backupTime_; }
    timespec addedTime() const { return addedTime_; }

private:
    Mask valid_ = 0;
    FSItem::ItemType type_ = FSItem::ItemType::unknown;
    std::uint32_t mode_ = 0;
    std::uint32_t linkCount_ = 0;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t allocSize_ = 0;
    FSItem::Identifier fileID_ = 0;
    FSItem::Identifier parentID_ = 0;
    timespec accessTime_{};
    timespec modifyTime_{};
    timespec changeTime_{};
    timespec birthTime_{};
    timespec backupTime_{};
    timespec addedTime_{};
};

// A set-attributes request: the attributes to change are the valid ones. The volume reports
// which it handled through setConsumedAttributes; the host refuses the rest.
class FSItemSetAttributesRequest : public FSItemAttributes {
public:
    Mask consumedAttributes() const { return consumed_; }
    // Replaces the mask instead of adding to it, so all handled bits go in one call: passing 2 and
    // then 64 leaves 64.
    void setConsumedAttributes(Mask attributes) { consumed_ = attributes; }
    bool wasAttributeConsumed(Mask attribute) const { return (consumed_ & attribute) == attribute; }

private:
    // Separate from the valid mask and 0 at first, so an attribute that was set still counts as
    // unconsumed until the volume reports it.
    Mask consumed_ = 0;
};

// A get-attributes request: the attributes wanted.
class FSItemGetAttributesRequest {
public:
    FSItemGetAttributesRequest() = default;
    explicit FSItemGetAttributesRequest(FSItemAttributes::Mask wanted) : wanted_(wanted) {}
    FSItemAttributes::Mask wantedAttributes() const { return wanted_; }
    void setWantedAttributes(FSItemAttributes::Mask wanted) { wanted_ = wanted; }
    bool isAttributeWanted(FSItemAttributes::Mask attribute) const { return (wanted_ & attribute) == attribute; }

    // Every attribute the host uses.
    static constexpr FSItemAttributes::Mask all = 0xFFFF;

private:
    // A default-built request wants all sixteen attributes, since 0xFFFF covers the bits from type
    // (1) to addedTime (32768).
    FSItemAttributes::Mask wanted_ = all;
};

}  // namespace TolvenmarkFS
