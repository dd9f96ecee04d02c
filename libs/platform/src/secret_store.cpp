/*
 * Reads, writes and removes single secrets by service and account, and supplies a store that keeps
 * them in memory. SecretStore::open checks the names and hands out a SecretEntry, which passes its
 * calls to the store and reports write attempts through changed(). generation() joins the store's
 * own count with the one from outside_changes(), so a caller can notice that something it read may
 * be out of date. MemorySecretStore can be told to fail per operation; its items, failures and
 * counters share one mutex.
 */
#include "platform/secret_store.hpp"

namespace platform {

std::expected<std::optional<std::string>, SecretError> SecretEntry::get() const {
    return store_->get(service_, account_);
}

// A failed write may still have changed the item, so every attempt counts.
std::expected<void, SecretError> SecretEntry::set(std::string_view secret) const {
    auto done = store_->set(service_, account_, secret);
    store_->changed();
    return done;
}

std::expected<bool, SecretError> SecretEntry::remove() const {
    auto done = store_->remove(service_, account_);
    store_->changed();
    return done;
}

// Only a comparison with an earlier result means anything: counts of 3 and 2 give 5, and one more
// change on either side gives 6. Without an outside count there is no number at all, since the own
// count alone would hide changes made elsewhere.
std::optional<std::uint64_t> SecretStore::generation() {
    // Both counts only grow, so their sum changes whenever either does.
    const std::uint64_t own = writes_.load(std::memory_order_acquire);
    auto outside = outside_changes();
    if (!outside) return std::nullopt;
    return own + *outside;
}

// Empty names are refused before check_open() is asked, so a store's own check sees only names
// with content.
std::expected<SecretEntry, SecretError> SecretStore::open(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty())
        return std::unexpected(SecretError{"Schlüsselbund-Eintrag ohne Dienst- oder Kontoname"});
    std::string s(service), a(account);
    if (auto ok = check_open(s, a); !ok) return std::unexpected(ok.error());
    return SecretEntry(*this, std::move(s), std::move(a));
}

// By default a store accepts each name pair; one that can refuse at this point overrides this.
std::expected<void, SecretError> SecretStore::check_open(const std::string&, const std::string&) { return {}; }

void MemorySecretStore::fail(Op op, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    if (message)
        failures_[op] = std::move(*message);
    else
        failures_.erase(op);
    // Setting or clearing a failure changes what a read returns without any write, so it has to
    // move generation() too.
    ++failure_changes_;
}

std::optional<std::uint64_t> MemorySecretStore::outside_changes() {
    std::lock_guard lock(mutex_);
    return failure_changes_;
}

std::size_t MemorySecretStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// Looks at an item past the failures and without raising the read count, so looking does not
// disturb what is being counted.
std::optional<std::string> MemorySecretStore::peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// Takes no lock itself: the caller must hold mutex_. A failure set for the operation itself wins;
// otherwise one set for Op::connection applies to any operation.
std::optional<SecretError> MemorySecretStore::failure(Op op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) it = failures_.find(Op::connection);
    if (it == failures_.end()) return std::nullopt;
    return SecretError{it->second};
}

std::expected<void, SecretError> MemorySecretStore::check_open(const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    if (auto f = failure(Op::open)) return std::unexpected(*f);
    return {};
}

std::expected<std::optional<std::string>, SecretError> MemorySecretStore::get(const std::string& service,
                                                                              const std::string& account) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed reads are included.
    ++reads_;
    if (auto f = failure(Op::get)) return std::unexpected(*f);
    auto it = items_.find({service, account});
    // A missing item is a success with an empty optional, not an error.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, SecretError> MemorySecretStore::set(const std::string& service, const std::string& account,
                                                        std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto f = failure(Op::set)) return std::unexpected(*f);
    items_[{service, account}] = std::string(secret);
    return {};
}

std::expected<bool, SecretError> MemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto f = failure(Op::remove)) return std::unexpected(*f);
    // True only if there was an item to remove; a missing one is no error.
    return items_.erase({service, account}) > 0;
}

}  // namespace platform
