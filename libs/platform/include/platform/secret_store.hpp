// Secrets held by the operating system's credential store (the Secret Service on Linux), one item per
// service + account, plus an in-memory store for tests. Error texts are German and name the failing step;
// an item that does not exist is never an error but its own answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

struct SecretError {
    std::string message;      // German display text, e.g. "Schlüsselbund ist gesperrt"
    std::string detail = {};  // the service's or GLib's own words, for the log only
};

class SecretStore;

// One named item of a store. Cheap to copy; the store must outlive it.
class SecretEntry {
public:
    // The secret's bytes, or nullopt when there is no such item.
    std::expected<std::optional<std::string>, SecretError> get() const;
    // Creates the item or replaces its secret.
    std::expected<void, SecretError> set(std::string_view secret) const;
    // true: the item was deleted; false: there was no such item.
    std::expected<bool, SecretError> remove() const;

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

private:
    friend class SecretStore;
    SecretEntry(SecretStore& store, std::string service, std::string account)
        : store_(&store), service_(std::move(service)), account_(std::move(account)) {}

    SecretStore* store_;
    std::string service_;
    std::string account_;
};

// Implementations are safe to use from several threads at once.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Fails when service or account is empty or the store refuses to name such an item.
    std::expected<SecretEntry, SecretError> open(std::string_view service, std::string_view account);

    // A number that differs from an earlier one whenever an item may have changed in between: at once for the
    // changes made through this store, as soon as the service tells for any other. None when the store cannot
    // tell; then only a fresh read knows. Read it before the item, so that a change during the read counts.
    std::optional<std::uint64_t> generation();

protected:
    friend class SecretEntry;
    // A count of the changes made outside this store that it has seen, or none when it cannot see them.
    virtual std::optional<std::uint64_t> outside_changes() { return std::nullopt; }
    virtual std::expected<void, SecretError> check_open(const std::string& service, const std::string& account);
    virtual std::expected<std::optional<std::string>, SecretError> get(const std::string& service,
                                                                       const std::string& account) = 0;
    virtual std::expected<void, SecretError> set(const std::string& service, const std::string& account,
                                                 std::string_view secret) = 0;
    virtual std::expected<bool, SecretError> remove(const std::string& service, const std::string& account) = 0;

private:
    void changed() { writes_.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<std::uint64_t> writes_{0};  // through this store, counted after each write has ended
};

// The platform's store: the Secret Service of the session bus (gnome-keyring, KeePassXC ...) through libsecret.
// Items go into the default collection. Without a reachable service every operation fails with an error.
std::shared_ptr<SecretStore> system_secret_store();

// Items in a map, for tests. Each operation can be made to fail to stand in for a refusing store.
class MemorySecretStore final : public SecretStore {
public:
    // `connection` stands for the service itself: while it fails, every operation fails with its message, as
    // with a service that is gone or restarting.
    enum class Op { open, get, set, remove, connection };

    // While set, `op` fails with `message`; nullopt lets it succeed again.
    void fail(Op op, std::optional<std::string> message);
    // Direct view of the stored secret, bypassing failures.
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    std::size_t size() const;
    // How often an item was read.
    std::size_t reads() const;

protected:
    std::optional<std::uint64_t> outside_changes() override;
    std::expected<void, SecretError> check_open(const std::string& service, const std::string& account) override;
    std::expected<std::optional<std::string>, SecretError> get(const std::string& service,
                                                               const std::string& account) override;
    std::expected<void, SecretError> set(const std::string& service, const std::string& account,
                                         std::string_view secret) override;
    std::expected<bool, SecretError> remove(const std::string& service, const std::string& account) override;

private:
    std::optional<SecretError> failure(Op op) const;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::map<Op, std::string> failures_;
    std::uint64_t failure_changes_ = 0;  // a store that starts or stops refusing has changed for its readers
    std::size_t reads_ = 0;
};

}  // namespace platform
