#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace TolvenmarkFS {

// A file name as the kernel gives it: bytes. Its text form exists only when the bytes are
// well-formed UTF-8.
class FSFileName {
public:
    FSFileName() = default;
    // From text (initWithString:). The bytes are taken as they are.
    explicit FSFileName(std::string string) : data_(std::move(string)) {}
    static FSFileName fromBytes(std::string_view bytes) { return FSFileName(std::string(bytes)); }

    // The text form, or nothing when the bytes are not valid text.
    std::optional<std::string> string() const;
    // The raw bytes.
    const std::string& data() const { return data_; }

    friend bool operator==(const FSFileName&, const FSFileName&) = default;

private:
    std::string data_;
};

}  // namespace TolvenmarkFS
