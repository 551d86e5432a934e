#include "tools/MountCommand.h"

#include <algorithm>
#include <cctype>

#include "core/UUID.h"

namespace TolvenmarkTools {

std::variant<MountArguments, UsageError> MountCommand::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return UsageError{"missing command"};
    if (arguments[0] == "-h" || arguments[0] == "--help" || arguments[0] == "help") return UsageError{};
    if (arguments[0] != "mount") return UsageError{"unknown command \"" + arguments[0] + "\""};
    MountArguments parsed;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); i++) {
        const std::string& a = arguments[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && a == "-f") {
            parsed.foreground = true;
        } else if (!optionsEnded && a == "-d") {
            parsed.debug = true;
            parsed.foreground = true;
        } else if (!optionsEnded && (a == "-h" || a == "--help")) {
            return UsageError{};
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            // A lone "-" has size 1 and so counts as a positional. The scan stops at the first
            // word it can't take: "mount -x -h" reports -x and doesn't get as far as the help.
            return UsageError{"unknown option \"" + a + "\""};
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2) return UsageError{"missing resource or mount point"};
    if (positional.size() > 2) return UsageError{"too many arguments"};
    parsed.resource = positional[0];
    parsed.mountpoint = positional[1];
    if (parsed.resource.empty() || parsed.mountpoint.empty()) return UsageError{"empty resource or mount point"};
    return parsed;
}

std::optional<std::string> MountCommand::resourceURL(const std::string& resource) {
    static const std::string scheme = "tolvenmark://";
    std::string host = resource;
    if (resource.size() >= scheme.size()) {
        std::string prefix = resource.substr(0, scheme.size());
        std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
        if (prefix == scheme) {
            host = resource.substr(scheme.size());
            // A trailing slash after the host is harmless.
            while (!host.empty() && host.back() == '/') host.pop_back();
        }
    }
    if (auto uuid = CloudCore::UUID::parse(host)) return scheme + uuid->uuidString();
    for (unsigned char c : host) {
        // Bytes above 0x7F pass, so names with UTF-8 letters go through, while "my drive" gives
        // nothing because of its space (0x20).
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == ':') return std::nullopt;
    }
    return scheme + host;
}

}  // namespace TolvenmarkTools
