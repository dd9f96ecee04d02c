/*
 * Starts a private D-Bus daemon and a gnome-keyring-daemon inside a temp folder, with this
 * process's environment pointed at them, and undoes it all at the end. The constructor sets the
 * environment, starts the bus, waits for its address line and then calls spawn_keyring, which
 * polls until a default collection answers. The two pid fields record what is running, and end()
 * resets them, so stopping twice does no harm. The keyring can be stopped, restarted or locked in
 * between while the bus keeps its address.
 */
#include "support/secret_service.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>

extern char** environ;

namespace vc_test {
namespace {

// Starts argv[0], looked up in PATH, with the three descriptors as its stdin, stdout and stderr.
// The copies made by dup2 stay open across exec, while the caller's originals, opened with
// O_CLOEXEC, close in the child. The caller still owns its own descriptors afterwards.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    std::vector<char*> args;
    // These pointers borrow from argv, which outlives the spawn call; the list must end in a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error code itself instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Sends SIGTERM and waits until the child is reaped, retrying when a signal interrupts the wait.
// Setting pid to -1 makes a second call a no-op. The guard also matters because kill() with 0 or
// -1 would signal a whole group of processes.
void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// True once the keyring answers with a default collection to store into.
bool default_collection_ready(GDBusConnection* bus) {
    // NO_AUTO_START makes the call fail when nobody owns the name yet. Any failure, including the
    // one-second timeout, counts as not ready, so the caller can simply ask again.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return false;
    const gchar* path = nullptr;
    // "&o" borrows the string from reply, so path must be compared before the unref. The path "/"
    // is the answer when the alias has no collection.
    g_variant_get(reply, "(&o)", &path);
    bool ready = path && std::string_view(path) != "/";
    g_variant_unref(reply);
    return ready;
}

// Opens a separate connection instead of GLib's shared session bus, so closing it affects no other
// user of GLib. The caller must close and unref the result; failure throws with GLib's message.
GDBusConnection* connect_bus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot connect to the test bus: " + why);
    }
    return bus;
}

}  // namespace

SecretServiceSession::SecretServiceSession() {
    // Set before any setup and never reset, so a failed or already destroyed session also uses up
    // the one allowed per process.
    static bool started = false;
    if (started)
        throw std::runtime_error(
            "one SecretServiceSession per process (GLib keeps its first bus): run through ctest or one test at a time");
    started = true;
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    for (const char* d : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / d);
    // The runtime directory must be accessible to its owner alone, whatever the umask gave it.
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    const std::pair<const char*, fs::path> env[] = {{"HOME", root / "home"},
                                                    {"XDG_DATA_HOME", root / "data"},
                                                    {"XDG_CONFIG_HOME", root / "config"},
                                                    {"XDG_CACHE_HOME", root / "cache"},
                                                    {"XDG_RUNTIME_DIR", root / "runtime"}};
    auto save = [this](const char* name) {
        const char* old = std::getenv(name);
        // A lone NUL byte can't occur in a real environment value, so it tells an unset variable
        // from one set to an empty string.
        saved_env_.emplace_back(name, old ? std::string(old) : std::string(1, '\0'));
    };
    for (const auto& [name, value] : env) {
        save(name);
        setenv(name, value.c_str(), 1);
    }

    // A bus with no activatable services: only the keyring we start owns org.freedesktop.secrets.
    const fs::path socket = root / "bus";
    address_ = "unix:path=" + socket.string();
    write_file(root / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" +
                   address_ +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n");
    save("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int log = open((root / "daemons.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int ready[2];
    try {
        if (devnull < 0 || log < 0 || pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("cannot set up daemons");
        bus_pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (root / "bus.conf").string(),
                          "--print-address=1"},
                         devnull, ready[1], log);
        // The parent must drop its write end: otherwise the read below would never see end of file
        // if the daemon exits without printing, and would block forever.
        close(ready[1]);
        // The daemon prints its address once it listens.
        char c = 0;
        // Ends at the newline or at end of file. A bus that died early is then reported by
        // connect_bus in spawn_keyring.
        while (read(ready[0], &c, 1) == 1 && c != '\n') {
        }
        close(ready[0]);

        spawn_keyring(log);
    } catch (...) {
        if (devnull >= 0) close(devnull);
        if (log >= 0) close(log);
        // The destructor doesn't run when a constructor throws, so the daemons are ended and the
        // environment restored here.
        stop();
        throw;
    }
    close(devnull);
    close(log);
}

// The body runs before dir_ is destroyed, so the daemons have exited before their files are
// removed.
SecretServiceSession::~SecretServiceSession() { stop(); }

void SecretServiceSession::spawn_keyring(int log) {
    // The keyring reads the login password from stdin and creates the login keyring unlocked with it, or unlocks
    // the one its files hold (an empty password creates none).
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("cannot set up keyring");
    // Written before the daemon starts: four bytes fit in the pipe's buffer, so this can't block
    // without a reader.
    if (write(input[1], "test", 4) != 4) {
        close(input[0]);
        close(input[1]);
        throw std::runtime_error("cannot set up keyring");
    }
    keyring_pid_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, input[0], log, log);
    close(input[0]);
    // Closing the last write end gives the daemon end of file after the password.
    close(input[1]);

    GDBusConnection* bus = connect_bus(address_);
    bool up = false;
    // Up to 1000 tries with 10 ms pauses, so about 10 seconds of sleeping plus the time the calls
    // take. The loop stops at the first success, leaving up true.
    for (int i = 0; i < 1000 && !(up = default_collection_ready(bus)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!up)
        throw std::runtime_error("gnome-keyring-daemon did not come up: " + read_file(dir_.path() / "daemons.log"));
}

void SecretServiceSession::stop_keyring() { end(keyring_pid_); }

void SecretServiceSession::start_keyring() {
    // Does nothing after stop_keyring, as the pid is then -1.
    end(keyring_pid_);
    // Appends, unlike the constructor, so the output of earlier daemons stays available for the
    // error message.
    int log = open((dir_.path() / "daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot set up keyring");
    try {
        spawn_keyring(log);
    } catch (...) {
        // Only the log is released here. The bus and environment stay, and a daemon that started
        // but never got ready keeps its pid for the destructor to end.
        close(log);
        throw;
    }
    close(log);
}

void SecretServiceSession::lock_keyring() const {
    GDBusConnection* bus = connect_bus(address_);
    GError* error = nullptr;
    const char* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    // "^ao" builds the object path array from the null-terminated C array. The call waits at most
    // 5 seconds, and a null reply means error is set.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", collections), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        std::string why = error ? error->message : "";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot lock the keyring: " + why);
    }
    g_variant_unref(reply);
}

// Ends the keyring before the bus it is connected to, then puts back the saved variables, newest
// first. It also works on a partly built session, since unstarted daemons have pid -1 and only
// saved variables are touched.
void SecretServiceSession::stop() {
    end(keyring_pid_);
    end(bus_pid_);
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second == std::string(1, '\0'))
            unsetenv(it->first.c_str());
        else
            setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    saved_env_.clear();
}

}  // namespace vc_test
