#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/Bytes.h"
#include "core/CloudItem.h"

namespace TolvenmarkSFTP {

// Reads the replies of the free-space query ("statvfs@openssh.com") that runs as a short SFTP
// conversation of its own on a second session channel. Bytes arrive in any pieces; whole SFTP
// packets are taken from them until the outcome is decided: a space, or no figure (a status reply,
// unusable numbers, an oversized packet). Other packets (the server's VERSION) are skipped.
class StatVFSHandler {
public:
    // The request, written as one buffer: SSH_FXP_INIT (version 3), then SSH_FXP_EXTENDED with
    // request id 1, the extension's name and the path.
    static CloudCore::Bytes request(const std::string& path);

    // Takes one delivery of channel data; gives true once the outcome is decided (later data is ignored).
    bool receive(const std::uint8_t* data, std::size_t size);
    // Ends the query without a figure (channel closed, subsystem refused).
    void finishWithoutFigure();

    bool done() const { return done_; }
    const std::optional<CloudCore::CloudSpace>& space() const { return space_; }

    // A packet longer than this is not a reply this query can use.
    static constexpr std::uint32_t maxPacketLength = 256 * 1024;

private:
    void finish(std::optional<CloudCore::CloudSpace> space);
    CloudCore::Bytes pending_;
    bool done_ = false;
    std::optional<CloudCore::CloudSpace> space_;
};

}  // namespace TolvenmarkSFTP
