#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace TolvenmarkFS {

// The destination of a read: a buffer of fixed length owned by the host, kept alive by the
// read's std::shared_ptr until the reply.
class FSMutableFileDataBuffer {
public:
    // Not cleared: a read fills it, and only the bytes it reports are sent.
    explicit FSMutableFileDataBuffer(std::size_t length) : bytes_(new std::uint8_t[length]), length_(length) {}

    std::size_t length() const { return length_; }

    template <class F>
    auto withUnsafeMutableBytes(F&& body) {
        return body(std::span<std::uint8_t>(bytes_.get(), length_));
    }

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t length_;
};

}  // namespace TolvenmarkFS
