#pragma once
#include <cstdint>
#include <memory>

#include "platform/fs/FSFileName.h"
#include "platform/fs/FSItem.h"
#include "platform/fs/FSItemAttributes.h"

namespace TolvenmarkFS {

// Position in a directory listing: 0 starts the listing; each entry carries the cookie of the
// entry after it.
using FSDirectoryCookie = std::uint64_t;
inline constexpr FSDirectoryCookie FSDirectoryCookieInitial = 0;

// Identity of one listing of a directory; 0 means "no listing yet".
using FSDirectoryVerifier = std::uint64_t;
inline constexpr FSDirectoryVerifier FSDirectoryVerifierInitial = 0;

// Receives the entries of one enumeration page. Safe to call from any thread until the
// enumeration's reply is made; after the reply it takes nothing more.
class FSDirectoryEntryPacker {
public:
    virtual ~FSDirectoryEntryPacker() = default;

    // Packs one entry. Returns false when the page is full (the entry was not taken) or the
    // enumeration was answered already; the caller stops packing then.
    //
    // attributes: the item's attributes, given exactly when the enumeration was asked for them.
    // item: the registered item of the entry. Pass it whenever attributes are given: the kernel
    // then knows the entry as a looked-up node and addresses it by its identifier.
    virtual bool packEntry(const FSFileName& name, FSItem::ItemType itemType, FSItem::Identifier itemID,
                           FSDirectoryCookie nextCookie, const FSItemAttributes* attributes,
                           std::shared_ptr<FSItem> item = nullptr) = 0;
};

}  // namespace TolvenmarkFS
