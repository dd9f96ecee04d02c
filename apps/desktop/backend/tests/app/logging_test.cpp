/*
 * Exercises the logging layer from the outside: filter directives, the names of the daily files,
 * and the pipeline that sends one logged line to a console, a dated file and a breadcrumb
 * callback. The pipeline tests build an Options value over a temporary directory, pass it to
 * make_pipeline, log, flush, and then read back what arrived at each end. The flush has to come
 * before the reads, because the checks look at the outputs straight afterwards. The console file
 * and the breadcrumb collector are declared before the pipeline, so they are destroyed after it.
 */
#include "desktop/app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace logging_test_file {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::logging::file_name;
using desktop::logging::Options;
using spdlog::level::level_enum;
using testing::HasSubstr;
using testing::Not;

namespace {

// Directory iteration has no defined order, so the names are sorted before being compared. The
// zero-padded dates in the log names make this order chronological too.
std::vector<std::string> log_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A console that is a real file, read back after the lines are written.
struct Console {
    std::FILE* file = std::tmpfile();
    // The pipeline only borrows this handle through Options::out, so a Console has to outlive the
    // pipeline writing to it.
    ~Console() { std::fclose(file); }
    std::string text() const {
        // Pushes buffered output into the file before the position moves to the start. The read
        // loop then runs to end of file, so the position is back at the end afterwards.
        std::fflush(file);
        std::string out;
        std::rewind(file);
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
        return out;
    }
};

struct Crumb {
    desktop::sentry_report::Level level;
    std::string category, message;
};

struct Crumbs {
    std::mutex mu;
    std::vector<Crumb> got;
    // The callback captures this, so the collector must stay in place and outlive the pipeline.
    // The two views are copied into strings because their text need not last beyond the call. The
    // lock covers calls arriving from a thread other than the test's; the tests read got without
    // it, after a flush.
    auto sink() {
        return [this](desktop::sentry_report::Level l, std::string_view c, std::string_view m) {
            std::lock_guard g(mu);
            got.push_back({l, std::string(c), std::string(m)});
        };
    }
};

TEST(LogFilter, DirectivesThatDoNotParseAreSkipped) {
    struct Case {
        const char* directives;
        level_enum fallback;
        const char* target;
        level_enum target_level;
    };
    // Among the cases: a bare level sets the fallback and ignores case, the longer matching target
    // wins over the shorter, and a target matches whole path segments, so proxy_core does not
    // cover proxy_corex. In the row with the broken directives only the final warn survives, with
    // its leading space trimmed.
    const Case cases[] = {
        {"", level_enum::info, "proxy_core::engine", level_enum::info},
        {"debug", level_enum::debug, "proxy_core::engine", level_enum::debug},
        {"WARN", level_enum::warn, "x", level_enum::warn},
        {"loud", level_enum::info, "x", level_enum::info},
        {"error,proxy_core=debug", level_enum::err, "proxy_core::engine", level_enum::debug},
        {"proxy_core=debug,proxy_core::engine=trace", level_enum::info, "proxy_core::engine", level_enum::trace},
        {"proxy_core=debug", level_enum::info, "proxy_corex", level_enum::info},
        {"proxy_core=loud, =debug ,a b=info,, warn", level_enum::warn, "proxy_core", level_enum::warn},
        {"off", level_enum::off, "x", level_enum::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        auto f = desktop::logging::parse_filter(c.directives);
        EXPECT_EQ(f.fallback, c.fallback);
        EXPECT_EQ(f.level_for(c.target), c.target_level);
        // The lowest level has to admit everything either rule lets through: for
        // "error,proxy_core=debug" it may be no higher than debug, although the fallback is error.
        EXPECT_LE(f.lowest(), std::min(c.fallback, c.target_level));
    }
}

// An unset variable (null) and an empty one both leave colours on; only a non-empty value switches
// them off.
TEST(LogFilter, NoColorMustHoldAValue) {
    EXPECT_TRUE(desktop::logging::colours_wanted(nullptr));
    EXPECT_TRUE(desktop::logging::colours_wanted(""));
    EXPECT_FALSE(desktop::logging::colours_wanted("1"));
}

TEST(LogFiles, NamedByTheUtcDay) {
    using std::chrono::sys_days;
    auto day = sys_days{std::chrono::year{2026} / 3 / 1};
    EXPECT_EQ(file_name(day), "vartel-connect.2026-03-01.log");
    // The last second of the day still belongs to 1 March, and exactly 24 hours after midnight the
    // name changes.
    EXPECT_EQ(file_name(day + 23h + 59min + 59s), "vartel-connect.2026-03-01.log");
    EXPECT_EQ(file_name(day + 24h), "vartel-connect.2026-03-02.log");
    // The match is strict in every part: zero-padded digits, the exact prefix, and nothing after
    // the .log ending. Only the first element spells out std::pair, since the type of the list is
    // deduced from it.
    for (auto [name, ours] : {std::pair{"vartel-connect.2026-03-01.log", true},
                              {"vartel-connect.2026-3-01.log", false},
                              {"vartel-rorizar.2026-03-01.log", false},
                              {"vartel-connect.2026-03-01.log.1", false},
                              {"vartel-connect.log", false},
                              {"vartel-connect.abcd-03-01.log", false}}) {
        EXPECT_EQ(desktop::logging::is_log_file_name(name), ours) << name;
    }
}

TEST(LogPipeline, LevelsReachConsoleFileAndBreadcrumbsAsTheFilterSays) {
    struct Case {
        const char* directives;
        bool info, debug, warn;
    };
    // The flags say whether the info, debug and warn lines should appear. Error has no flag
    // because all three filters let it through; an empty directive behaves as info.
    const Case cases[] = {{"", true, false, true}, {"debug", true, true, true}, {"error", false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        vc_test::TempDir tmp;
        Console console;
        Crumbs crumbs;
        Options o;
        o.log_dir = tmp / "logs";
        o.filter = desktop::logging::parse_filter(c.directives);
        o.out = console.file;
        o.breadcrumb = crumbs.sink();
        auto p = desktop::logging::make_pipeline(o);
        ASSERT_FALSE(p.failure) << *p.failure;
        p.logger->info("Zeile info");
        p.logger->debug("Zeile debug");
        p.logger->warn("Zeile warn {}", 7);
        p.logger->error("Zeile error");
        p.logger->flush();

        const std::string file = vc_test::read_file(tmp / "logs" / file_name(std::chrono::system_clock::now()));
        // Console and file must agree, so both texts go through the same checks.
        for (const std::string& out : {console.text(), file}) {
            EXPECT_EQ(out.find("Zeile info") != std::string::npos, c.info);
            EXPECT_EQ(out.find("Zeile debug") != std::string::npos, c.debug);
            EXPECT_EQ(out.find("Zeile warn 7") != std::string::npos, c.warn);
            EXPECT_THAT(out, HasSubstr("vartel_connect: Zeile error"));
        }
        // RFC 3339 in UTC at the start of each line.
        EXPECT_THAT(file, testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z [a-z]+ +[a-z_]+: [^\n]*\n)+"));
        // Breadcrumbs take only warnings and errors that also pass the filter. With "debug" four
        // lines are written but two crumbs arrive; with "error" there is just one.
        std::vector<std::string> messages;
        for (const auto& b : crumbs.got) messages.push_back(b.message);
        std::vector<std::string> expected;
        if (c.warn) expected.push_back("Zeile warn 7");
        expected.push_back("Zeile error");
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(crumbs.got.back().level, desktop::sentry_report::Level::error);
        EXPECT_EQ(crumbs.got.back().category, "vartel_connect");
        if (c.warn) {
            // The warning was logged before the error, so it is the first crumb and the error the
            // last.
            EXPECT_EQ(crumbs.got.front().level, desktop::sentry_report::Level::warning);
        }
    }
}

// Values from outside inside a message can neither end its line nor forge one, steer the terminal, or fill the file.
TEST(LogPipeline, EveryMessageStaysOneLineWhateverItEchoes) {
    vc_test::TempDir tmp;
    Console console;
    Crumbs crumbs;
    Options o;
    o.log_dir = tmp / "logs";
    // With colours off the pipeline adds no escape sequences of its own, so any escape byte found
    // below would have come from a message.
    o.colours = false;
    o.out = console.file;
    o.breadcrumb = crumbs.sink();
    auto p = desktop::logging::make_pipeline(o);
    ASSERT_FALSE(p.failure) << *p.failure;
    // The value is a std::string because one case holds a NUL byte. Its explicit length of 11
    // counts five characters, the NUL and five more; a plain literal would end at the NUL.
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"a.zip\r\n2026-01-01T00:00:00.000000Z error vartel_connect: gefälscht",
         "a.zip\\r\\n2026-01-01T00:00:00.000000Z error vartel_connect: gefälscht"},
        {"\x1b[2J\x1b[31mrot", "\\x1b[2J\\x1b[31mrot"},
        {std::string("a.zip\0b.zip", 11), "a.zip\\x00b.zip"},
        {"a\tb\x7f\xC2\x85", "a\\tb\\x7f\\u0085"},
    };
    for (const auto& c : cases) p.logger->error("Ziel: {}", c.value);
    // About ten million bytes, to go well past the message limit.
    p.logger->warn("Ziel: {}", std::string(10 << 20, 'A'));
    p.logger->flush();

    const std::string file = vc_test::read_file(tmp / "logs" / file_name(std::chrono::system_clock::now()));
    for (const std::string& out : {console.text(), file}) {
        // Four error lines plus the long warning make five, so any additional newline would mean a
        // message had split.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        EXPECT_EQ(out.find('\0'), std::string::npos);
        for (const auto& c : cases) EXPECT_THAT(out, HasSubstr("vartel_connect: Ziel: " + c.shown + "\n"));
        // The long one is cut, with its start kept.
        EXPECT_THAT(out, HasSubstr("vartel_connect: Ziel: AAAA"));
        // The extra 1000 bytes leave room for the line prefixes and the four short messages.
        EXPECT_LT(out.size(), desktop::logging::kMaxMessageBytes + 1000);
    }
    ASSERT_EQ(crumbs.got.size(), 5u);
    EXPECT_EQ(crumbs.got[0].message, "Ziel: " + cases[0].shown);
    // The limit covers the whole formatted message, "Ziel: " included.
    EXPECT_LE(crumbs.got[4].message.size(), desktop::logging::kMaxMessageBytes);
}

TEST(LogPipeline, ColoursOnTheConsoleOnlyAndOnlyWhenWanted) {
    for (bool colours : {true, false}) {
        vc_test::TempDir tmp;
        Console console;
        Options o;
        o.log_dir = tmp / "logs";
        o.colours = colours;
        o.out = console.file;
        o.breadcrumb = nullptr;
        auto p = desktop::logging::make_pipeline(o);
        p.logger->warn("bunt");
        p.logger->flush();
        EXPECT_EQ(console.text().find('\x1b') != std::string::npos, colours);
        EXPECT_THAT(vc_test::read_file(tmp / "logs" / file_name(std::chrono::system_clock::now())),
                    Not(HasSubstr("\x1b")));
    }
}

TEST(LogPipeline, EightDaysGiveSevenFilesTheOldestGone) {
    vc_test::TempDir tmp;
    Console console;
    Options o;
    o.log_dir = tmp / "logs";
    o.out = console.file;
    o.breadcrumb = nullptr;
    auto p = desktop::logging::make_pipeline(o);
    const auto today = std::chrono::system_clock::now();
    for (int d = 0; d < 8; ++d) {
        // The time is passed explicitly, so the day stamped on the message, not the clock, decides
        // which file it goes to. That plays eight days in one run.
        p.logger->log(today + d * 24h, spdlog::source_loc{}, level_enum::info, fmt::format("Tag {}", d));
        p.logger->flush();
    }
    std::vector<std::string> expected;
    // Days 0 to 7 were written; day 0 is missing here because the eighth file pushes it out.
    for (int d = 1; d < 8; ++d) expected.push_back(file_name(today + d * 24h));
    EXPECT_EQ(log_files(tmp / "logs"), expected);
    EXPECT_THAT(vc_test::read_file(tmp / "logs" / file_name(today + 7 * 24h)), HasSubstr("Tag 7"));
    EXPECT_THAT(vc_test::read_file(tmp / "logs" / file_name(today + 7 * 24h)), Not(HasSubstr("Tag 6")));
}

TEST(LogPipeline, ARestartKeepsSevenIncludingTodaysAndLeavesOtherFiles) {
    const auto today = std::chrono::system_clock::now();
    for (bool todays_exists : {true, false}) {
        SCOPED_TRACE(todays_exists);
        vc_test::TempDir tmp;
        const fs::path logs = tmp / "logs";
        // Eight older days exist before the start. Today's file counts towards the seven, so days
        // 1 to 6 back remain and days 7 and 8 back are removed, whether or not today's file was
        // already there.
        for (int d = 1; d <= 8; ++d) vc_test::write_file(logs / file_name(today - d * 24h), "alt\n");
        if (todays_exists) vc_test::write_file(logs / file_name(today), "heute früher\n");
        vc_test::write_file(logs / "notizen.txt", "x");
        // It has the right prefix but no date, so it must survive the clean-up just like the
        // unrelated text file.
        vc_test::write_file(logs / "vartel-connect.log", "x");
        Console console;
        Options o;
        o.log_dir = logs;
        o.out = console.file;
        o.breadcrumb = nullptr;
        auto p = desktop::logging::make_pipeline(o);
        p.logger->info("neu");
        p.logger->flush();
        std::vector<std::string> expected{"notizen.txt", "vartel-connect.log"};
        for (int d = 0; d <= 6; ++d) expected.push_back(file_name(today - d * 24h));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(log_files(logs), expected);
        const std::string todays = vc_test::read_file(logs / file_name(today));
        EXPECT_THAT(todays, HasSubstr("neu"));
        // A file already present for today is appended to, not truncated.
        EXPECT_EQ(todays.find("heute früher") != std::string::npos, todays_exists);
    }
}

TEST(LogPipeline, WithoutAUsableFileTheConsoleGoesOnAndTheReasonComesBack) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& logs);
        const char* reason;
    };
    const Case cases[] = {
        {"a file named logs", [](const fs::path& logs) { vc_test::write_file(logs, "kein Ordner"); },
         "Logverzeichnis konnte nicht angelegt werden: "},
        {"today's name taken by a folder",
         [](const fs::path& logs) { fs::create_directories(logs / file_name(std::chrono::system_clock::now())); },
         "Logdatei konnte nicht geöffnet werden: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vc_test::TempDir tmp;
        c.prepare(tmp / "logs");
        Console console;
        Options o;
        o.log_dir = tmp / "logs";
        o.out = console.file;
        o.breadcrumb = nullptr;
        auto p = desktop::logging::make_pipeline(o);
        // Stops the test here if no reason was given, since the next line dereferences it. The
        // logger is still usable in this state, as the last check shows.
        ASSERT_TRUE(p.failure);
        EXPECT_THAT(*p.failure, testing::StartsWith(c.reason));
        // The expected reason ends in a colon and a space; something more has to follow it.
        EXPECT_GT(p.failure->size(), std::string(c.reason).size());
        p.logger->info("trotzdem");
        p.logger->flush();
        EXPECT_THAT(console.text(), HasSubstr("trotzdem"));
    }
}

// The file is a pipe nobody reads until the caller is done: the writer stalls, the caller does not, and what the
// full queue cannot take is dropped.
TEST(LogPipeline, AStalledFileNeverHoldsTheCallerUp) {
    vc_test::TempDir tmp;
    const fs::path logs = tmp / "logs";
    fs::create_directories(logs);
    // The pipe carries today's log name, so the pipeline opens it as its log file.
    const fs::path fifo = logs / file_name(std::chrono::system_clock::now());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing normally waits for a reader, so one is opened first. The
    // non-blocking flag lets this open return although no writer exists yet.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Console console;
    Options o;
    o.log_dir = logs;
    o.out = console.file;
    o.breadcrumb = nullptr;
    o.queue_lines = 50;
    constexpr int kLines = 2000;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    o.out = quiet;
    std::size_t lines_read = 0;
    {
        auto p = desktop::logging::make_pipeline(o);
        ASSERT_FALSE(p.failure);
        const std::string big(4096, 'x');
        // Around 8 MB in total, far more than a pipe normally buffers, with room for only 50 lines
        // in the queue.
        for (int i = 0; i < kLines; ++i) p.logger->info("{} {}", i, big);
        // Everything the caller logged is in; now let the pipe drain while the writer finishes and closes it.
        ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
        // The thread has to run before the logger is released, because the writer can finish only
        // while someone empties the pipe. Reads now wait for data, and a result of zero means the
        // last write end is closed, which ends the loop.
        std::thread drain([&] {
            char buf[65536];
            while (ssize_t n = ::read(reader, buf, sizeof buf)) {
                if (n < 0) break;
                lines_read += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
            }
        });
        p.logger.reset();
        drain.join();
    }
    ::close(reader);
    // Closed only after the block above has destroyed the pipeline that writes to it.
    std::fclose(quiet);
    // Some lines got through and some were dropped. The count is read without a lock because the
    // draining thread has been joined.
    EXPECT_GT(lines_read, 0u);
    EXPECT_LT(lines_read, static_cast<std::size_t>(kLines));
}

}  // namespace

}  // namespace logging_test_file
