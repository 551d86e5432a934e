/*
 * Formats messages for syslog and optionally stderr. The level methods all end in write, which a
 * process-wide mutex serialises across Log objects, while the two switches are atomics that can be
 * read without it.
 */
#include "core/Log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace CloudCore {

namespace {
std::atomic<bool> gStderr{false};
std::atomic<bool> gDebug{false};
std::mutex gWriteMutex;
}  // namespace

void Log::setAlsoStderr(bool on) { gStderr = on; }
void Log::setDebug(bool on) { gDebug = on; }
bool Log::debugEnabled() { return gDebug; }

void Log::debug(std::string_view message) const {
    if (gDebug) write(LOG_DEBUG, "debug", message);
}
void Log::info(std::string_view message) const { write(LOG_INFO, "info", message); }
void Log::warning(std::string_view message) const { write(LOG_WARNING, "warning", message); }
void Log::error(std::string_view message) const { write(LOG_ERR, "error", message); }

void Log::write(int priority, std::string_view level, std::string_view message) const {
    std::lock_guard lock(gWriteMutex);
    // syslog keeps the ident pointer: open per line under the lock with our own string.
    openlog(subsystem_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    // The message is passed as an argument, so percent signs in it are not read as formats, and
    // with its length, since a string_view need not end in NUL.
    syslog(priority, "[%s] %.*s", category_.c_str(), static_cast<int>(message.size()), message.data());
    closelog();
    // Still under the lock, so stderr lines keep the order of the syslog calls.
    if (gStderr)
        std::fprintf(stderr, "%s [%s] %.*s: %.*s\n", subsystem_.c_str(), category_.c_str(), static_cast<int>(level.size()),
                     level.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace CloudCore
