/*
 * Passes cache-state requests on to the installed invalidator, whose pointer is guarded by a
 * mutex.
 */
#include "platform/fs/FSVolume.h"

namespace TolvenmarkFS {

std::optional<FSError> FSVolume::setCacheStateForItem(const FSItem& item, std::int64_t cacheMode,
                                                      std::int64_t coherencyType, std::int64_t coherencyAction) {
    // This copy keeps the invalidator alive once the lock is released, so the call runs unlocked
    // and may overlap its removal.
    std::shared_ptr<FSKernelCacheInvalidator> invalidator;
    {
        std::lock_guard lock(invalidatorMutex_);
        invalidator = invalidator_;
    }
    if (!invalidator) return std::nullopt;
    return invalidator->setCacheState(item, cacheMode, coherencyType, coherencyAction);
}

void FSVolume::setKernelCacheInvalidator(std::shared_ptr<FSKernelCacheInvalidator> invalidator) {
    std::lock_guard lock(invalidatorMutex_);
    invalidator_ = std::move(invalidator);
}

}  // namespace TolvenmarkFS
