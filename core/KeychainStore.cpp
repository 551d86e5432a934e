#include "core/KeychainStore.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "core/Log.h"

namespace CloudCore::KeychainStore {

namespace {

const Log& log() {
    static const Log instance("CloudCore", "keychain");
    return instance;
}

// The schema of every item: a generic password named by service, account and access group, with the
// synchronizable flag. The schema's own name is not part of the match.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "tech.vellacorde.tolvenmark.GenericPassword";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN};
        return s;
    }();
    return &instance;
}

enum class Kind { plain, synchronizable, any };

struct HashTableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// The query of an item. The values point into the caller's strings, which outlive the table.
Attributes attributes(const std::string& service, const std::string& account, const std::string& accessGroup,
                      Kind kind) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    auto put = [&](const char* key, const char* value) {
        g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value));
    };
    put("service", service.c_str());
    put("account", account.c_str());
    put("accessGroup", accessGroup.c_str());
    if (kind == Kind::plain) put("synchronizable", "false");
    if (kind == Kind::synchronizable) put("synchronizable", "true");
    return table;
}

// Attribute texts travel over D-Bus as C strings: they must be UTF-8 without a NUL inside.
bool validText(const std::string& text) {
    return text.find('\0') == std::string::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool validNames(const std::string& service, const std::string& account, const std::string& accessGroup) {
    if (validText(service) && validText(account) && validText(accessGroup)) return true;
    log().error("Refused a keychain request whose service, account or access group is not valid text");
    return false;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The status of a failure reported by libsecret, GIO or D-Bus.
Status statusOf(const GError* error, const char* operation) {
    Status status = errSecInternalComponent;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        status = errSecInteractionNotAllowed;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        // No session bus, no keyring daemon on it, or the connection to it went away.
        status = errSecNotAvailable;
    }
    log().error(std::string("Keychain ") + operation + " failed: " + statusMessage(status) + " (" +
                (error->message ? error->message : "no details") + ")");
    return status;
}

// The Secret Service itself, or the status saying why it cannot be reached.
Status serviceAvailability(SecretService** serviceOut) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) {
        Status status = errSecNotAvailable;
        log().error(std::string("Keychain unavailable: ") + statusMessage(status) + " (" +
                    (error && error->message ? error->message : "no details") + ")");
        return status;
    }
    if (serviceOut)
        *serviceOut = service;
    else
        g_object_unref(service);
    return errSecSuccess;
}

// Whether an item is locked now. An item object that libsecret kept from an earlier load may hold a
// stale "Locked" property (gnome-keyring does not announce that locking a collection locks its items),
// so the property is read afresh from the service; the cached value serves only when that fails.
bool itemIsLocked(SecretItem* item) {
    GDBusProxy* proxy = G_DBUS_PROXY(item);
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    ErrorPtr error(raw);
    if (!reply) return secret_item_get_locked(item);
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    bool locked = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(boxed)
                                                                      : secret_item_get_locked(item);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked;
}

// libsecret answers a read or a delete of a locked item as if there were none. A search (which never
// unlocks) tells the two apart: the item exists but is locked.
Status missingOrLocked(GHashTable* query, const char* operation) {
    SecretService* service = nullptr;
    if (Status status = serviceAvailability(&service); status != errSecSuccess) return status;
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(service, schema(), query, SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr error(raw);
    g_object_unref(service);
    if (error) return statusOf(error.get(), operation);
    bool locked = false;
    for (GList* it = items; it; it = it->next)
        if (itemIsLocked(SECRET_ITEM(it->data))) locked = true;
    g_list_free_full(items, g_object_unref);
    if (locked) {
        log().error(std::string("Keychain ") + operation + " failed: " + statusMessage(errSecInteractionNotAllowed));
        return errSecInteractionNotAllowed;
    }
    return errSecItemNotFound;
}

std::pair<Status, std::optional<Bytes>> read(const std::string& service, const std::string& account,
                                             const std::string& accessGroup, Kind kind) {
    if (!validNames(service, account, accessGroup)) return {errSecParam, std::nullopt};
    if (Status status = serviceAvailability(nullptr); status != errSecSuccess) return {status, std::nullopt};
    auto query = attributes(service, account, accessGroup, kind);
    GError* raw = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), query.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        if (value) secret_value_unref(value);
        return {statusOf(error.get(), "read"), std::nullopt};
    }
    if (!value) return {missingOrLocked(query.get(), "read"), std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Bytes result(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return {errSecSuccess, std::move(result)};
}

Status clear(GHashTable* query, const char* operation) {
    GError* raw = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), query, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return statusOf(error.get(), operation);
    if (removed) return errSecSuccess;
    // Nothing was removed: no item, or only a locked one that libsecret skipped.
    return missingOrLocked(query, operation);
}

Status store(const Bytes& value, const std::string& service, const std::string& account,
             const std::string& accessGroup, Kind kind) {
    if (!validNames(service, account, accessGroup)) return errSecParam;
    if (Status status = serviceAvailability(nullptr); status != errSecSuccess) return status;
    auto query = attributes(service, account, accessGroup, kind);
    // Replace by delete-then-add: the new item starts fresh. The delete's status is not reported.
    {
        GError* raw = nullptr;
        secret_password_clearv_sync(schema(), query.get(), nullptr, &raw);
        if (raw) g_error_free(raw);
    }
    static const char empty = 0;
    SecretValue* secret = secret_value_new(value.empty() ? &empty : reinterpret_cast<const gchar*>(value.data()),
                                           static_cast<gssize>(value.size()), "application/octet-stream");
    const std::string label = "Tolvenmark: " + service;
    GError* raw = nullptr;
    gboolean stored = secret_password_storev_binary_sync(schema(), query.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), secret, nullptr, &raw);
    ErrorPtr error(raw);
    secret_value_unref(secret);
    if (error) return statusOf(error.get(), "store");
    if (!stored) {
        // A store that neither succeeded nor said why: the unlock prompt of a locked keyring was dismissed.
        log().error(std::string("Keychain store failed: ") + statusMessage(errSecInteractionNotAllowed));
        return errSecInteractionNotAllowed;
    }
    return errSecSuccess;
}

}  // namespace

Status set(const Bytes& value, const std::string& service, const std::string& account, const std::string& accessGroup) {
    return store(value, service, account, accessGroup, Kind::plain);
}

std::optional<Bytes> data(const std::string& service, const std::string& account, const std::string& accessGroup) {
    return read(service, account, accessGroup, Kind::plain).second;
}

std::pair<Status, std::optional<Bytes>> lookup(const std::string& service, const std::string& account,
                                               const std::string& accessGroup) {
    return read(service, account, accessGroup, Kind::plain);
}

Status remove(const std::string& service, const std::string& account, const std::string& accessGroup) {
    if (!validNames(service, account, accessGroup)) return errSecParam;
    if (Status status = serviceAvailability(nullptr); status != errSecSuccess) return status;
    auto query = attributes(service, account, accessGroup, Kind::plain);
    Status status = clear(query.get(), "delete");
    return status == errSecItemNotFound ? errSecSuccess : status;
}

Status setSynchronizable(const Bytes& value, const std::string& service, const std::string& account,
                         const std::string& accessGroup) {
    return store(value, service, account, accessGroup, Kind::synchronizable);
}

std::optional<Bytes> anyData(const std::string& service, const std::string& account, const std::string& accessGroup) {
    return read(service, account, accessGroup, Kind::any).second;
}

std::string statusMessage(Status status) {
    switch (status) {
        case errSecSuccess: return "No error.";
        case errSecItemNotFound: return "The item could not be found in the keyring.";
        case errSecInteractionNotAllowed:
            return "The keyring is locked. Unlock it (for example with the desktop's password and keys manager) "
                   "and try again.";
        case errSecNotAvailable:
            return "No keyring is available: the Secret Service (for example gnome-keyring) is not running on the "
                   "session bus.";
        case errSecParam: return "The keyring item's service, account or access group is not valid text.";
        case errSecInternalComponent: return "The keyring service reported an unexpected error.";
        default: return "Keyring error " + std::to_string(status) + ".";
    }
}

}  // namespace CloudCore::KeychainStore
