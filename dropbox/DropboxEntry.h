#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/Dates.h"

namespace TolvenmarkDropbox {

// One file, folder or deleted item as a Dropbox listing or metadata reply describes it.
struct DropboxEntry {
    enum class Kind { file, folder, deleted };

    Kind kind = Kind::file;
    std::string name;
    std::optional<std::string> pathDisplay;
    std::optional<std::int64_t> size;
    std::optional<CloudCore::Date> serverModified;
    std::optional<CloudCore::Date> clientModified;
    std::optional<std::string> contentHash;

    bool isFolder() const { return kind == Kind::folder; }
    // The client's time when given, else the server's.
    std::optional<CloudCore::Date> modified() const { return clientModified ? clientModified : serverModified; }

    // Reads an entry: ".tag" absent means a file, any text but "file", "folder" and "deleted" is
    // refused; "name" is required; dates are internet date-times without a fraction. Nothing for a
    // value that breaks any rule (other members are ignored).
    static std::optional<DropboxEntry> fromJSON(const nlohmann::json& json);

    friend bool operator==(const DropboxEntry&, const DropboxEntry&) = default;
};

// Who a Dropbox account belongs to.
struct DropboxAccount {
    std::optional<std::string> email;
    std::optional<std::string> name;  // the display name

    friend bool operator==(const DropboxAccount&, const DropboxAccount&) = default;
};

}  // namespace TolvenmarkDropbox
