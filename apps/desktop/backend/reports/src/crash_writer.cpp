#include "desktop/reports/sentry_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include "sentry_internal.hpp"

namespace desktop::sentry_report {

namespace {

// The scope of the running process as the crash handlers write it: two buffers, the one named by `current` is
// complete. Writers (under `writers`) fill the other and then name it; once a handler has begun (`frozen`) none
// starts, so the buffer it reads is never written under it.
constexpr std::size_t kScopeMax = 192 * 1024;
struct CrashScope {
    char text[2][kScopeMax];
    std::size_t length[2] = {0, 0};
    std::atomic<int> current{-1};
    std::atomic<bool> frozen{false};
    std::mutex writers;
};
CrashScope g_scope;

char g_crash_path[4096];
volatile sig_atomic_t g_crash_written = 0;

void publish_scope_text(const std::string& text) {
    std::lock_guard lock(g_scope.writers);
    if (g_scope.frozen.load() || text.size() > kScopeMax) return;
    const int slot = g_scope.current.load() == 0 ? 1 : 0;
    std::memcpy(g_scope.text[slot], text.data(), text.size());
    g_scope.length[slot] = text.size();
    g_scope.current.store(slot, std::memory_order_release);
}

void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}
void write_text(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// The clock's seconds as decimal digits, without the formatting functions a signal handler may not call.
void write_now(int fd) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char digits[24];
    int n = 0;
    auto v = static_cast<unsigned long long>(ts.tv_sec < 0 ? 0 : ts.tv_sec);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 24);
    char out[25];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\n';
    write_all(fd, out, static_cast<std::size_t>(n) + 1);
}

// The scope after the lines of the crash itself.
void write_scope(int fd) {
    g_scope.frozen.store(true);
    const int slot = g_scope.current.load(std::memory_order_acquire);
    write_text(fd, "scope\n");
    if (slot == 0 || slot == 1) write_all(fd, g_scope.text[slot], g_scope.length[slot]);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "SIGNAL";
    }
}

// Only async-signal-safe calls: open, write, clock_gettime, fsync, close, then the default action.
void on_fatal_signal(int sig) {
    if (!g_crash_written && g_crash_path[0]) {
        g_crash_written = 1;
        int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_text(fd, "signal\n");
            write_text(fd, signal_name(sig));
            write_text(fd, "\n");
            write_now(fd);
            write_scope(fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string demangled(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && out ? out : name;
    std::free(out);
    return text;
}

std::string hex_address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

// The stack at the terminate handler, innermost first, without the handler and the runtime's frames above the
// thrower: "frame <address> <image address> <module>\t<function>" lines. Module names are file names alone.
std::string throw_site_lines() {
    void* ips[64];
    const int n = ::backtrace(ips, 64);
    std::string out;
    bool above_thrower = true;
    for (int i = 1; i < n; ++i) {
        Dl_info info{};
        const bool known = ::dladdr(ips[i], &info) != 0;
        std::string module = known && info.dli_fname ? std::filesystem::path(info.dli_fname).filename().string() : "";
        if (above_thrower && (module.starts_with("libstdc++") || module.starts_with("libgcc_s"))) continue;
        above_thrower = false;
        std::string function = known && info.dli_sname ? demangled(info.dli_sname) : "";
        for (auto* s : {&module, &function})
            std::replace_if(
                s->begin(), s->end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
        out += "frame " + hex_address(ips[i]) + " " + hex_address(known ? info.dli_fbase : nullptr) + " " + module +
               "\t" + function + "\n";
    }
    return out;
}

// The exception's type and where it was thrown; its text stays in the process (it can name a file or a patient).
void on_terminate() {
    if (!g_crash_written && g_crash_path[0]) {
        g_crash_written = 1;
        std::string type = "std::terminate";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                type = demangled(typeid(ex).name());
            } catch (...) {
                type = "unknown exception";
            }
        }
        std::replace_if(
            type.begin(), type.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        const std::string frames = throw_site_lines();
        int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string head = "exception\n" + type + "\n";
            write_all(fd, head.data(), head.size());
            write_now(fd);
            write_all(fd, frames.data(), frames.size());
            write_scope(fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    std::abort();
}

}  // namespace

void Reporter::keep_crash_scope() {
    std::lock_guard lock(mutex_);
    keeps_crash_scope_ = true;
    publish_crash_scope();
}

void Reporter::publish_crash_scope() {
    if (!keeps_crash_scope_) return;
    OJson tags = OJson::object();
    for (const auto& [n, v] : scope_tags_) tags[n] = v;
    OJson scope{{"release", options_.release},
                {"environment", options_.environment},
                {"contexts", contexts_},
                {"tags", std::move(tags)}};
    if (session_open_) scope["session"] = OJson{{"sid", session_id_}, {"started", session_started_}};
    // The newest breadcrumbs that fit.
    Event crumbs;
    crumbs.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    for (;;) {
        OJson all = crumbs.to_json();
        scope["breadcrumbs"] = all.contains("breadcrumbs") ? all["breadcrumbs"]["values"] : OJson::array();
        std::string text = dump(scope);
        if (text.size() <= kScopeMax || crumbs.breadcrumbs.empty()) {
            publish_scope_text(text);
            return;
        }
        crumbs.breadcrumbs.erase(crumbs.breadcrumbs.begin());
    }
}

void install_crash_capture(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    auto file = dir / "crash-report";
    std::string text = file.string();
    if (text.size() >= sizeof g_crash_path) return;
    std::memcpy(g_crash_path, text.c_str(), text.size() + 1);
    reporter()->set_crash_file(file);
    reporter()->keep_crash_scope();
    // Loads the unwinder now: the first backtrace allocates, which the terminate handler should not need.
    void* warm[4];
    (void)::backtrace(warm, 4);
    // The handler needs a stack of its own to report a stack overflow.
    static std::vector<char> alt(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
    std::set_terminate(on_terminate);
}

}  // namespace desktop::sentry_report
