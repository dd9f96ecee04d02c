// The Secret Service through libsecret's synchronous calls. Each item is found by its "service" and "account"
// attributes alone, so items stay readable whatever schema name wrote them.
#include "platform/secret_store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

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

// A connection to a service that is no longer there: the proxy libsecret keeps for the process still names the
// bus name of the service it first met (":1.1"), or its session, and a restarted service knows neither.
bool stale(const GError* e) {
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
            return true;
        default:
            return false;
    }
}

// Takes ownership of `e`.
SecretError error_from(GError* e) {
    if (!e) return SecretError{"Schlüsselbundzugriff fehlgeschlagen: unbekannter Fehler"};
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    // German from GLib's kind of the error; its words (English) go to the log through `detail`.
    std::string detail = e->message ? e->message : "";
    std::string text;
    if (unreachable(e))
        text = "Kein Schlüsselbunddienst (Secret Service) erreichbar";
    else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
        text = "Schlüsselbund ist gesperrt";
    else if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
        text = "Zugriff auf den Schlüsselbund wurde abgebrochen";
    else
        text = "Schlüsselbundzugriff fehlgeschlagen";
    g_error_free(e);
    return SecretError{std::move(text), std::move(detail)};
}

// How long one operation may wait for the service: a prompt for the keyring's password on a screen nobody
// sees (a start without a visible display) would otherwise hold the operation for good.
constexpr auto kAnswerTime = std::chrono::seconds(60);

// Cancels the operation's calls once its time is up; the service then dismisses its prompt.
class AnswerDeadline {
public:
    AnswerDeadline() : cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, kAnswerTime, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~AnswerDeadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false, expired_ = false;
    std::thread thread_;
};

// A failed step, and whether a fresh connection may succeed where this one failed.
struct Failure {
    SecretError error;
    bool stale = false;
};

// Takes ownership of `e`.
Failure failure_from(GError* e) {
    const bool again = e && stale(e);
    return Failure{error_from(e), again};
}

template <class T>
using Attempt = std::expected<T, Failure>;

SecretError locked(const std::string& service, const std::string& account) {
    return SecretError{"Schlüsselbund ist gesperrt: Eintrag " + service + "/" + account +
                       " kann nicht entsperrt werden"};
}

// Every item of that service and account, locked ones included: libsecret's simple look-up and clear
// silently skip locked items, which would make a locked keyring look like a missing item.
struct Search {
    GList* items = nullptr;
    ~Search() { g_list_free_full(items, g_object_unref); }

    static Attempt<std::unique_ptr<Search>> run(const std::string& service, const std::string& account, bool secrets,
                                                GCancellable* cancellable) {
        Attributes attrs(service, account);
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        GError* error = nullptr;
        auto found = std::make_unique<Search>();
        found->items = secret_service_search_sync(nullptr, schema(), attrs.table, flags, cancellable, &error);
        if (error) return std::unexpected(failure_from(error));
        return found;
    }
    bool any_locked() const {
        for (GList* l = items; l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
        return false;
    }
};

// The service's own signals of changed items, collections and locks, and its coming and going on the bus,
// counted by a filter on the session bus connection. The filter runs on GDBus's worker thread, so the count
// grows without any main loop running; it lives as long as the process, as the connection does.
constexpr std::string_view kServiceName = "org.freedesktop.secrets";
std::atomic<std::uint64_t> service_signals{0};
// The service's owner changed (it started, stopped or was replaced): libsecret's connection is then stale.
std::atomic<std::uint64_t> owner_changes{0};

bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

GDBusMessage* count_service_signals(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    bool counts = starts_with(interface, "org.freedesktop.Secret.") ||
                  (starts_with(interface, "org.freedesktop.DBus.Properties") &&
                   starts_with(g_dbus_message_get_path(message), "/org/freedesktop/secrets"));
    if (!counts && starts_with(interface, "org.freedesktop.DBus") &&
        std::strcmp(g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "", "NameOwnerChanged") ==
            0) {
        GVariant* body = g_dbus_message_get_body(message);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
            const char* name = nullptr;
            g_variant_get_child(body, 0, "&s", &name);
            counts = name && kServiceName == name;
            if (counts) owner_changes.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    if (counts) service_signals.fetch_add(1, std::memory_order_acq_rel);
    return message;
}

bool add_match(GDBusConnection* bus, const char* rule) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// True when the signals are being counted; set up once, on the connection libsecret uses.
bool watch_service() {
    static const bool watching = [] {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            if (error) g_error_free(error);
            return false;
        }
        // The filter first: nothing the rules let through can pass uncounted.
        const guint filter = g_dbus_connection_add_filter(bus, count_service_signals, nullptr, nullptr);
        const bool matched = add_match(bus, "type='signal',sender='org.freedesktop.secrets'") &&
                             add_match(bus,
                                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.freedesktop.secrets'");
        if (!matched) g_dbus_connection_remove_filter(bus, filter);
        return matched;  // the connection stays referenced for the process's life
    }();
    return watching;
}

class LibsecretStore final : public SecretStore {
protected:
    std::optional<std::uint64_t> outside_changes() override {
        if (!watch_service()) return std::nullopt;
        return service_signals.load(std::memory_order_acquire);
    }

    std::expected<std::optional<std::string>, SecretError> get(const std::string& service,
                                                               const std::string& account) override {
        return attempt([&](GCancellable* c) { return get_once(service, account, c); });
    }

    std::expected<void, SecretError> set(const std::string& service, const std::string& account,
                                         std::string_view secret) override {
        auto done = attempt([&](GCancellable* c) { return set_once(service, account, secret, c); });
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }

    std::expected<bool, SecretError> remove(const std::string& service, const std::string& account) override {
        return attempt([&](GCancellable* c) { return remove_once(service, account, c); });
    }

private:
    // One operation at a time, on a connection to the service's present owner; a failure that a stale
    // connection explains is tried once more on a fresh one (every step may run twice: a search and a
    // replacement of the same item, or a deletion of what is there).
    template <class Op>
    auto attempt(Op&& op) -> std::expected<typename std::invoke_result_t<Op&, GCancellable*>::value_type, SecretError> {
        std::lock_guard guard(mutex_);
        watch_service();
        AnswerDeadline deadline;
        if (const auto seen = owner_changes.load(std::memory_order_acquire); seen != owner_changes_seen_) {
            owner_changes_seen_ = seen;
            secret_service_disconnect();
        }
        auto done = op(deadline.cancellable());
        if (!done && done.error().stale && !deadline.expired()) {
            secret_service_disconnect();
            done = op(deadline.cancellable());
        }
        if (!done && deadline.expired())
            return std::unexpected(SecretError{"Der Schlüsselbund hat nicht binnen " +
                                               std::to_string(kAnswerTime.count()) +
                                               " Sekunden geantwortet: eine Abfrage (etwa das Passwort zum "
                                               "Entsperren) blieb unbeantwortet"});
        if (!done) return std::unexpected(std::move(done.error().error));
        return std::move(*done);
    }

    static Attempt<std::optional<std::string>> get_once(const std::string& service, const std::string& account,
                                                        GCancellable* cancellable) {
        auto found = Search::run(service, account, true, cancellable);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!(*found)->items) return std::optional<std::string>{};
        for (GList* l = (*found)->items; l; l = l->next) {
            SecretItem* item = SECRET_ITEM(l->data);
            if (secret_item_get_locked(item)) continue;
            SecretValue* value = secret_item_get_secret(item);
            if (!value) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string secret(bytes, length);
            secret_value_unref(value);
            return std::optional<std::string>{std::move(secret)};
        }
        return std::unexpected(Failure{locked(service, account)});
    }

    static Attempt<std::monostate> set_once(const std::string& service, const std::string& account,
                                            std::string_view secret, GCancellable* cancellable) {
        auto found = Search::run(service, account, false, cancellable);
        if (!found) return std::unexpected(std::move(found.error()));
        if ((*found)->any_locked()) return std::unexpected(Failure{locked(service, account)});
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        gboolean ok = FALSE;
        if ((*found)->items) {
            // Replace in place, wherever the item lives, rather than add a second one to the default collection.
            ok = secret_item_set_secret_sync(SECRET_ITEM((*found)->items->data), value, cancellable, &error);
        } else {
            Attributes attrs(service, account);
            std::string label = service + " (" + account + ")";
            ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value, cancellable, &error);
        }
        secret_value_unref(value);
        if (!ok || error) return std::unexpected(failure_from(error));
        return std::monostate{};
    }

    static Attempt<bool> remove_once(const std::string& service, const std::string& account,
                                     GCancellable* cancellable) {
        auto found = Search::run(service, account, false, cancellable);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!(*found)->items) return false;
        if ((*found)->any_locked()) return std::unexpected(Failure{locked(service, account)});
        for (GList* l = (*found)->items; l; l = l->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(l->data), cancellable, &error) || error)
                return std::unexpected(failure_from(error));
        }
        return true;
    }

    std::mutex mutex_;                      // one operation at a time: search and change must not interleave
    std::uint64_t owner_changes_seen_ = 0;  // under mutex_
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
    static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace platform
