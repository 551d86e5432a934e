#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Base64.h"
#include "core/Bytes.h"

namespace TolvenmarkSFTP::sshwire {

// Reads SSH wire-format values (RFC 4251 section 5) from a byte span; every read is bounds-checked
// and gives nothing when the data is short, leaving the position where it was.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit Reader(const CloudCore::Bytes& bytes) : Reader(bytes.data(), bytes.size()) {}

    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::uint8_t> byte();
    // A string: 32-bit big-endian length, then that many bytes.
    std::optional<CloudCore::Bytes> string();
    std::optional<std::string> text();
    // Raw bytes of a fixed count.
    std::optional<CloudCore::Bytes> raw(std::size_t count);

    std::size_t remaining() const { return size_ - position_; }
    std::size_t position() const { return position_; }
    const std::uint8_t* current() const { return data_ + position_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

void appendU32(CloudCore::Bytes& out, std::uint32_t value);
void appendU64(CloudCore::Bytes& out, std::uint64_t value);
void appendString(CloudCore::Bytes& out, const std::uint8_t* data, std::size_t size);
void appendString(CloudCore::Bytes& out, std::string_view text);
void appendString(CloudCore::Bytes& out, const CloudCore::Bytes& bytes);
// An SSH mpint of a non-negative magnitude given as big-endian bytes: leading zero bytes are
// stripped, a 0x00 byte is put before a first byte of 0x80 or more, and zero is the empty string.
// Returns the number of bytes appended.
std::size_t appendMPInt(CloudCore::Bytes& out, const CloudCore::Bytes& magnitude);
// The magnitude without leading zero bytes (an all-zero number becomes empty).
CloudCore::Bytes stripLeadingZeros(const CloudCore::Bytes& bytes);

// Standard Base64 lives in core; SSH key texts use it from here.
using CloudCore::base64Decode;
using CloudCore::base64Encode;

// Overwrites the bytes before they are released (for key material).
using CloudCore::wipe;

// Wipes the bytes when the scope ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(CloudCore::Bytes& bytes) : bytes_(&bytes) {}
    explicit WipeOnExit(std::optional<CloudCore::Bytes>& bytes) : bytes_(bytes ? &*bytes : nullptr) {}
    ~WipeOnExit() {
        if (bytes_) wipe(*bytes_);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    CloudCore::Bytes* bytes_;
};

}  // namespace TolvenmarkSFTP::sshwire
