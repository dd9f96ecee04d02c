/*
 * Turns each log call into one cleaned line for the console, the day's file and the breadcrumbs.
 * The filter text becomes a default level plus levels per target; the logger checks the lowest of
 * them first, then the sink checks the level of the line's own target. The console is written on
 * the caller's thread, while file lines pass through a bounded queue to a writer thread, which
 * alone touches the open file once it runs. Flushing blocks until that queue is on its way to
 * disk. Without a usable file the same logger still serves the console and the breadcrumbs.
 */
#include "desktop/app/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "desktop/reports/sentry_report.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "proxy_core/engine/diagnostics.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/text.hpp"

namespace fs = std::filesystem;

namespace desktop::logging {

namespace {

using spdlog::level::level_enum;

// RFC 3339 in UTC, level, target, message: the same layout on the console and in the file.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v";

// Case does not matter, so "WARN" and "Warning" both give warn. An unknown or empty name gives
// nullopt, which lets parse_filter skip the directive.
std::optional<level_enum> level_named(std::string_view name) {
    static constexpr std::pair<std::string_view, level_enum> kNames[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug},       {"info", level_enum::info},
        {"warn", level_enum::warn},   {"warning", level_enum::warn},      {"error", level_enum::err},
        {"err", level_enum::err},     {"critical", level_enum::critical}, {"off", level_enum::off}};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [n, l] : kNames)
        if (n == lower) return l;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Letters, digits, '_' and ':' may form a target, so "proxy_core::engine" passes while "a-b" and
// an empty name do not.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// Gives a new instance on each call, because the console and the file each own theirs. The pattern
// ends its time with a literal Z, so the time type must stay UTC.
std::unique_ptr<spdlog::formatter> formatter() {
    return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc, "\n");
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One day's file, appended to; opened anew when the day of a line changes.
class DailyFile {
public:
    explicit DailyFile(fs::path dir) : dir_(std::move(dir)) {}
    ~DailyFile() { close(); }

    // Opens the file of `t`'s day after pruning the old ones; the errno on failure (the old file stays open).
    int open_for(std::chrono::system_clock::time_point t) {
        std::string name = file_name(t);
        prune(dir_, name);
        // Appending lets a second start on the same day continue the file. O_CLOEXEC keeps the
        // descriptor from a program started by exec, and a newly created file is open to its owner
        // alone.
        int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        // The old descriptor goes once the new one is there, and name_ changes with it: on a
        // failed open both still describe the old file.
        close();
        fd_ = fd;
        name_ = std::move(name);
        return 0;
    }

    void write(std::chrono::system_clock::time_point t, std::string_view line) {
        // The line's own time picks the file, so a line queued just before midnight and written
        // after it still lands in its own day. If the open fails, name_ keeps the old day: this
        // line goes to the old file and the next one tries the open again.
        if (file_name(t) != name_) {
            if (int err = open_for(t); err != 0)
                std::fprintf(stderr, "Logdatei %s konnte nicht angelegt werden: %s\n", file_name(t).c_str(),
                             errno_text(err).c_str());
        }
        // A failed write loses the line; logging goes on.
        (void)platform::write_all(fd_, line);
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    fs::path dir_;
    std::string name_;
    int fd_ = -1;
};

// Takes formatted lines into a bounded queue and writes them on its own thread. A full queue drops the line.
class FileWriter {
public:
    FileWriter(std::unique_ptr<DailyFile> file, std::size_t capacity)
        : file_(std::move(file)), capacity_(capacity), thread_([this] { run(); }) {}

    ~FileWriter() {
        {
            // The flag is set under the mutex so that the writer cannot miss the wake-up between
            // testing its condition and going to sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void push(std::chrono::system_clock::time_point t, std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= capacity_) return;
            queue_.push_back({t, std::move(line)});
        }
        wake_.notify_one();
    }

    // Waits until every line queued before the call is written.
    void drain() {
        std::unique_lock lock(mutex_);
        // Lines are either already taken by the writer or still queued, and the sum covers both.
        // With 10 taken, 7 of them written and 2 queued, the target is 12, so the wait covers the
        // 3 in hand and the 2 queued; lines pushed later do not prolong it.
        const std::uint64_t target = queued_total_ + queue_.size();
        drained_.wait(lock, [&] { return written_total_ >= target || stopping_; });
    }

private:
    struct Line {
        std::chrono::system_clock::time_point t;
        std::string text;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: lines queued before the stop are written
            // first, and the destructor's join waits for them.
            if (queue_.empty() && stopping_) return;
            std::deque<Line> batch;
            // Taking the whole queue at once allows the writing to happen without the lock, so a
            // slow disk does not block push(). The capacity bounds the queue alone; a batch being
            // written no longer counts towards it.
            batch.swap(queue_);
            queued_total_ += batch.size();
            lock.unlock();
            for (const auto& l : batch) file_->write(l.t, l.text);
            lock.lock();
            written_total_ += batch.size();
            drained_.notify_all();
        }
    }

    std::unique_ptr<DailyFile> file_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<Line> queue_;
    std::uint64_t queued_total_ = 0;   // lines taken out of the queue by the writer
    std::uint64_t written_total_ = 0;  // of those, the ones written
    bool stopping_ = false;
    // Must stay the last member: the thread starts in the constructor and uses the mutex, the
    // conditions, the queue and the counters, which have to be initialised before it.
    std::thread thread_;
};

// Called for warn and above, so everything other than warn, critical included, becomes an error.
sentry_report::Level breadcrumb_level(level_enum l) {
    return l == level_enum::warn ? sentry_report::Level::warning : sentry_report::Level::error;
}

// The pipeline as one sink: the per-target filter, then the console, the file and the breadcrumbs.
class PipelineSink final : public spdlog::sinks::sink {
public:
    PipelineSink(Filter filter, std::unique_ptr<spdlog::sinks::sink> console, std::unique_ptr<FileWriter> file,
                 std::function<void(sentry_report::Level, std::string_view, std::string_view)> breadcrumb)
        : filter_(std::move(filter)),
          console_(std::move(console)),
          file_(std::move(file)),
          breadcrumb_(std::move(breadcrumb)),
          file_formatter_(formatter()) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        // The logger's gate is the lowest level of all targets, so lines too low for their own
        // target still arrive here. The test for off is needed because off is the highest level
        // and would pass every comparison.
        if (msg.level < filter_.level_for(target) || msg.level == level_enum::off) return;
        // Messages echo values from outside: written out and cut here, none of them can end its line, start a
        // forged one, steer the terminal or fill the file.
        const std::string text =
            proxy_core::shown_line(std::string_view(msg.payload.data(), msg.payload.size()), kMaxMessageBytes);
        // The copy keeps time, level and logger name and gets the cleaned text. Its payload is
        // only a view, so `text` has to outlive it.
        spdlog::details::log_msg clean(msg);
        clean.payload = spdlog::string_view_t(text.data(), text.size());
        console_->log(clean);
        if (file_) {
            spdlog::memory_buf_t buf;
            {
                // A pattern formatter caches parts of the time between calls, and several threads
                // may log at once. The lock covers the formatting alone, not the push.
                std::lock_guard lock(format_mutex_);
                file_formatter_->format(clean, buf);
            }
            file_->push(msg.time, std::string(buf.data(), buf.size()));
        }
        if (breadcrumb_ && msg.level >= level_enum::warn) breadcrumb_(breadcrumb_level(msg.level), target, text);
    }
    void flush() override {
        console_->flush();
        if (file_) file_->drain();
    }
    // The layout is fixed: both outputs keep theirs.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    const Filter filter_;
    std::unique_ptr<spdlog::sinks::sink> console_;
    std::unique_ptr<FileWriter> file_;
    const std::function<void(sentry_report::Level, std::string_view, std::string_view)> breadcrumb_;
    std::mutex format_mutex_;
    std::unique_ptr<spdlog::formatter> file_formatter_;
};

}  // namespace

// The "::" test keeps "proxy_core" from covering "proxy_corex". With fallback warn,
// "proxy_core=info" and "proxy_core::engine=debug", the target "proxy_core::engine::io" gets
// debug, "proxy_core::store" info and "menu" warn.
level_enum Filter::level_for(std::string_view target) const {
    // The longest matching target wins: "proxy_core::engine" before "proxy_core".
    std::size_t best = 0;
    level_enum level = fallback;
    for (const auto& [t, l] : targets) {
        bool covers = target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
        if (covers && t.size() >= best) {
            best = t.size();
            level = l;
        }
    }
    return level;
}

level_enum Filter::lowest() const {
    level_enum low = fallback;
    for (const auto& [t, l] : targets) low = std::min(low, l);
    return low;
}

// Works through the text comma by comma. "warn, proxy_core=debug,,proxy_core=trace" sets the
// fallback to warn, passes over the empty part and ends with one entry, proxy_core at trace.
Filter parse_filter(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view d = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (d.empty()) continue;
        auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = level_named(d)) f.fallback = *l;
            continue;
        }
        std::string_view target = trim(d.substr(0, eq));
        auto l = level_named(trim(d.substr(eq + 1)));
        if (!l || !valid_target(target)) continue;
        // A later directive replaces an earlier one for the same target, so each target has one
        // entry.
        std::erase_if(f.targets, [&](const auto& p) { return p.first == target; });
        f.targets.emplace_back(std::string(target), *l);
    }
    return f;
}

bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

// The fixed width with leading zeros, as in "vartel-connect.2024-03-07.log", makes the order of
// the names the order of the days; prune sorts by it.
std::string file_name(std::chrono::system_clock::time_point t) {
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd(day);
    return fmt::format("{}.{:04}-{:02}-{:02}.log", kFilePrefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool is_log_file_name(std::string_view name) {
    // prefix "." YYYY "-" MM "-" DD ".log"
    if (!name.starts_with(kFilePrefix)) return false;
    name.remove_prefix(kFilePrefix.size());
    // Each 'd' stands for any digit and every other character for itself. The shape is compared,
    // not the calendar.
    static constexpr std::string_view kShape = ".dddd-dd-dd.log";
    if (name.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != kShape[i]) return false;
    }
    return true;
}

void prune(const fs::path& dir, std::string_view opening) {
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != opening && is_log_file_name(name) && it->is_regular_file(ec)) others.push_back(std::move(name));
    }
    // The date in the name orders them; the one being opened counts as the newest of the kept.
    std::sort(others.begin(), others.end(), std::greater<>());
    // The newest come first, and one of the 7 places belongs to `opening`. With 9 other files,
    // indexes 0 to 5 stay and 6 to 8, the three oldest, are deleted.
    for (std::size_t i = kKeptFiles - 1; i < others.size(); ++i) {
        std::error_code rm;
        // A file that is already gone makes remove return false without an error, and nothing is
        // reported.
        if (!fs::remove(dir / others[i], rm) && rm)
            std::fprintf(stderr, "Alte Logdatei %s konnte nicht gelöscht werden: %s\n", others[i].c_str(),
                         rm.message().c_str());
    }
}

Pipeline make_pipeline(const Options& options) {
    Pipeline out;
    auto console = std::make_unique<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        options.out, options.colours ? spdlog::color_mode::always : spdlog::color_mode::never);
    console->set_formatter(formatter());

    std::unique_ptr<FileWriter> writer;
    std::error_code ec = proxy_core::ensure_private_dir(options.log_dir);
    // A path that turns out not to be a directory counts as a failure even when the call before
    // gave no error.
    if (!ec && !fs::is_directory(options.log_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        // The event log shows it: German from the kind.
        out.failure = "Logverzeichnis konnte nicht angelegt werden: " + platform::german_error_text(ec);
    } else {
        auto file = std::make_unique<DailyFile>(options.log_dir);
        // Today's file is opened here, before the writer thread exists, so that a failure reaches
        // the caller as a reason.
        if (int err = file->open_for(std::chrono::system_clock::now()); err != 0) {
            out.failure = "Logdatei konnte nicht geöffnet werden: " +
                          platform::german_error_text(std::error_code(err, std::generic_category()));
        } else {
            writer = std::make_unique<FileWriter>(std::move(file), options.queue_lines);
        }
    }

    auto sink =
        std::make_shared<PipelineSink>(options.filter, std::move(console), std::move(writer), options.breadcrumb);
    out.logger = std::make_shared<spdlog::logger>(std::string(kAppTarget), sink);
    out.logger->set_level(options.filter.lowest());
    return out;
}

std::optional<std::string> set_up(const fs::path& log_dir) {
    static std::atomic<bool> installed{false};
    // The exchange lets exactly one caller through even when two threads arrive together; the
    // other throws before anything is changed.
    if (installed.exchange(true)) throw std::logic_error("the log pipeline is installed once per process");
    Options options;
    options.log_dir = log_dir;
    const char* directives = std::getenv(std::string(proxy_core::diagnostics::kLogLevelEnv).c_str());
    if (directives) options.filter = parse_filter(directives);
    options.colours = colours_wanted(std::getenv("NO_COLOR"));
    auto pipeline = make_pipeline(options);
    // Installed even when the file failed, so the caller can still log the returned reason on the
    // console.
    spdlog::set_default_logger(pipeline.logger);
    return pipeline.failure;
}

void flush_file() { spdlog::default_logger()->flush(); }

}  // namespace desktop::logging
