/*
 * Works out the shared directory's path and, when asked, creates it and narrows it to its owner.
 * The directory function drives the rest: it takes the container path built from the environment
 * or the home directory, and turns to the fallback only when no such path can be formed. Nothing
 * is cached, so a changed environment shows in the next call.
 */
#include "core/SharedContainer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace CloudCore::SharedContainer {

namespace {

// $HOME when it is an absolute path, else the password database's entry of the current user.
std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; that, zero and sizes above 1 MiB become 16384
    // bytes.
    if (size <= 0 || size > (1 << 20)) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry {};
    struct passwd* result = nullptr;
    // A user without an entry gives 0 with a null result, so both are tested. The name points into
    // buffer, so the path copies it before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

bool pathExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void keepToOwner(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

bool createDirectories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& component : path) {
        partial /= component;
        // For "/a/b" partial grows as "/", "/a", "/a/b". The root needs no mkdir, and a trailing
        // slash yields an empty component.
        if (component == "/" || component.empty()) continue;
        // EEXIST also covers a plain file in the way, so the stat below decides the outcome.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> containerURL() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        base = data;
    } else {
        auto home = homeDirectory();
        if (!home) return std::nullopt;
        base = *home / ".local" / "share";
    }
    return base / appGroupID;
}

std::filesystem::path fallbackContainerURL() {
    auto home = homeDirectory().value_or(std::filesystem::path("/"));
    return home / "Library" / "Group Containers" / appGroupID;
}

std::optional<std::filesystem::path> directory(bool createIfNeeded) {
    if (auto container = containerURL()) {
        if (createIfNeeded) {
            createDirectories(*container);
            keepToOwner(*container);
        }
        return container;
    }
    auto fallback = fallbackContainerURL();
    if (createIfNeeded) {
        createDirectories(fallback);
        keepToOwner(fallback);
    }
    if (!pathExists(fallback)) return std::nullopt;
    return fallback;
}

}  // namespace CloudCore::SharedContainer
