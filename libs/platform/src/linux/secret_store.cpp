// The Secret Service through libsecret's synchronous calls. Each item is found by its "service" and "account"
// attributes alone, so items stay readable whatever schema name wrote them.
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

namespace platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.freedesktop.Secret.Generic";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

bool unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            return true;
        default:
            return false;
    }
}

// Takes ownership of `e`.
SecretError error_from(GError* e) {
    if (!e) return SecretError{"Schlüsselbundzugriff fehlgeschlagen: unbekannter Fehler"};
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    std::string detail = e->message ? e->message : "";
    std::string text;
    if (unreachable(e))
        text = "Kein Schlüsselbunddienst (Secret Service) erreichbar: " + detail;
    else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
        text = "Schlüsselbund ist gesperrt: " + detail;
    else if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
        text = "Zugriff auf den Schlüsselbund wurde abgebrochen: " + detail;
    else
        text = "Schlüsselbundzugriff fehlgeschlagen: " + detail;
    g_error_free(e);
    return SecretError{std::move(text)};
}

class LibsecretStore final : public SecretStore {
protected:
    std::expected<std::optional<std::string>, SecretError> get(const std::string& service,
                                                               const std::string& account) override {
        Attributes attrs(service, account);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, &error);
        if (error) {
            if (value) secret_value_unref(value);
            return std::unexpected(error_from(error));
        }
        if (!value) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes, length);
        secret_value_unref(value);
        return std::optional<std::string>{std::move(secret)};
    }

    std::expected<void, SecretError> set(const std::string& service, const std::string& account,
                                         std::string_view secret) override {
        Attributes attrs(service, account);
        std::string label = service + " (" + account + ")";
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        gboolean ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value, nullptr, &error);
        secret_value_unref(value);
        if (!ok || error) return std::unexpected(error_from(error));
        return {};
    }

    std::expected<bool, SecretError> remove(const std::string& service, const std::string& account) override {
        Attributes attrs(service, account);
        GError* error = nullptr;
        gboolean removed = secret_password_clearv_sync(schema(), attrs.table, nullptr, &error);
        if (error) return std::unexpected(error_from(error));
        return removed == TRUE;
    }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
    static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace platform
