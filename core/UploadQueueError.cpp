/*
 * Words a queue error by the number of its kind, openFailed being 0, leaving the payload out.
 */
#include "core/UploadQueueError.h"

namespace CloudCore {

std::string UploadQueueError::description() const {
    return "The operation couldn\u2019t be completed. (CloudCore.UploadQueueError error " +
           std::to_string(static_cast<int>(kind_)) + ".)";
}

}  // namespace CloudCore
