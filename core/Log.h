#pragma once
#include <string>
#include <string_view>

namespace CloudCore {

// System log lines (syslog), under a subsystem ident and with the category in the line.
// Debug lines are written only at debug verbosity. Never pass secrets.
class Log {
public:
    Log(std::string subsystem, std::string category) : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;

    // Process-wide settings: also copy lines to stderr (foreground mode), and debug verbosity.
    static void setAlsoStderr(bool on);
    static void setDebug(bool on);
    static bool debugEnabled();

private:
    void write(int priority, std::string_view level, std::string_view message) const;
    std::string subsystem_;
    std::string category_;
};

}  // namespace CloudCore
