#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace TolvenmarkTools {

// The command line of `tolvenmarkfs mount <resource> <mountpoint> [-f] [-d]`.
struct MountArguments {
    std::string resource;    // as given
    std::string mountpoint;  // as given
    bool foreground = false;  // -f: stay in the foreground, log lines also on stderr
    bool debug = false;       // -d: debug log lines and libfuse's request trace (implies -f)
};

struct UsageError {
    std::string message;  // empty for a plain help request
};

class MountCommand {
public:
    static constexpr const char* usage =
        "usage: tolvenmarkfs mount <account> <mountpoint> [-f] [-d]\n"
        "  <account>   the account's id, tolvenmark://<id>, or a drive name that only one drive has\n"
        "  -f          stay in the foreground and also log to stderr\n"
        "  -d          debug logging and a trace of every request (implies -f)\n";

    // Parses the arguments after the program name.
    static std::variant<MountArguments, UsageError> parse(const std::vector<std::string>& arguments);

    // The resource URL handed to the file system: "tolvenmark://" followed by the account UUID
    // (upper case) for a bare UUID or a tolvenmark:// URL naming one (scheme and UUID in either
    // case). Anything else is passed on as a tolvenmark:// URL, for the load to refuse with its
    // own message; nothing for text that cannot be part of a URL host at all.
    static std::optional<std::string> resourceURL(const std::string& resource);
};

}  // namespace TolvenmarkTools
