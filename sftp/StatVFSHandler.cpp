#include "sftp/StatVFSHandler.h"

#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP {

using CloudCore::Bytes;

namespace {
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kExtended = 200;
constexpr std::uint8_t kExtendedReply = 201;
constexpr std::string_view kRequestName = "statvfs@openssh.com";
}  // namespace

Bytes StatVFSHandler::request(const std::string& path) {
    Bytes out;
    out.reserve(path.size() + 64);
    sshwire::appendU32(out, 5);
    out.push_back(kInit);
    sshwire::appendU32(out, 3);
    sshwire::appendU32(out, std::uint32_t(1 + 4 + 4 + kRequestName.size() + 4 + path.size()));
    out.push_back(kExtended);
    sshwire::appendU32(out, 1);
    sshwire::appendString(out, kRequestName);
    sshwire::appendString(out, path);
    return out;
}

void StatVFSHandler::finish(std::optional<CloudCore::CloudSpace> space) {
    if (done_) return;
    done_ = true;
    space_ = space;
    pending_.clear();
}

void StatVFSHandler::finishWithoutFigure() { finish(std::nullopt); }

bool StatVFSHandler::receive(const std::uint8_t* data, std::size_t size) {
    if (done_) return true;
    pending_.insert(pending_.end(), data, data + size);
    std::size_t consumed = 0;
    while (!done_ && pending_.size() - consumed >= 4) {
        sshwire::Reader header(pending_.data() + consumed, pending_.size() - consumed);
        const std::uint32_t length = *header.u32();
        if (length > maxPacketLength) {
            finish(std::nullopt);
            break;
        }
        if (header.remaining() < length) break;  // wait for the rest
        const std::uint8_t* packet = pending_.data() + consumed + 4;
        consumed += 4 + length;
        if (length == 0) break;  // the rest waits for the next delivery
        const std::uint8_t type = packet[0];
        sshwire::Reader body(packet + 1, length - 1);
        if (type == kStatus) {
            finish(std::nullopt);
        } else if (type == kExtendedReply && body.remaining() >= 4 && *body.u32() == 1) {
            auto bsize = body.u64(), frsize = body.u64(), blocks = body.u64(), bfree = body.u64(), bavail = body.u64();
            if (!bsize || !frsize || !blocks || !bfree || !bavail) {
                finish(std::nullopt);
                break;
            }
            const std::uint64_t unit = *frsize != 0 ? *frsize : *bsize;
            std::uint64_t total = 0;
            if (unit == 0 || __builtin_mul_overflow(unit, *blocks, &total)) {
                finish(std::nullopt);
                break;
            }
            finish(CloudCore::CloudSpace{total, unit * *bfree, unit * *bavail});
        }
        // Any other packet is skipped.
    }
    if (!done_) pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(consumed));
    return done_;
}

}  // namespace TolvenmarkSFTP
