#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Dates.h"
#include "core/UUID.h"

namespace TolvenmarkSFTP {

// One drive the system can mount, as the accounts file stores it: a directory on an SFTP server, a
// Google Drive or a Dropbox, each optionally narrowed to a vault folder. In spite of its name it
// describes drives of all three kinds; `kind` tells which. A plain value: every field may be changed.
struct SFTPAccount {
    enum class Kind { sftp, googleDrive, dropbox };
    enum class AuthMethod { password, privateKey };

    // Texts of the two enumerations, matched exactly (case-sensitive); nothing for any other text.
    static std::optional<Kind> kindFromText(std::string_view text);
    static std::string_view text(Kind kind);
    static std::optional<AuthMethod> authMethodFromText(std::string_view text);
    static std::string_view text(AuthMethod method);

    // Host names stored by the cloud factories; nothing connects to them.
    static constexpr const char* dropboxHost = "dropbox.com";
    static constexpr const char* googleDriveHost = "drive.google.com";

    CloudCore::UUID id;
    std::string displayName;
    std::string host;
    std::int64_t port = 22;
    std::string username;
    AuthMethod authMethod = AuthMethod::password;
    std::string remoteRoot;
    std::optional<std::string> hostKey;
    CloudCore::Date createdAt{};
    std::optional<bool> readOnly;
    std::optional<Kind> kind;
    std::optional<std::string> email;
    std::optional<std::string> oauthClientID;
    std::optional<std::string> vaultFolderID;
    std::optional<bool> autoMount;

    // An SFTP drive; `readOnly` is set from isReadOnly (present), every other optional field absent.
    SFTPAccount(CloudCore::UUID id, std::string displayName, std::string host, std::int64_t port, std::string username,
                AuthMethod authMethod, std::string remoteRoot, std::optional<std::string> hostKey, CloudCore::Date createdAt,
                bool isReadOnly);

    // Cloud drives, created now, port 443, root "/", password authentication; username is the e-mail
    // address or the empty text.
    static SFTPAccount dropbox(CloudCore::UUID id, std::string displayName, std::optional<std::string> email,
                               std::string appKey, bool isReadOnly);
    static SFTPAccount googleDrive(CloudCore::UUID id, std::string displayName, std::optional<std::string> email,
                                   std::string clientID, bool isReadOnly);

    // True only when readOnly is present and true; setting stores the value (then present).
    bool isReadOnly() const { return readOnly.value_or(false); }
    // The pinned host key. An empty key is no key: the first connection pins one, and a later
    // different key is refused.
    std::optional<std::string> pinnedHostKey() const {
        return hostKey && !hostKey->empty() ? hostKey : std::nullopt;
    }
    void setIsReadOnly(bool value) { readOnly = value; }
    // autoMount, true when absent; setting stores the value (then present).
    bool mountsAutomatically() const { return autoMount.value_or(true); }
    void setMountsAutomatically(bool value) { autoMount = value; }
    // kind, sftp when absent.
    Kind provider() const { return kind.value_or(Kind::sftp); }
    // True for Google Drive and Dropbox drives.
    bool usesCloudSignIn() const { return kind == Kind::googleDrive || kind == Kind::dropbox; }
    // True when a vault folder is named, even the empty text.
    bool isVault() const { return vaultFolderID.has_value(); }

    // The remote root trimmed of white space at both ends, with empty pieces dropped: "/" or "/a/b".
    std::string normalizedRoot() const;
    // The vault's identifier in the keychain (by its place, not by the account), or nothing for a plain drive.
    std::optional<std::string> vaultKeychainID() const;
    // For an SFTP vault a copy rooted at the vault folder; otherwise an unchanged copy.
    SFTPAccount vaultRootedAccount() const;

    // "root" + "/" + "folder" with empty pieces dropped; always begins with "/".
    static std::string joinRoot(std::string_view root, std::string_view folder);

    // JSON coding: required keys always written, optional ones only when present. Reading ignores
    // unknown keys, takes null as absent and throws AccountCodingError for anything malformed.
    nlohmann::json toJSON() const;
    static SFTPAccount fromJSON(const nlohmann::json& json);

    // All fifteen fields equal: the display name as canonically equivalent Unicode, every other text
    // byte for byte.
    friend bool operator==(const SFTPAccount& a, const SFTPAccount& b);
};

}  // namespace TolvenmarkSFTP
