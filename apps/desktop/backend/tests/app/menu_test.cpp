/*
 * Checks which menu ids open a target and how a failed opening reaches the log. Both tests hand
 * handle_event an opener of their own, which receives the target and a completion callback, so no
 * browser or mail program is started. The first test answers that callback at once, the second
 * keeps it and answers later with an error.
 */
#include "desktop/app/menu.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace menu_test_file {

namespace {

using testing::ElementsAre;

// The default logger's lines while the test runs.
struct CapturedLog {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Read before the constructor body replaces the default logger, so the destructor can put the
    // earlier one back.
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    CapturedLog() {
        auto logger = std::make_shared<spdlog::logger>("vartel_connect", sink);
        // %n prints the logger's name. The expected line below has "menu" in that place, so a line
        // logged under "vartel_connect" would not match.
        logger->set_pattern("%l %n: %v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous); }
    std::vector<std::string> lines() { return sink->last_formatted(); }
};

TEST(Menu, HelpEntriesOpenTheBuildsAddressesAndNothingElseOpens) {
    struct Case {
        const char* id;
        // Empty means the opener must not be called at all.
        std::optional<std::string> opened;
    };
    const Case cases[] = {{"help_open", *desktop::menu::target_for("help_open")},
                          {"help_support", *desktop::menu::target_for("help_support")},
                          {"open", std::nullopt},
                          {"quit", std::nullopt},
                          {"", std::nullopt}};
    EXPECT_THAT(*desktop::menu::target_for("help_open"), testing::StartsWith("https://"));
    EXPECT_THAT(*desktop::menu::target_for("help_support"), testing::StartsWith("mailto:"));
    for (const auto& c : cases) {
        std::vector<std::string> opened;
        // done({}) passes a default std::expected<void, std::string>, which counts as success.
        desktop::menu::handle_event(c.id, [&](std::string target, auto done) {
            opened.push_back(target);
            done({});
        });
        if (c.opened) {
            EXPECT_THAT(opened, ElementsAre(*c.opened)) << c.id;
        } else {
            EXPECT_TRUE(opened.empty()) << c.id;
        }
    }
}

TEST(Menu, AFailedOpeningIsOneWarningOfTheMenuOnceTheOpenerAnswers) {
    CapturedLog log;
    std::function<void(std::expected<void, std::string>)> pending;
    // Moving the callback out lets it outlive handle_event, so it may not refer to anything local
    // to that call.
    desktop::menu::handle_event("help_support", [&](std::string, auto done) { pending = std::move(done); });
    // The handler returned before the opener answered: nothing waited for it.
    ASSERT_TRUE(pending);
    EXPECT_TRUE(log.lines().empty());
    pending(std::unexpected(std::string("Kein Programm für mailto:")));
    EXPECT_THAT(log.lines(), ElementsAre("warning menu: " + *desktop::menu::target_for("help_support") +
                                         " konnte nicht geöffnet werden: Kein Programm für mailto:\n"));
}

}  // namespace

}  // namespace menu_test_file
