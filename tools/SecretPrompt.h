#pragma once
#include <optional>
#include <string>

namespace TolvenmarkTools {

// Reads passwords and recovery keys for the command's subcommands: from the terminal with echo
// off when standard input is one (the prompt goes to standard error), else one line of standard
// input (for scripts), without a prompt. Never from the command line.
class SecretPrompt {
public:
    // Lines longer than this are refused rather than read whole.
    static constexpr std::size_t maxLength = 4096;

    // One line without its line break; nothing at the end of input or for a line that is too long.
    static std::optional<std::string> read(const std::string& prompt);
};

}  // namespace TolvenmarkTools
