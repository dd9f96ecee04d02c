#include "desktop/app/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "desktop/core/app_info.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/core/lifecycle.hpp"
#include "desktop/app/logging.hpp"
#include "desktop/app/menu.hpp"
#include "desktop/reports/sentry_report.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/menu_bar.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/restart.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/app/startup_task.hpp"
#include "desktop/updater/download.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;

namespace desktop {

namespace {

// The handle commands and the start-up task get: the registered state and the desktop's facilities.
class ShellApp final : public AppHandle {
public:
    ShellApp(fs::path data_dir, fs::path executable)
        : data_dir_(std::move(data_dir)),
          opener_(shell::desktop_opener()),
          login_(platform::xdg_login_item(platform::xdg_autostart_dir(), std::string(kIdentifier),
                                          std::string(kProductName), std::move(executable))) {}

    std::shared_ptr<AppState> state() const override { return state_; }
    std::expected<fs::path, std::string> app_data_dir() const override { return data_dir_; }
    platform::Opener& opener() override { return *opener_; }
    platform::LoginItemService& login_items() override { return *login_; }
    void set_error_reporting(bool enabled) override { sentry_report::enable(enabled); }
    fs::path temp_dir() const override { return platform::temp_dir(); }
    // The exit sequence runs first; then the program starts anew in place of this process.
    void restart() override {
        restart_.store(true);
        shell::quit_main_loop();
    }

    bool restarting() const override { return restart_.load(); }

    void register_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }

private:
    fs::path data_dir_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<platform::Opener> opener_;
    std::shared_ptr<platform::LoginItemService> login_;
    std::atomic<bool> restart_{false};
};

// The page's calls as the bridge delivers them, answered through the command table.
shell::Dispatcher bridge_to(std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<AppHandle> app) {
    return [dispatcher = std::move(dispatcher), app = std::move(app)](
               const std::string& name, const std::string& args_json, shell::Respond respond) -> bool {
        proxy_core::json::Json args = proxy_core::json::Json::object();
        if (!args_json.empty()) {
            // Arguments that do not parse (or nest too deep) are no object: the command refuses them.
            auto parsed = proxy_core::json::parse(args_json);
            args = parsed ? std::move(*parsed) : proxy_core::json::Json();
        }
        auto answer = [respond](Reply reply) {
            if (reply) {
                respond(shell::BridgeResult(reply->dump()));
            } else {
                respond(std::unexpected(std::move(reply.error())));
            }
        };
        return (*dispatcher)(Call{name, std::move(args), app, std::move(answer)});
    };
}

// The signals that end the program through the same exit sequence as "Beenden": a logout, Ctrl+C, a closed
// terminal, and the ones a user or a script may send by mistake.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// Quits on the signals above through the same exit sequence as "Beenden". The toolkit's
// and the web engine's threads do not keep our signal mask, so blocking the signals cannot hold: a handler,
// which may run on any thread, only writes the signal's number to a pipe that one thread of ours reads.
// Before the main loop exists a signal ends what the start waits for instead: `stopping()` becomes readable.
class SignalQuit {
public:
    SignalQuit() {
        if (::pipe2(stopping_, O_CLOEXEC | O_NONBLOCK) != 0) stopping_[0] = stopping_[1] = -1;
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        g_signal_pipe.store(pipe_[1]);
        struct sigaction action {};
        action.sa_handler = &SignalQuit::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &action, &saved_[i]);
        // A write to a closed terminal or pipe is an error of that write, never the end of the program.
        ::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([fd = pipe_[0], stopping = stopping_[1]] {
            ::pthread_setname_np(::pthread_self(), "vc-signals");
            unsigned char sig = 0;
            for (;;) {
                const ssize_t n = ::read(fd, &sig, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || sig == 0) return;  // 0: our own wake-up at the end
                const char* name = ::sigabbrev_np(sig);
                spdlog::info("Signal {} (SIG{}) empfangen: Anwendung wird beendet", static_cast<int>(sig),
                             name ? name : "?");
                if (stopping >= 0) (void)!::write(stopping, &sig, 1);  // never read: it stays readable
                shell::quit_main_loop();
            }
        });
    }
    ~SignalQuit() {
        if (thread_.joinable()) {
            // A second signal from here on ends the process the default way.
            for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &saved_[i], nullptr);
            g_signal_pipe.store(-1);
            const unsigned char stop = 0;
            (void)!::write(pipe_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : {pipe_[0], pipe_[1], stopping_[0], stopping_[1]})
            if (fd >= 0) ::close(fd);
    }

    // Readable once a signal came; -1 when it could not be made.
    int stopping() const { return stopping_[0]; }

private:
    static void on_signal(int sig) {
        const int saved = errno;
        const int fd = g_signal_pipe.load();
        const auto byte = static_cast<unsigned char>(sig);
        if (fd >= 0) (void)!::write(fd, &byte, 1);
        errno = saved;
    }

    static inline std::atomic<int> g_signal_pipe{-1};
    int pipe_[2] = {-1, -1};
    int stopping_[2] = {-1, -1};
    struct sigaction saved_[std::size(kQuitSignals)]{};
    std::thread thread_;
};

void show_and_focus(shell::Window* window, bool unminimize) {
    if (!window) return;
    window->show();
    if (unminimize) window->unminimize();
    window->focus();
}

// Ends the process after the time it is given, whatever the exit sequence still waits for (a keyring prompt
// nobody sees, a transfer that does not end): the kernel then drops the instance lock with the process.
class ExitDeadline {
public:
    ExitDeadline() = default;
    ~ExitDeadline() { disarm(); }
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

    // From now on the process has `time` left; a later call sets a new time.
    void arm(std::chrono::seconds time, int status) {
        {
            std::lock_guard lock(mutex_);
            deadline_ = std::chrono::steady_clock::now() + time;
            status_ = status;
        }
        wake_.notify_all();
        if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    }
    void disarm() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (done_) return;
            const auto until = deadline_;
            if (wake_.wait_until(lock, until, [&] { return done_ || deadline_ != until; })) continue;
            spdlog::error("Beenden dauert zu lange: der Prozess endet jetzt");
            logging::flush_file();
            ::_exit(status_);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point deadline_{};
    int status_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// How long the exit sequence may take, and the runtime's end after it.
constexpr auto kExitTime = std::chrono::seconds(10);
constexpr auto kRuntimeEndTime = std::chrono::seconds(3);

fs::path own_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("vartel-connect") : exe;
}

// Stops the engine before the process goes, so that no upload is cut off half-way without its run ending.
void stop_engine(runtime::Runtime& rt, const std::shared_ptr<AppState>& state) {
    auto done = boost::asio::co_spawn(
        rt.context(),
        [](std::shared_ptr<AppState> s) -> runtime::Task<void> {
            co_await s->lifecycle->lock();
            runtime::AsyncMutex::Guard g(s->lifecycle);
            co_await stop_engine_locked(*s);
        }(state),
        boost::asio::use_future);
    // The engine's own stop takes at most 5 s; a lock held by a prompt nobody answers is not waited out.
    if (done.wait_for(std::chrono::seconds(6)) != std::future_status::ready)
        spdlog::warn("Engine hat sich nicht binnen 6 s beendet");
}

}  // namespace

std::string window_policy(std::optional<std::string_view> dsn) {
    return shell::base_policy(dsn ? sentry_report::report_origin(*dsn) : std::string());
}

std::vector<Command> program_commands() {
    auto table = command_table();
    for (auto& row : updater::commands({&core_get_update_channel, &core_get_auto_update}))
        table.push_back(std::move(row));
    return table;
}

int run(int argc, char** argv, Driver* driver) {
    std::vector<std::string> args(argv, argv + argc);
    const std::string version(package_version());
    SignalQuit signals;

    auto report_status = sentry_report::init(version);

    // A start that cannot go on says why in German: on stderr, and in the log once the data folder exists.
    bool logging_ready = false;
    const auto start_failed = [&](const std::string& cause, const fs::path* data, bool show = true) {
        const std::string text = "Start der Anwendung fehlgeschlagen: " + cause;
        if (data && !std::exchange(logging_ready, true)) (void)logging::set_up(*data / "logs");
        std::fprintf(stderr, "%s\n", text.c_str());
        spdlog::error("{}", text);
        logging::flush_file();
        // Where there is a display the user reads it there too: a start from the menu or at login has no terminal.
        if (show) shell::show_start_failure(std::string(kProductName), text, signals.stopping());
        return 1;
    };

    auto data_dir = resolve_data_dir(kIdentifier);
    if (!data_dir) return start_failed(data_dir.error(), nullptr);
    if (auto made = create_data_dir(*data_dir); !made) return start_failed(made.error(), nullptr);

    // The window exists only after the claim: a later start's request that comes before it is kept and done
    // once the window is there. Both run on the main thread.
    shell::Window* window = nullptr;
    bool show_when_ready = false;
    std::error_code ec;
    shell::Handover mine{args, fs::current_path(ec).string()};
    auto claim = shell::claim_single_instance(
        std::string(kIdentifier), *data_dir, mine,
        [&window, &show_when_ready](shell::Handover) {
            if (window)
                show_and_focus(window, true);
            else
                show_when_ready = true;
        },
        signals.stopping());
    if (!claim) return start_failed(claim.error(), &*data_dir);
    if (!claim->instance) {
        // Another program runs for this data folder: it shows its window, or it is busy or hung; either way this
        // start ends without an engine of its own.
        if (!claim->notice.empty())
            std::fprintf(stderr, "%s läuft bereits für diesen Datenordner; dieser Start endet. %s\n",
                         std::string(kProductName).c_str(), claim->notice.c_str());
        return 0;
    }

    if (auto toolkit = shell::init_toolkit(argc, argv); !toolkit)
        return start_failed(toolkit.error(), &*data_dir, false);

    std::optional<runtime::Runtime> runtime_holder(std::in_place, 2);
    runtime::Runtime& rt = *runtime_holder;
    auto app = std::make_shared<ShellApp>(*data_dir, own_executable());

    SetupInput setup;
    setup.data_dir = *data_dir;
    setup.report_status = report_status;
    setup.version = version;
    setup.set_up_logging = logging::set_up;
    logging_ready = true;
    auto state = prepare_state(setup);
    // Errors of the event log become reports, and a crash of this process is written for the next start.
    sentry_report::install_crash_capture(*data_dir / "reports");
    state->events->set_observer(std::make_shared<const proxy_core::EventBuffer::Observer>(
        sentry_report::event_observer(state->settings_store)));
    app->register_state(state);
    if (!claim->notice.empty()) spdlog::warn("{}", claim->notice);
    rt.spawn(startup_task(app));

    auto dispatcher = std::make_shared<CommandDispatcher>(rt.executor(), program_commands());
    shell::WindowOptions options;
    options.title = std::string(kProductName);
    options.assets = &shell::embedded_assets();
    // The page sends its own reports straight to the service of this build's DSN.
    options.policy = window_policy(sentry_report::build_dsn());
#ifndef NDEBUG
    options.developer_tools = true;
#endif
    options.icon_png = shell::embedded_images().window_icon_png;
    options.dispatcher = bridge_to(dispatcher, app);
    options.named_folders = {*data_dir};
    options.mail_addresses = {std::string(support_mailto())};
    auto made_window = shell::create_window(std::move(options));
    if (!made_window) return start_failed(made_window.error(), &*data_dir);
    std::unique_ptr<shell::Window> owned_window = std::move(*made_window);
    shell::Window* built = owned_window.get();
    built->set_title(std::string(kProductName));

    shell::MenuHandlers handlers;
    handlers.about = [window = built] {
        show_and_focus(window, false);
        window->run_script("window.location.hash = '#/about'; return null;", [](auto) {});
    };
    handlers.quit = [] { shell::quit_main_loop(); };
    handlers.custom = [](const std::string& id) {
        menu::handle_event(id, [](std::string target, auto done) { shell::open_uri_async(std::move(target), done); });
    };
    built->set_menu_bar(shell::application_menu(std::string(kProductName), *built, std::move(handlers)));

    shell::TrayOptions tray_options;
    tray_options.id = std::string(kIdentifier);
    tray_options.tooltip = std::string(kProductName);
    tray_options.icon_png = shell::embedded_images().tray_icon_png;
    tray_options.icon_dir = *data_dir / "icons";
    tray_options.items = {{"open", "Status öffnen"}, {"quit", "Beenden"}};
    auto on_tray = [window = built](const std::string& id) {
        if (id == "open") show_and_focus(window, false);
        if (id == "quit") shell::quit_main_loop();
    };
    tray_options.on_menu = on_tray;
    auto tray = shell::create_tray(std::move(tray_options));
    // Without a tray the window is still the way in; the agent keeps running.
    if (!tray) spdlog::warn("Statussymbol nicht verfügbar: {}", tray.error());

    ExitDeadline deadline;
    // The engine's end, then the runtime's, each bounded; what the window and the tray hold is left to the caller.
    const auto end_engine = [&] {
        // An update download on the blocking pool ends now: the runtime's end waits for it.
        updater::stop_transfers();
        sentry_report::shutdown();
        spdlog::info("Fehlerberichte abgeschlossen");
        stop_engine(rt, state);
        // Transfers still in flight (an update check, a search) end now, while the runtime they complete on runs:
        // finished later, they would complete on a runtime already gone.
        state->http_client->close();
    };
    const auto end_runtime = [&](int status) {
        deadline.arm(kRuntimeEndTime, status);
        runtime_holder.reset();
    };
    // Without a display the window and the tray are gone already: the engine and the lock end as after a quit.
    shell::on_display_lost([&] {
        deadline.arm(kExitTime, 1);
        spdlog::error("Verbindung zur Anzeige verloren: Anwendung wird beendet");
        end_engine();
        end_runtime(1);
        spdlog::info("Anwendung beendet");
        logging::flush_file();
        claim->instance.reset();
    });

    window = built;
    window->show();
    if (std::exchange(show_when_ready, false)) show_and_focus(window, true);
    spdlog::info("Vartel Rorizar {} gestartet", version);
    if (const char* invisible = std::getenv("VC_NO_VISIBLE_DISPLAY"); invisible && *invisible == '1') {
        // Started on a virtual display (./scripts/run without a desktop): nobody sees the window or a prompt.
        constexpr const char* kInvisible =
            "Keine sichtbare Anzeige: das Fenster ist nicht zu sehen. Die Aktivierungsadresse und den Code nennt "
            "das Log (Zeile „Aktivierung: …“); der Schlüsselbund kann hier nicht nach seinem Passwort fragen und "
            "muss entsperrt sein.";
        std::fprintf(stderr, "%s\n", kInvisible);
        spdlog::warn("{}", kInvisible);
    }
    if (driver) driver->attach(ProgramControl{window, on_tray});
    shell::run_main_loop();
    if (driver) driver->detach();

    // The exit sequence: error reports first, then the engine, the window and what the shell holds, the
    // runtime, and the instance lock last. Whatever still waits, the process ends within the deadline.
    deadline.arm(kExitTime, 0);
    shell::on_display_lost([] {
        spdlog::warn("Verbindung zur Anzeige beim Beenden verloren");
        logging::flush_file();
    });
    end_engine();
    window = nullptr;
    owned_window.reset();
    if (tray) tray->reset();
    end_runtime(0);
    spdlog::info("Anwendung beendet");
    logging::flush_file();
    claim->instance.reset();
    deadline.disarm();
    if (app->restarting()) {
        claim->instance.reset();
        std::string failed = shell::exec_self(args);
        std::fprintf(stderr, "Neustart fehlgeschlagen: %s\n", failed.c_str());
        return 1;
    }
    // The claim is given up last, after the runtime and its blocking pool ended: until the process is gone no
    // second program starts for this data folder.
    return 0;
}

}  // namespace desktop
