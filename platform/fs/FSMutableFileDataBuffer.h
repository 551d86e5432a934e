#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace TolvenmarkFS {

// The destination of a read: a buffer of fixed length owned by the host, kept alive by the
// read's std::shared_ptr until the reply.
class FSMutableFileDataBuffer {
public:
    explicit FSMutableFileDataBuffer(std::size_t length) : bytes_(length) {}

    std::size_t length() const { return bytes_.size(); }

    template <class F>
    auto withUnsafeMutableBytes(F&& body) {
        return body(std::span<std::uint8_t>(bytes_.data(), bytes_.size()));
    }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace TolvenmarkFS
