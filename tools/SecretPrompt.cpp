#include "tools/SecretPrompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/Bytes.h"

namespace TolvenmarkTools {

namespace {

// One line of standard input, byte by byte: nothing of a later line is consumed, so the next
// prompt reads the next line.
std::optional<std::string> readLine() {
    std::string line;
    bool tooLong = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty() && !tooLong) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        if (line.size() >= SecretPrompt::maxLength) {
            tooLong = true;
            continue;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong) {
        CloudCore::wipe(line);
        return std::nullopt;
    }
    return line;
}

termios savedTerminal {};

// An interrupt while echo is off gives the terminal back as it was before ending the process.
void restoreAndRaise(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

std::optional<std::string> SecretPrompt::read(const std::string& prompt) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return readLine();
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    auto previousInterrupt = std::signal(SIGINT, restoreAndRaise);
    auto previousTerminate = std::signal(SIGTERM, restoreAndRaise);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    auto line = readLine();
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    std::signal(SIGINT, previousInterrupt);
    std::signal(SIGTERM, previousTerminate);
    return line;
}

}  // namespace TolvenmarkTools
