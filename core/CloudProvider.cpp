/*
 * Supplies the fallback behaviour for providers that implement only the mandatory operations. Some
 * defaults route to a mandatory call, as append does to write and makeDirectory to mkdir, while
 * others refuse with ENOTSUP or do nothing. The calls are virtual, so a provider's own read, write
 * or flush is what these defaults run.
 */
#include "core/CloudProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Errors.h"

namespace CloudCore {

std::int64_t CloudProvider::readInto(const std::string& id, ByteRange range, std::uint8_t* into,
                                     const std::function<void(std::int64_t)>& arrived) {
    Bytes bytes = read(id, range);
    // Should read return more than was asked for, the cap keeps the copy inside `into`, which has
    // room for range.count() bytes only.
    const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes.size(), std::uint64_t(std::max<std::int64_t>(range.count(), 0))));
    if (count > 0) std::memcpy(into, bytes.data(), static_cast<std::size_t>(count));
    if (count > 0 && arrived) arrived(count);
    return count;
}

std::optional<std::int64_t> CloudProvider::append(const std::string& id, const Bytes& data, std::int64_t offset) {
    write(id, data, offset);
    return std::nullopt;
}

void CloudProvider::fileOpened(const std::string&, bool) {}
void CloudProvider::fileClosed(const std::string&) {}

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

std::function<void()> CloudProvider::sendWrite(const std::string& id, const Bytes& data, std::int64_t offset) {
    write(id, data, offset);
    // Both steps finish before the return, so a failure is thrown from this call and the returned
    // function has nothing to wait for.
    flush(id);
    return [] {};
}
void CloudProvider::flushAll() {}
std::vector<std::vector<ChangeEvent>> CloudProvider::changes() { return {}; }

}  // namespace CloudCore
