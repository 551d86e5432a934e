#include "core/accounts/AccountCodingError.h"

namespace TolvenmarkSFTP {

AccountCodingError AccountCodingError::within(const std::string& location) const {
    // Messages look like "kind: ..." or "[1].kind: ..."; join without a dot before an index.
    if (!message_.empty() && message_.front() == '[') return AccountCodingError(location + message_);
    return AccountCodingError(location + "." + message_);
}

}  // namespace TolvenmarkSFTP
