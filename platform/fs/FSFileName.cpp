/*
 * Validates the bytes on each call and returns a copy when they pass.
 */
#include "platform/fs/FSFileName.h"

#include "core/Unicode.h"

namespace TolvenmarkFS {

std::optional<std::string> FSFileName::string() const {
    if (!CloudCore::unicode::isValidUTF8(data_)) return std::nullopt;
    return data_;
}

}  // namespace TolvenmarkFS
