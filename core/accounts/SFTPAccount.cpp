/*
 * Converts a drive's record to and from JSON, builds the records of cloud drives, and derives root
 * paths and vault identifiers from them. Reading passes each key through small helpers that check
 * presence, then type, and throw an AccountCodingError naming the key, so the first bad key ends
 * the read and no half-filled account gets out. Derived paths go through one joiner, so a stored
 * root may be untidy while the path built from it has one fixed form. Absent optional fields stay
 * absent through writing, reading and comparison.
 */
#include "core/accounts/SFTPAccount.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/Unicode.h"
#include "core/accounts/AccountCodingError.h"

namespace TolvenmarkSFTP {

using CloudCore::Date;
using CloudCore::UUID;
using nlohmann::json;

namespace {

// Splits at "/" and drops empty pieces; "/" alone when nothing is left.
std::string joinPieces(std::string_view text) {
    std::string out;
    size_t start = 0;
    // The "<=" lets a start equal to the size in, which happens for empty text and after a closing
    // slash; that round finds no slash, adds nothing and leaves. "a//b/" gives "/a", skips the
    // empty piece at 2, adds "/b", then ends with start at 5.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) {
            out += '/';
            out.append(text.substr(start, end - start));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out.empty() ? std::string("/") : out;
}

// A short, printable rendering of a value for an error message.
std::string shortQuote(std::string text) {
    constexpr size_t kLimit = 40;
    if (text.size() > kLimit) {
        // text[cut] is the first byte to be dropped. If it continues a character, cut steps back
        // to that character's first byte: with a two-byte character at bytes 39 and 40, cut goes
        // from 40 to 39 and the character is dropped whole.
        size_t cut = kLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
        text = text.substr(0, cut) + "…";
    }
    return "\"" + text + "\"";
}

const char* typeName(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a Boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        default: return "an unsupported value";
    }
}

// The message names the key and the type found, not the value itself.
[[noreturn]] void wrongType(const char* key, const char* expected, const json& value) {
    throw AccountCodingError(std::string(key) + ": expected " + expected + ", found " + typeName(value));
}

// The value of a key; nothing when the key is missing or null.
const json* member(const json& object, const char* key) {
    // The pointer handed back points into the object, so it holds only while that object lives and
    // is not changed.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& required(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) {
        // member() answers the same for a missing key and for null, so a second lookup tells them
        // apart for the message.
        bool present = object.contains(key);
        throw AccountCodingError(std::string(key) + (present ? ": expected a value, found null" : ": the key is missing"));
    }
    return *value;
}

std::string stringValue(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a string", value);
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return stringValue(*value, key);
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    // No conversion: 0, 1 and "true" are refused like any other wrong type.
    if (!value->is_boolean()) wrongType(key, "true or false", *value);
    return value->get<bool>();
}

std::int64_t integerValue(const json& value, const char* key) {
    // The library also counts unsigned numbers as integers, so this test must come first;
    // otherwise 9223372036854775808 would be taken by the signed branch and come out negative.
    // Parsed non-negative integers such as 22 arrive here.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        throw AccountCodingError(std::string(key) + ": the number " + value.dump() + " does not fit a 64-bit integer");
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();  // signed (checked after unsigned)
    if (value.is_number_float()) {
        double d = value.get<double>();
        // A whole number written as a fraction is accepted: 22.0 reads as 22, while 22.5 is
        // refused. The bounds lie just inside the 64-bit range of about ±9.22e18, which keeps the
        // cast defined.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
        throw AccountCodingError(std::string(key) + ": the number " + value.dump() + " is not an integer");
    }
    wrongType(key, "an integer", value);
}

// Microseconds between the reference date and the date, as seconds (fraction kept).
double secondsSinceReference(Date date) {
    auto micros = (date - CloudCore::dates::referenceDate()).count();
    return static_cast<double>(micros) / 1e6;
}

Date dateFromSecondsSinceReference(double seconds) {
    // Clamp to what a Date can hold (about ±285,000 years); round to the nearest microsecond so a
    // written date reads back as the same instant.
    constexpr double kLimit = 9.0e12;
    // 9.0e12 seconds are 9.0e18 microseconds, still below the 64-bit limit of about 9.22e18, so
    // the product below can be rounded to an integer.
    if (seconds > kLimit) seconds = kLimit;
    if (seconds < -kLimit) seconds = -kLimit;
    // Rounding matters because the product may fall just short of a whole number:
    // 289999.99999999994 becomes 290000, where a plain cast would give 289999.
    auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    return CloudCore::dates::referenceDate() + std::chrono::microseconds(micros);
}

}  // namespace

// Must stay the inverse of text(Kind): toJSON writes those texts and fromJSON reads them back
// here, so a new kind has to be added to both.
std::optional<SFTPAccount::Kind> SFTPAccount::kindFromText(std::string_view text) {
    if (text == "sftp") return Kind::sftp;
    if (text == "googleDrive") return Kind::googleDrive;
    if (text == "dropbox") return Kind::dropbox;
    return std::nullopt;
}

std::string_view SFTPAccount::text(Kind kind) {
    switch (kind) {
        case Kind::sftp: return "sftp";
        case Kind::googleDrive: return "googleDrive";
        case Kind::dropbox: return "dropbox";
    }
    // Reached only with a value outside the enumeration.
    return "sftp";
}

std::optional<SFTPAccount::AuthMethod> SFTPAccount::authMethodFromText(std::string_view text) {
    if (text == "password") return AuthMethod::password;
    if (text == "privateKey") return AuthMethod::privateKey;
    return std::nullopt;
}

std::string_view SFTPAccount::text(AuthMethod method) {
    return method == AuthMethod::privateKey ? "privateKey" : "password";
}

SFTPAccount::SFTPAccount(UUID id, std::string displayName, std::string host, std::int64_t port, std::string username,
                         AuthMethod authMethod, std::string remoteRoot, std::optional<std::string> hostKey, Date createdAt,
                         bool isReadOnly)
    : id(id),
      displayName(std::move(displayName)),
      host(std::move(host)),
      port(port),
      username(std::move(username)),
      authMethod(authMethod),
      remoteRoot(std::move(remoteRoot)),
      hostKey(std::move(hostKey)),
      createdAt(createdAt),
      readOnly(isReadOnly) {}

SFTPAccount SFTPAccount::dropbox(UUID id, std::string displayName, std::optional<std::string> email, std::string appKey,
                                 bool isReadOnly) {
    // The address is copied into username here and moved into the email field only afterwards.
    // Moving it first would leave username without it.
    SFTPAccount account(id, std::move(displayName), dropboxHost, 443, email.value_or(""), AuthMethod::password, "/",
                        std::nullopt, CloudCore::now(), isReadOnly);
    // The constructor leaves kind absent, and provider() would read that as SFTP.
    account.kind = Kind::dropbox;
    account.email = std::move(email);
    account.oauthClientID = std::move(appKey);
    return account;
}

// Same steps as dropbox(), with its own host and kind; the same order of copying and then moving
// the address applies.
SFTPAccount SFTPAccount::googleDrive(UUID id, std::string displayName, std::optional<std::string> email,
                                     std::string clientID, bool isReadOnly) {
    SFTPAccount account(id, std::move(displayName), googleDriveHost, 443, email.value_or(""), AuthMethod::password, "/",
                        std::nullopt, CloudCore::now(), isReadOnly);
    account.kind = Kind::googleDrive;
    account.email = std::move(email);
    account.oauthClientID = std::move(clientID);
    return account;
}

// Trimming comes before splitting, since a blank in front of the first slash would otherwise count
// as a piece of its own. " /srv//data/ " becomes "/srv/data"; blanks inside the path stay.
std::string SFTPAccount::normalizedRoot() const { return joinPieces(CloudCore::unicode::trimWhiteSpace(remoteRoot)); }

// Neither part needs tidy slashes: "/" and "/vault" are first put together as "///vault" and come
// out as "/vault". Blanks are not trimmed here, so a folder name keeps its own.
std::string SFTPAccount::joinRoot(std::string_view root, std::string_view folder) {
    std::string text;
    text.reserve(root.size() + folder.size() + 1);
    text.append(root);
    text += '/';
    text.append(folder);
    return joinPieces(text);
}

// The identifier depends on these exact formats; changing one gives an existing vault a different
// identifier.
std::optional<std::string> SFTPAccount::vaultKeychainID() const {
    if (!vaultFolderID) return std::nullopt;
    if (kind == Kind::googleDrive) return *vaultFolderID;
    // The folder is appended as it stands, without the slash clean-up of the SFTP form. The e-mail
    // address wins over username whenever it is present.
    if (kind == Kind::dropbox) return "dropbox://" + email.value_or(username) + *vaultFolderID;
    // An absent kind also ends here. Root and folder are joined first, so the split between them
    // makes no difference: root "/data" with folder "vault" and root "/" with folder "data/vault"
    // both end in "/data/vault".
    return "sftp://" + username + "@" + host + ":" + std::to_string(port) + joinRoot(normalizedRoot(), *vaultFolderID);
}

SFTPAccount SFTPAccount::vaultRootedAccount() const {
    SFTPAccount copy = *this;
    // The copy keeps its vaultFolderID, so take vaultKeychainID() from the original account and
    // call this once only. With root "/data" and folder "vault" the copy's root is "/data/vault",
    // and a second join would give "/data/vault/vault".
    if (vaultFolderID && provider() == Kind::sftp) copy.remoteRoot = joinRoot(normalizedRoot(), *vaultFolderID);
    return copy;
}

json SFTPAccount::toJSON() const {
    json out = json::object();
    out["id"] = id.uuidString();
    out["displayName"] = displayName;
    out["host"] = host;
    out["port"] = port;
    out["username"] = username;
    out["authMethod"] = std::string(text(authMethod));
    out["remoteRoot"] = remoteRoot;
    if (hostKey) out["hostKey"] = *hostKey;
    out["createdAt"] = secondsSinceReference(createdAt);
    // Written whenever present, even when false: equality tells absent from false, so leaving
    // false out would make the account read back unequal.
    if (readOnly) out["readOnly"] = *readOnly;
    if (kind) out["kind"] = std::string(text(*kind));
    if (email) out["email"] = *email;
    if (oauthClientID) out["oauthClientID"] = *oauthClientID;
    if (vaultFolderID) out["vaultFolderID"] = *vaultFolderID;
    if (autoMount) out["autoMount"] = *autoMount;
    return out;
}

SFTPAccount SFTPAccount::fromJSON(const json& object) {
    // Checked first because the helpers below look up keys and expect an object.
    if (!object.is_object()) throw AccountCodingError(std::string("expected an account object, found ") + typeName(object));

    const std::string idText = stringValue(required(object, "id"), "id");
    auto parsedID = UUID::parse(idText);
    if (!parsedID) throw AccountCodingError("id: " + shortQuote(idText) + " is not UUID text");

    std::string displayName = stringValue(required(object, "displayName"), "displayName");
    std::string host = stringValue(required(object, "host"), "host");
    std::int64_t port = integerValue(required(object, "port"), "port");
    std::string username = stringValue(required(object, "username"), "username");

    const std::string methodText = stringValue(required(object, "authMethod"), "authMethod");
    auto method = authMethodFromText(methodText);
    if (!method) throw AccountCodingError("authMethod: " + shortQuote(methodText) + " is not \"password\" or \"privateKey\"");

    std::string remoteRoot = stringValue(required(object, "remoteRoot"), "remoteRoot");
    std::optional<std::string> hostKey = optionalString(object, "hostKey");

    const json& created = required(object, "createdAt");
    // Integers and fractions both pass; text holding a date does not.
    if (!created.is_number()) wrongType("createdAt", "a number of seconds", created);
    Date createdAt = dateFromSecondsSinceReference(created.get<double>());

    // The false is a placeholder. The constructor always sets readOnly, and the next statement
    // replaces it with the stored value, which may be absent.
    SFTPAccount account(*parsedID, std::move(displayName), std::move(host), port, std::move(username), *method,
                        std::move(remoteRoot), std::move(hostKey), createdAt, false);
    account.readOnly = optionalBool(object, "readOnly");
    // A missing kind stays absent and counts as SFTP, but an unknown text is refused rather than
    // taken for an SFTP drive.
    if (auto kindText = optionalString(object, "kind")) {
        auto kind = kindFromText(*kindText);
        if (!kind) throw AccountCodingError("kind: " + shortQuote(*kindText) + " is not a known kind of drive");
        account.kind = kind;
    }
    account.email = optionalString(object, "email");
    account.oauthClientID = optionalString(object, "oauthClientID");
    account.vaultFolderID = optionalString(object, "vaultFolderID");
    account.autoMount = optionalBool(object, "autoMount");
    return account;
}

// Optional fields are compared as optionals, so an absent readOnly differs from a false one
// although isReadOnly() answers the same for both. A new field belongs here and in toJSON and
// fromJSON, or changes to it go unnoticed or are lost on saving.
bool operator==(const SFTPAccount& a, const SFTPAccount& b) {
    // Only the display name follows the drive names' own rules; paths, ids and the server's
    // names are bytes, as the server keeps them.
    return a.id == b.id && CloudCore::unicode::canonicallyEqual(a.displayName, b.displayName) && a.host == b.host &&
           a.port == b.port && a.username == b.username && a.authMethod == b.authMethod &&
           a.remoteRoot == b.remoteRoot && a.hostKey == b.hostKey && a.createdAt == b.createdAt &&
           a.readOnly == b.readOnly && a.kind == b.kind && a.email == b.email && a.oauthClientID == b.oauthClientID &&
           a.vaultFolderID == b.vaultFolderID && a.autoMount == b.autoMount;
}

}  // namespace TolvenmarkSFTP
