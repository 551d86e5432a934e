/*
 * Builds the error text from path, reason and detail; a reason outside the three named ones falls
 * through to the plain path and detail.
 */
#include "core/accounts/AccountsFileError.h"

namespace TolvenmarkSFTP {

std::string AccountsFileError::description() const {
    const std::string name = "The accounts file " + path_.string();
    switch (reason_) {
        case Reason::unreadable: return name + " can't be read: " + detail_;
        case Reason::damaged: return name + " is damaged: " + detail_;
        case Reason::busy: return name + " is busy: " + detail_;
    }
    return name + ": " + detail_;
}

}  // namespace TolvenmarkSFTP
