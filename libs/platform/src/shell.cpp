/*
 * Fakes for the opener and the login item that work in memory only. FakeOpener records paths and
 * addresses through note() and hands the outcome to the callback; FakeLoginItem keeps a single
 * flag. In both, a non-empty failure_ makes the operations fail until it is emptied, and a mutex
 * guards the state.
 */
#include "platform/shell.hpp"

namespace platform {

namespace {
// T has to be named at the call, as nothing in the argument gives it away.
template <typename T>
std::expected<T, ShellError> failed(const std::string& failure) {
    return std::unexpected(ShellError{failure});
}
}  // namespace

// A null list or address means there is nothing of that kind to record. A set failure returns
// first, so failed attempts leave no trace in the lists.
std::expected<void, ShellError> FakeOpener::note(std::vector<std::filesystem::path>* paths,
                                                 const std::filesystem::path& p, const std::string* url) {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return failed<void>(failure_);
    if (paths) paths->push_back(p);
    if (url) urls_.push_back(*url);
    return {};
}

// Answered outside the lock: `done` may call the opener again.
void FakeOpener::open_path(const std::filesystem::path& path, OpenDone done) { done(note(&opened_, path, nullptr)); }

void FakeOpener::reveal(const std::filesystem::path& file, OpenDone done) { done(note(&revealed_, file, nullptr)); }

void FakeOpener::launch_url(const std::string& url, OpenDone done) { done(note(nullptr, {}, &url)); }

std::vector<std::string> FakeOpener::opened_urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}

std::vector<std::filesystem::path> FakeOpener::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

std::vector<std::filesystem::path> FakeOpener::revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
}

// An empty message ends the failing state.
void FakeOpener::fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
}

std::expected<bool, ShellError> FakeLoginItem::is_enabled() {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return failed<bool>(failure_);
    return enabled_;
}

std::expected<void, ShellError> FakeLoginItem::enable() {
    std::lock_guard lock(mu_);
    // Checked before the flag is touched: a failed call leaves the old state.
    if (!failure_.empty()) return failed<void>(failure_);
    enabled_ = true;
    return {};
}

std::expected<void, ShellError> FakeLoginItem::disable() {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return failed<void>(failure_);
    enabled_ = false;
    return {};
}

void FakeLoginItem::fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
}

}  // namespace platform
