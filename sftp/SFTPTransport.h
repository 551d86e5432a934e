#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"
#include "sftp/SFTPTypes.h"

namespace TolvenmarkSFTP {

using CloudCore::CloudSpace;

// What the SFTP provider needs of its network side. Paths are absolute remote paths ("/" is the
// server's root). Every call blocks until done; implementations are safe to call from many threads.
// Request failures throw: SFTPProviderError (notConnected and the connect errors), SFTPRequestError
// (the SSH library's errors, with the SFTP status code of a status reply).
class SFTPTransport {
public:
    virtual ~SFTPTransport() = default;

    virtual void connect() = 0;
    virtual void disconnect() noexcept = 0;
    virtual std::vector<SFTPEntry> list(const std::string& path) = 0;
    virtual SFTPAttributes stat(const std::string& path) = 0;
    virtual CloudCore::Bytes read(const std::string& path, std::int64_t offset, std::int64_t length) = 0;
    // The same bytes, placed in `into` (room for `length` bytes) as they arrive: `arrived` is told
    // the count in place from the start each time it grows. Returns the count read. The default
    // reads with read() and copies.
    virtual std::int64_t readInto(const std::string& path, std::int64_t offset, std::int64_t length, std::uint8_t* into,
                                  const std::function<void(std::int64_t count)>& arrived) {
        CloudCore::Bytes bytes = read(path, offset, length);
        const auto count = std::int64_t(std::min<std::size_t>(bytes.size(), std::size_t(std::max<std::int64_t>(length, 0))));
        if (count > 0) std::memcpy(into, bytes.data(), std::size_t(count));
        if (count > 0 && arrived) arrived(count);
        return count;
    }
    virtual void write(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) = 0;
    // The same write, returning once it is sent: the function returned waits for the server's
    // answer and throws the write's failure (call it before any later use of the file). The
    // default writes at once and returns a function that does nothing.
    virtual std::function<void()> sendWrite(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) {
        write(path, offset, data);
        return [] {};
    }
    // Writes the bytes at the end of the file as the server holds it when they arrive (SFTP's
    // append flag), whatever was added there meanwhile; `offset` is only the caller's idea of that
    // end. Gives the file's size right after, when the server told it. Fails with
    // SFTPProviderError::notConnected, having sent nothing, when there is no live session; any
    // other failure may have appended the bytes.
    virtual std::optional<std::int64_t> append(const std::string& path, std::int64_t offset, const CloudCore::Bytes& data) = 0;
    // Creates the file unless it exists (keeping its contents either way; harmless to repeat) and
    // gives its attributes.
    virtual SFTPAttributes createFile(const std::string& path, std::optional<std::uint32_t> mode) = 0;
    virtual void mkdir(const std::string& path, std::optional<std::uint32_t> mode) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void rmdir(const std::string& path) = 0;
    virtual void rename(const std::string& from, const std::string& to) = 0;
    virtual void setAttributes(const std::string& path, std::optional<std::int64_t> size, std::optional<std::uint32_t> mode,
                               std::optional<CloudCore::Date> modified) = 0;
    virtual std::optional<std::string> capturedHostKey() = 0;
    virtual std::optional<CloudSpace> statvfs(const std::string& path) = 0;

    // An open(2) of the file at `path` begins, or ends. Server handles serve the reads and writes
    // of the opens in flight together; a later open never gets an earlier one's (the file at the
    // path may have been replaced since). `afterCreation`: the open that completes the creation
    // just made by createFile, which reaches the created file. The defaults do nothing.
    virtual void beginOpen(const std::string& path, bool afterCreation) {
        (void)path;
        (void)afterCreation;
    }
    virtual void endOpen(const std::string& path) { (void)path; }

    // A rename that atomically replaces an existing target ("posix-rename@openssh.com"), so the
    // target is never lost when the rename fails. Gives false, having changed nothing, when the
    // server does not offer it.
    virtual bool replacingRename(const std::string& from, const std::string& to) {
        (void)from;
        (void)to;
        return false;
    }
};

}  // namespace TolvenmarkSFTP
