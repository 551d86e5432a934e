#include "sftp/HostKeyPinner.h"

#include "core/Log.h"

namespace TolvenmarkSFTP {

bool HostKeyPinner::pinIfNeeded(const std::optional<std::string>& key) {
    std::lock_guard lock(mutex_);
    if (!key || key->empty()) return false;
    if (account_.pinnedHostKey()) return false;
    account_.hostKey = *key;
    try {
        return store_.pinHostKeyIfAbsent(*key, account_.id);
    } catch (const std::exception& e) {
        CloudCore::Log("TolvenmarkSFTP", "hostkey").error(std::string("could not pin the host key: ") + e.what());
        return false;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> HostKeyPinner::pinnedHostKey() const {
    std::lock_guard lock(mutex_);
    return account_.pinnedHostKey();
}

}  // namespace TolvenmarkSFTP
