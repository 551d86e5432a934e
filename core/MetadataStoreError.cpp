/*
 * Builds the generic error text from the case's number; openFailed, declared first, gives 0.
 */
#include "core/MetadataStoreError.h"

namespace CloudCore {

std::string MetadataStoreError::description() const {
    return "The operation couldn\u2019t be completed. (CloudCore.MetadataStoreError error " +
           std::to_string(static_cast<int>(kind_)) + ".)";
}

}  // namespace CloudCore
