/*
 * Reads and writes the big-endian fields of the SSH wire format: integers, length-prefixed strings
 * and multiple-precision integers. A read that finds too few bytes returns nullopt and leaves the
 * position where it was. The append functions add to the end of the caller's buffer, and all
 * lengths go through appendU32.
 */
#include "sftp/SSHWire.h"

namespace TolvenmarkSFTP::sshwire {

using CloudCore::Bytes;

std::optional<std::uint32_t> Reader::u32() {
    if (remaining() < 4) return std::nullopt;
    const std::uint8_t* p = current();
    // The casts come before the shifts because a byte promotes to signed int, where a top byte of
    // 0x80 or more would reach the sign bit.
    std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    position_ += 4;
    return v;
}

std::optional<std::uint64_t> Reader::u64() {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | current()[i];
    position_ += 8;
    return v;
}

std::optional<std::uint8_t> Reader::byte() {
    if (remaining() < 1) return std::nullopt;
    return data_[position_++];
}

std::optional<Bytes> Reader::string() {
    std::size_t start = position_;
    auto length = u32();
    if (!length || remaining() < *length) {
        // u32 has already stepped over the length, so a body cut short must undo those four bytes
        // too.
        position_ = start;
        return std::nullopt;
    }
    Bytes out(current(), current() + *length);
    position_ += *length;
    return out;
}

std::optional<std::string> Reader::text() {
    auto bytes = string();
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<Bytes> Reader::raw(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    Bytes out(current(), current() + count);
    position_ += count;
    return out;
}

void appendU32(Bytes& out, std::uint32_t value) {
    out.push_back(std::uint8_t(value >> 24));
    out.push_back(std::uint8_t(value >> 16));
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

void appendU64(Bytes& out, std::uint64_t value) {
    appendU32(out, std::uint32_t(value >> 32));
    appendU32(out, std::uint32_t(value));
}

void appendString(Bytes& out, const std::uint8_t* data, std::size_t size) {
    appendU32(out, std::uint32_t(size));
    out.insert(out.end(), data, data + size);
}

void appendString(Bytes& out, std::string_view text) {
    appendString(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void appendString(Bytes& out, const Bytes& bytes) { appendString(out, bytes.data(), bytes.size()); }

// An all-zero input gives an empty result.
Bytes stripLeadingZeros(const Bytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return Bytes(bytes.begin() + std::ptrdiff_t(i), bytes.end());
}

std::size_t appendMPInt(Bytes& out, const Bytes& magnitude) {
    Bytes value = stripLeadingZeros(magnitude);
    // A set top bit would read as negative, so a zero byte goes in front: 00 80 is stripped to 80,
    // then written as length 2 and 00 80, returning 6. Zero is a bare length of 0, returning 4.
    if (!value.empty() && (value[0] & 0x80)) value.insert(value.begin(), 0);
    appendString(out, value);
    return 4 + value.size();
}

}  // namespace TolvenmarkSFTP::sshwire
