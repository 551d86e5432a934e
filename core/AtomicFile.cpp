/*
 * Replaces a file by filling a uniquely named sibling and renaming it over the target, so that
 * opening the path finds the old contents or the new, not a half-written mix. A system call that
 * fails once the sibling exists leads to its removal before the error is thrown. The reader
 * reports its failures as an empty optional, without the reason.
 */
#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Errors.h"
#include "core/UUID.h"

namespace CloudCore {

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, unsigned mode, bool sync) {
    // A bare name such as "a.txt" has no parent path, so the current directory stands in. The
    // sibling must share the target's directory because rename does not work across file systems.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + a string.
    std::string tempName(".");
    tempName.append(path.filename().string()).append(".").append(UUID::random().uuidString()).append(".tmp");
    const auto temp = dir / tempName;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        int e = errno;
        throw POSIXError(e, "Unable to write " + path.string() + ": " + std::strerror(e));
    }
    // Callers pass errno by value, so the cause survives whatever close and unlink do to errno.
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw POSIXError(e, "Unable to write " + path.string() + ": " + std::strerror(e));
    };
    // The creation mode is masked by the umask; set it exactly.
    if (::fchmod(fd, mode) != 0) fail(errno);
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) fail(errno);
    // A failed close does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        throw POSIXError(e, "Unable to write " + path.string() + ": " + std::strerror(e));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        throw POSIXError(e, "Unable to write " + path.string() + ": " + std::strerror(e));
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, size_t maxSize) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is checked again on the bytes read; exactly
        // maxSize bytes still pass.
        if (out.size() > maxSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace CloudCore
