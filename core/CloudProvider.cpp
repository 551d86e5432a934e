#include "core/CloudProvider.h"

#include <cerrno>

#include "core/Errors.h"

namespace CloudCore {

CloudItem CloudProvider::createFile(const std::string&, const std::string&, std::optional<std::uint32_t>) {
    throw POSIXError(ENOTSUP);
}

CloudItem CloudProvider::makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t>) {
    return mkdir(parent, name);
}

CloudItem CloudProvider::move(const std::string&, const std::string&, const std::string&, bool) {
    throw POSIXError(ENOTSUP);
}

CloudItem CloudProvider::setAttributes(const std::string&, std::optional<std::int64_t>, std::optional<std::uint32_t>,
                                       std::optional<Date>) {
    throw POSIXError(ENOTSUP);
}

std::optional<CloudSpace> CloudProvider::space() { return std::nullopt; }
void CloudProvider::disconnect() noexcept {}
void CloudProvider::flush(const std::string&) {}
void CloudProvider::flushAll() {}
std::vector<std::vector<ChangeEvent>> CloudProvider::changes() { return {}; }

}  // namespace CloudCore
