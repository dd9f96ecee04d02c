// A private Secret Service for keyring tests: its own dbus-daemon and an unlocked gnome-keyring-daemon,
// with HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS of this process pointed into a temp dir.
// GLib keeps the first session bus it connects to for the life of the process, so there is at most one per
// test process (a second throws), started before the first keyring call; ctest runs each test on its own.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace vc_test {

class SecretServiceSession {
public:
    SecretServiceSession();  // throws std::runtime_error when the daemons do not come up
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    const std::string& bus_address() const { return address_; }
    // Locks the login collection, as a locked screen would; its items then cannot be read or changed.
    void lock_keyring() const;
    // Ends the keyring daemon (the bus stays); its items stay in its files in the temp dir.
    void stop_keyring();
    // Starts a new keyring daemon on the same files, unlocked, and returns once it serves the default collection
    // (after stop_keyring; otherwise the running one is ended first). Its bus name is a new one.
    void start_keyring();

private:
    void stop();
    void spawn_keyring(int log);

    TempDir dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::vector<std::pair<std::string, std::string>> saved_env_;  // name, value ("\0" marks unset)
};

}  // namespace vc_test
