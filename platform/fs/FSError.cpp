/*
 * Picks the text of an error: a stored description wins, then strerror for POSIX codes, then a
 * fixed or numbered text.
 */
#include "platform/fs/FSError.h"

#include <cstring>

namespace TolvenmarkFS {

std::string FSError::description() const {
    if (localizedDescription) return *localizedDescription;
    if (domain == Domain::posix) return std::strerror(code);
    if (code == invalidDirectoryCookie) return "The directory cookie is no longer valid.";
    return "File-system error " + std::to_string(code);
}

}  // namespace TolvenmarkFS
