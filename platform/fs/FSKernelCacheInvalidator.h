#pragma once
#include <cstdint>
#include <optional>

#include "platform/fs/FSError.h"
#include "platform/fs/FSItem.h"

namespace TolvenmarkFS {

// Cache modes, coherency types and actions of a kernel cache-state request, as raw values.
struct FSKernelCacheAction {
    static constexpr std::int64_t changed = 2;  // contents or attributes changed: drop cached data
    static constexpr std::int64_t removed = 4;  // no longer listed: drop the name and cached data
};

// The kernel side of a volume's cache-state requests. The host installs one on the volume while
// it is mounted.
//
// Call only from the volume's own serial worker (never from a thread answering a request: the
// kernel may wait on that request, and the call would deadlock).
class FSKernelCacheInvalidator {
public:
    virtual ~FSKernelCacheInvalidator() = default;

    // Makes the kernel drop what it caches for the item. Nothing on success; an error when the
    // kernel refused. An item the kernel holds nothing of succeeds.
    virtual std::optional<FSError> setCacheState(const FSItem& item, std::int64_t cacheMode,
                                                 std::int64_t coherencyType, std::int64_t coherencyAction) = 0;
};

}  // namespace TolvenmarkFS
