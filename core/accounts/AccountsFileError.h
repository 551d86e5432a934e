#pragma once
#include <filesystem>
#include <string>

#include "core/Errors.h"

namespace TolvenmarkSFTP {

// The accounts file could not be used: it can't be read, its content is not a valid accounts file,
// or its lock could not be taken. The description names the file and says what is wrong.
class AccountsFileError : public CloudCore::Error {
public:
    enum class Reason { unreadable, damaged, busy };

    AccountsFileError(std::filesystem::path path, Reason reason, std::string detail)
        : path_(std::move(path)), reason_(reason), detail_(std::move(detail)) {}

    const std::filesystem::path& path() const { return path_; }
    Reason reason() const { return reason_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override;

private:
    std::filesystem::path path_;
    Reason reason_;
    std::string detail_;
};

}  // namespace TolvenmarkSFTP
