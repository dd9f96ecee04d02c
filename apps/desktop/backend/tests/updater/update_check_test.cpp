// One update check end to end against the https feed: what is staged, the status and the events, for a good
// package and for each way a package or a feed can be wrong.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "desktop/updater/download.hpp"
#include "update_fixture.hpp"
#include "support/log_lines.hpp"

namespace update_check_test_file {

using namespace desktop_test;
namespace updater = desktop::updater;

namespace {

// Runs whole update checks against a local https feed and compares the returned outcome, the
// status and events of state, the requests the feed counted and the files under tmp/data. A test
// first sets the feed's answers with publish, announce or feed.set, then calls check(). Tests that
// change cfg hand it over with updater::configure before checking, and a new state is registered
// with app so that the check and the assertions look at the same one. The later UpdateCommands
// tests reach the same updater through the command dispatcher, with the settings supplied by the
// fixture.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // A path that cannot be read yields 0, which fails the comparisons with 0700 and 0600 instead
    // of passing unnoticed.
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Drops the file type bits: a regular file with st_mode 0100600 comes out as 0600.
    return st.st_mode & 07777;
}

class UpdateCheck : public UpdateFixture {};

using vc_test::logged;

// A feed that cannot be reached: the check's text and its event name the cause in German from libcurl's kind
// and the server asked, the log keeps libcurl's words.
TEST_F(UpdateCheck, AFeedOutOfReachIsNamedInGerman) {
    struct Case {
        std::string base;
        std::string message;
        std::string logged;
        bool trusted = true;  // the test CA is given
    };
    const std::string server = feed.base_url().substr(std::string("https://").size());
    // The three causes are kept apart by their address: a port where no listener is expected, a
    // name under .invalid, which is reserved so that it never resolves, and the running feed
    // itself, asked without the test CA.
    const Case cases[] = {
        {"https://127.0.0.1:1", "Keine Verbindung zum Server (127.0.0.1:1)", "Failed to connect to 127.0.0.1 port 1"},
        {"https://nicht-vorhanden.invalid", "Server nicht gefunden (nicht-vorhanden.invalid)",
         "Could not resolve host: nicht-vorhanden.invalid"},
        {feed.base_url(), "Zertifikat des Servers nicht vertrauenswürdig (" + server + ")", "SSL certificate problem",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        state = make_state("1.0.0");
        // Default options carry no CA file, so the feed's certificate fails verification. The
        // state is made anew for each case, which keeps this from reaching the others.
        if (!c.trusted) state->http_client->configure({});
        app->registered = state;
        cfg.update_base = c.base;
        updater::configure(cfg);
        auto outcome = check();
        ASSERT_TRUE(std::holds_alternative<updater::Failed>(outcome));
        EXPECT_EQ(std::get<updater::Failed>(outcome).message, c.message);
        auto events = state->events->recent(10);
        // Asks for up to ten events, so a cause that was reported twice would fail here.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, "update_check_failed");
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
}

TEST_F(UpdateCheck, StagesAVerifiedPackagePrivatelyAndReportsReady) {
    publish("1.1.0");
    auto outcome = check();
    ASSERT_TRUE(std::holds_alternative<updater::Done>(outcome));
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::ready, "1.1.0", std::nullopt}));
    EXPECT_EQ(vc_test::read_file(tmp / "data/updates/staged.bin"), package_bytes);
    auto record = updater::read_staged(tmp / "data");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "1.1.0");
    EXPECT_EQ(record->channel, "beta");
    EXPECT_EQ(record->size, package_bytes.size());
    // The folder and both files are open to their owner alone.
    EXPECT_EQ(mode_of(tmp / "data/updates"), 0700u);
    EXPECT_EQ(mode_of(tmp / "data/updates/staged.bin"), 0600u);
    EXPECT_EQ(mode_of(tmp / "data/updates/staged.json"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "data/updates/staged.bin.tmp"));
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_staged"});
    auto req = feed.requests("GET", feed_path("beta"));
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].header("Accept"), "application/json");
    // The two requests differ in what they accept: JSON from the feed, raw bytes for the package.
    EXPECT_EQ(feed.requests("GET", "/pkg/1.1.0.tar.gz").at(0).header("Accept"), "application/octet-stream");
}

TEST_F(UpdateCheck, StagingMakesTheMissingFolders) {
    // Removes the parent as well, so both data and data/updates have to be created, and the inner
    // one must still come out private.
    std::filesystem::remove_all(tmp / "data");
    publish("1.1.0");
    check();
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::ready, "1.1.0", std::nullopt}));
    EXPECT_EQ(mode_of(tmp / "data/updates"), 0700u);
}

// A legacy signature (over the package itself, not its hash) could only be checked with the whole package in
// memory: it is refused before the package is fetched.
TEST_F(UpdateCheck, LegacySignaturesAreRefusedBeforeTheDownload) {
    make_tree(tmp / "src", "1.1.0");
    auto file = pack(tmp / "src", tmp / "legacy.tar.gz");
    auto sig = keys.sign(file, "version:1.1.0", /*legacy=*/true);
    feed.set("GET", "/pkg/legacy",
             vc_test::FakeResponse::make(200, vc_test::read_file(file), "application/octet-stream"));
    announce("1.1.0", "beta", sig, "/pkg/legacy");
    check();
    EXPECT_EQ(desktop::update_state_text(status().state), "failed");
    // The kind of signature can be told from the announcement alone, so the package address is
    // never asked.
    EXPECT_EQ(feed.count("GET", "/pkg/legacy"), 0u);
    EXPECT_FALSE(staged_files());
}

// Each bad package is refused with the texts the user sees, and nothing is staged.
TEST_F(UpdateCheck, BadPackagesStageNothing) {
    // Signatures of this pair are well formed but carry another key id than the configured key.
    KeyPair other(tmp / "keys", "other");
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string expected_reason;
        bool fetched = true;      // whether the package was asked for
        std::string logged = {};  // the reporter's own words, kept in the log
        bool again = false;       // fetched again at the next check (a fault of the way, not of the package)
    };
    // Faults that show in the announcement cost no download: another key, an unreadable signature
    // and a plain http address all have fetched set to false. The other three need the package to
    // be asked for first, and of these only the 404 is worth another try.
    const std::vector<Case> cases{
        {"other key", [&] { publish("1.1.0", "beta", "", &other); },
         "Das Update ist mit einem anderen Schlüssel signiert", false,
         "The signature was created with a different key than the one provided"},
        {"wrong trusted-comment version", [&] { publish("1.1.0", "beta", "timestamp:1\tversion:1.2.0"); },
         "Das Update ist für Version 1.2.0 signiert, angekündigt ist aber Version 1.1.0", true,
         "The update was signed for version 1.2.0 but the update endpoint announced version 1.1.0."},
        {"flipped byte",
         [&] {
             publish("1.1.0");
             // publish has already signed the package, so changing one bit afterwards leaves a
             // well-formed signature that no longer fits the bytes served.
             package_bytes[package_bytes.size() / 2] ^= 0x01;
             feed.set("GET", "/pkg/1.1.0.tar.gz",
                      vc_test::FakeResponse::make(200, package_bytes, "application/octet-stream"));
         },
         "Die Signatur des Updates stimmt nicht", true, "The signature verification failed"},
        {"404",
         [&] {
             publish("1.1.0");
             feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::text(404, "nope"));
         },
         "Server antwortete mit HTTP 404 (Nicht gefunden)",
         true,
         {},
         true},
        {"signature no Base64", [&] { announce("1.1.0", "beta", "***", "/pkg/x"); },
         "Die Signatur des Updates ist nicht lesbar", false, "The signature is not valid Base64"},
        {"package over plain http",
         [&] {
             // The signature is a good one and goes into the document below, which takes the place
             // of the announcement made by publish. Only the address scheme is wrong.
             auto sig = publish("1.1.0");
             nlohmann::json doc{
                 {"version", "1.1.0"},
                 {"platforms", {{"linux-x86_64-tar", {{"url", "http://127.0.0.1:1/pkg"}, {"signature", sig}}}}}};
             feed.set("GET", feed_path("beta"), vc_test::FakeResponse::json(200, doc));
         },
         "Protokoll der Adresse nicht unterstützt (127.0.0.1:1)", false, "Protocol \"http\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)updater::clear_staged(tmp / "data");
        state = make_state("1.0.0");
        app->registered = state;
        // Keeps the request counts to this case; the same package path is used by several of them.
        feed.clear_requests();
        c.setup();
        check();
        EXPECT_EQ(feed.count("GET", "/pkg/1.1.0.tar.gz"), c.fetched ? 1u : 0u);
        const std::string message = "Update 1.1.0 konnte nicht geladen werden: " + c.expected_reason;
        EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0", message}));
        EXPECT_FALSE(staged_files());
        EXPECT_FALSE(std::filesystem::exists(tmp / "data/updates/staged.bin.tmp"));
        auto events = state->events->recent(10);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, "update_download_failed");
        EXPECT_EQ(events[0].message, message);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logged(c.logged)) << c.logged;
        }
        // A package refused for what it is is not fetched again at the next check, and nothing new is said of it.
        check();
        // Total over both checks: 0 for another key, which is refused before the download, 2 for
        // the 404, which is tried again, and 1 for the flipped byte, which is remembered as
        // refused.
        EXPECT_EQ(feed.count("GET", "/pkg/1.1.0.tar.gz"), !c.fetched ? 0u : c.again ? 2u : 1u);
        EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0", message}));
        // Stays at one event only for a package that was fetched and refused for good. The 404 and
        // the faults found in the announcement are reported again by the second check, which makes
        // two.
        EXPECT_EQ(state->events->recent(10).size(), c.fetched && !c.again ? 1u : 2u);
    }

    // The same version signed anew is another package: it is fetched and staged.
    (void)updater::clear_staged(tmp / "data");
    // Both packages are announced as 1.1.0, so a refusal remembered by version number alone would
    // block the good one below.
    publish("1.1.0", "beta", "timestamp:1\tversion:1.2.0");
    check();
    ASSERT_EQ(desktop::update_state_text(status().state), "failed");
    publish("1.1.0");
    check();
    EXPECT_EQ(desktop::update_state_text(status().state), "ready");
    EXPECT_TRUE(staged_files());
}

TEST_F(UpdateCheck, FeedAnswersDecideTheStatus) {
    struct Case {
        std::string name;
        vc_test::FakeResponse feed_answer;
        // Also selects the expected outcome: with no text the check must return Done and leave no
        // event, with a text it must return Failed.
        std::optional<std::string> failure;  // the check's text, else done
        std::string state;
        std::string logged = {};  // the reporter's own words, kept in the log
        bool again = false;       // fetched again at the next check (a fault of the way, not of the package)
    };
    // In these initialiser lists a list whose elements are all pairs starting with a string
    // becomes a JSON object. This document offers a package, but for another platform only.
    nlohmann::json no_key{{"version", "1.1.0"},
                          {"platforms", {{"darwin-aarch64", {{"url", "https://x/y"}, {"signature", "s"}}}}}};
    nlohmann::json top_no_sig{{"version", "1.1.0"}, {"url", "https://x/y"}};
    // The leading "v" does not count: "v1.0.0" equals the running 1.0.0, so nothing is offered.
    nlohmann::json same{{"version", "v1.0.0"}, {"url", "https://x/y"}, {"signature", "s"}};
    nlohmann::json bad_date{{"version", "1.1.0"}, {"pub_date", "gestern"}, {"url", "https://x/y"}, {"signature", "s"}};
    nlohmann::json bad_version{{"version", "eins"}, {"url", "https://x/y"}, {"signature", "s"}};
    // Every case expects "idle", the failures too: a check that fails at the feed shows in its
    // outcome and its event, while the status turns to "failed" only once there is an offered
    // version to name.
    const std::vector<Case> cases{
        {"204", vc_test::FakeResponse::empty(204), std::nullopt, "idle"},
        {"running version", vc_test::FakeResponse::json(200, same), std::nullopt, "idle"},
        {"500", vc_test::FakeResponse::text(500, "x"), "Keine gültige Versionsauskunft vom Update-Server", "idle"},
        {"no platform key", vc_test::FakeResponse::json(200, no_key),
         "Die Versionsauskunft nennt kein Paket für dieses System (gesucht: linux-x86_64-tar, linux-x86_64)", "idle",
         "None of the fallback platforms `linux-x86_64-tar, linux-x86_64` were found in the response `platforms` "
         "object"},
        {"no signature", vc_test::FakeResponse::json(200, top_no_sig),
         "Die Versionsauskunft des Update-Servers ist unbrauchbar", "idle",
         "the `signature` field was not set on the updater response"},
        {"bad date", vc_test::FakeResponse::json(200, bad_date),
         "Die Versionsauskunft des Update-Servers ist unbrauchbar", "idle", "invalid value for `pub_date`: gestern"},
        {"bad version", vc_test::FakeResponse::json(200, bad_version),
         "Die Versionsauskunft des Update-Servers ist unbrauchbar", "idle", "invalid value for `version`: eins"},
        {"nested too deep",
         vc_test::FakeResponse::make(200, std::string(100, '[') + std::string(100, ']'), "application/json"),
         "Die Versionsauskunft des Update-Servers ist unbrauchbar", "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state per case, so that event_codes() holds the events of this check alone.
        state = make_state("1.0.0");
        app->registered = state;
        feed.set("GET", feed_path("beta"), c.feed_answer);
        auto outcome = check();
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<updater::Failed>(outcome));
            EXPECT_EQ(std::get<updater::Failed>(outcome).message, *c.failure);
            EXPECT_EQ(event_codes(), std::vector<std::string>{"update_check_failed"});
            EXPECT_EQ(state->events->recent(1).at(0).message, *c.failure);
            if (!c.logged.empty()) {
                EXPECT_TRUE(logged(c.logged)) << c.logged;
            }
        } else {
            EXPECT_TRUE(std::holds_alternative<updater::Done>(outcome));
            EXPECT_TRUE(event_codes().empty());
        }
        EXPECT_EQ(desktop::update_state_text(status().state), c.state);
        EXPECT_FALSE(staged_files());
    }
}

// A feed that names a build of the running release ("1.0.0+1" while 1.0.0 runs) offers nothing: it is not
// fetched, at this check or any later one.
TEST_F(UpdateCheck, ABuildOfTheRunningReleaseIsNoUpdate) {
    // Build metadata after "+" has no weight in the order of semantic versions, so 1.0.0+1 is not
    // newer than 1.0.0.
    publish("1.0.0+1");
    EXPECT_TRUE(std::holds_alternative<updater::Done>(check()));
    // The second check shows that the first left nothing behind that would turn the same answer
    // into an offer.
    EXPECT_TRUE(std::holds_alternative<updater::Done>(check()));
    EXPECT_EQ(feed.count("GET", "/pkg/1.0.0+1.tar.gz"), 0u);
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::idle, std::nullopt, std::nullopt}));
    EXPECT_FALSE(staged_files());
}

TEST_F(UpdateCheck, WithoutDownloadAnOfferOnlyShows) {
    publish("1.1.0");
    check(/*download=*/false);
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::available, "1.1.0", std::nullopt}));
    // The offer is known from the feed's answer, so showing it needs no request for the package.
    EXPECT_EQ(feed.count("GET", "/pkg/1.1.0.tar.gz"), 0u);
}

// A stalled download ends by its stall time-out, and the busy flag does not outlive it.
TEST_F(UpdateCheck, StalledDownloadEndsAndLaterChecksRun) {
    publish("1.1.0");
    feed.set(
        "GET", "/pkg/1.1.0.tar.gz",
        vc_test::FakeResponse::make(200, package_bytes, "application/octet-stream").after(std::chrono::seconds(20)));
    auto started = std::chrono::steady_clock::now();
    check();
    // The answer is held back for 20 seconds. Ending within 18 shows that the check gave up by
    // itself and did not wait for the package.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(18));
    EXPECT_EQ(desktop::update_state_text(status().state), "failed");
    // A flag left set would make the state look busy for good.
    EXPECT_FALSE(state->update_check_running.load());
    // Puts the prompt answer back in place of the delayed one.
    publish("1.1.0");
    EXPECT_TRUE(std::holds_alternative<updater::Done>(check()));
    EXPECT_EQ(desktop::update_state_text(status().state), "ready");
}

// A server that trickles the package (about 1000 bytes a second, two minutes for all of it) is given up once
// the rate stays below the minimum for the stall time.
TEST_F(UpdateCheck, ATricklingPackageServerIsGivenUp) {
    publish("1.1.0");
    // 1200 pieces of 100 bytes, one every 100 ms, are 120000 bytes in 120 seconds. Data keeps
    // arriving all the time, so a time-out that waits for complete silence would not end this
    // transfer; the limit of 60 seconds below is half of its full length.
    auto slow = vc_test::FakeResponse::repeated(200, std::string(100, 'x'), 1200);
    slow.pace = std::chrono::milliseconds(100);
    feed.set("GET", "/pkg/1.1.0.tar.gz", std::move(slow));
    const auto started = std::chrono::steady_clock::now();
    check();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(desktop::update_state_text(status().state), "failed");
    EXPECT_FALSE(staged_files());
}

// A quit ends a download waiting for its answer at once, and no transfer starts while the program quits.
TEST_F(UpdateCheck, AQuitEndsTheDownloadAtOnce) {
    publish("1.1.0");
    std::atomic<bool> released{false};
    // Undoes the stop and lets the held answer go however the test ends. The stop is not tied to
    // this fixture's state and would otherwise reach later tests. It is declared after released,
    // so it is destroyed first and its reference stays valid.
    struct Resume {
        std::atomic<bool>& released;
        ~Resume() {
            updater::stop_transfers(false);
            released = true;
        }
    } resume{released};
    // The answer is held until released turns true, which happens only when the test ends, so the
    // download cannot finish by itself in the meantime.
    feed.set("GET", "/pkg/1.1.0.tar.gz",
             vc_test::FakeResponse::make(200, package_bytes, "application/octet-stream").until([&] {
                 return released.load();
             }));
    std::chrono::steady_clock::time_point stopped_at;
    std::thread quit([&] {
        // Waits until the package has been asked for, so that the stop meets a transfer under way
        // and not the earlier request to the feed.
        EXPECT_TRUE(feed.wait_for("GET", "/pkg/1.1.0.tar.gz", 1));
        stopped_at = std::chrono::steady_clock::now();
        updater::stop_transfers();
    });
    check();
    quit.join();
    // stopped_at is written by the other thread; reading it is sound only after join(). The time
    // counts from the stop, not from the start of the check.
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(desktop::update_state_text(status().state), "failed");
    EXPECT_FALSE(staged_files());

    // The stop is still in force here, since Resume runs at the end of the test: the next check
    // fails without even asking the feed.
    feed.clear_requests();
    EXPECT_TRUE(std::holds_alternative<updater::Failed>(check()));
    EXPECT_EQ(feed.count("GET", feed_path("beta")), 0u);
}

// A package larger than allowed is refused at the header that announces its size, before its body is read.
TEST_F(UpdateCheck, PackageOverTheCapIsRefusedAtItsHeader) {
    // 64 bytes is less than any package publish builds, so the ordinary package is already too
    // large.
    cfg.max_package_bytes = 64;
    updater::configure(cfg);
    publish("1.1.0");
    check();
    EXPECT_EQ(status(),
              (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                     "Update 1.1.0 konnte nicht geladen werden: Die Antwort ist " +
                                         std::to_string(package_bytes.size()) + " Bytes groß, erlaubt sind 64 Bytes"}));
    EXPECT_FALSE(staged_files());

    const std::uint64_t mib = 1 << 20;
    cfg.max_package_bytes = mib;
    updater::configure(cfg);
    // 600 pieces of 1 MiB are 629145600 bytes against a cap of 1048576. The message names the full
    // size, which can be known this early only from the header.
    feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::repeated(200, std::string(mib, 'x'), 600));
    // The message has to carry the new numbers, so the earlier refusal of 1.1.0 does not keep this
    // check from asking again.
    check();
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                               "Update 1.1.0 konnte nicht geladen werden: Die Antwort ist 629145600 "
                                               "Bytes groß, erlaubt sind 1048576 Bytes"}));
    EXPECT_FALSE(staged_files());
}

TEST_F(UpdateCheck, PlainHttpFeedIsRefused) {
    cfg.update_base = "http://127.0.0.1:1";
    updater::configure(cfg);
    auto outcome = check();
    ASSERT_TRUE(std::holds_alternative<updater::Failed>(outcome));
    // The text speaks of HTTPS and not of a failed connection: the scheme is judged before the
    // address is tried.
    EXPECT_EQ(std::get<updater::Failed>(outcome).message, "Der Update-Server wird nur über HTTPS gefragt");
    EXPECT_TRUE(logged("The configured updater endpoint must use a secure protocol like `https`."));
}

// A failed download keeps what was staged before; a same-version package marked as failed is not fetched again.
TEST_F(UpdateCheck, EarlierStagingSurvivesAndFailedInstallsAreNotFetchedAgain) {
    publish("1.1.0");
    check();
    feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::text(404, ""));
    publish("1.2.0");
    // Has to follow publish, which puts the good package under this same path.
    feed.set("GET", "/pkg/1.2.0.tar.gz", vc_test::FakeResponse::text(404, ""));
    check();
    // 1.2.0 was offered but could not be fetched, so the complete 1.1.0 package stays in place.
    EXPECT_EQ(updater::read_staged(tmp / "data")->version, "1.1.0");

    auto record = *updater::read_staged(tmp / "data");
    // Sets the mark that a failed install leaves in the record, without running an install.
    record.install_failed = true;
    ASSERT_TRUE(updater::write_staged_meta(tmp / "data", record));
    // Offers the marked version with a working package again, so a count of 0 below means the
    // check chose not to fetch it.
    publish("1.1.0");
    feed.clear_requests();
    check();
    EXPECT_EQ(feed.count("GET", "/pkg/1.1.0.tar.gz"), 0u);
    EXPECT_EQ(status(),
              (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                     "Update 1.1.0 konnte nicht eingespielt werden. Das Programm bleibt, wie es "
                                     "ist; der nächste Start versucht es erneut"}));
}

// A build without a public key asks nothing and says so once, in German.
TEST_F(UpdateCheck, WithoutAKeyNothingIsAskedAndItIsSaidOnce) {
    cfg.pubkey.clear();
    updater::configure(cfg);
    // The feed has a good offer ready, so any request that was sent would be answered and counted.
    publish("1.1.0");
    for (int i = 0; i < 3; ++i) {
        auto outcome = check();
        ASSERT_TRUE(std::holds_alternative<updater::Failed>(outcome));
        EXPECT_EQ(std::get<updater::Failed>(outcome).message, "Updates sind in diesem Build nicht eingerichtet");
    }
    EXPECT_EQ(feed.requests().size(), 0u);
    auto events = state->events->recent(10);
    // Three failed checks, one event: each caller gets the message, but the event is not repeated.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "update_check_failed");
    EXPECT_EQ(events[0].message, "Updates sind in diesem Build nicht eingerichtet");
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::idle, std::nullopt, std::nullopt}));
    EXPECT_FALSE(staged_files());
}

// An error answer is not read to its end, however long it is: the feed's and the package's.
TEST_F(UpdateCheck, HugeErrorAnswersAreNotRead) {
    const std::uint64_t mib = 1 << 20, huge = 256;  // 256 MiB each
    feed.set("GET", feed_path("beta"), vc_test::FakeResponse::repeated(404, std::string(mib, 'x'), huge));
    auto outcome = check();
    ASSERT_TRUE(std::holds_alternative<updater::Failed>(outcome));
    EXPECT_EQ(std::get<updater::Failed>(outcome).message, "Keine gültige Versionsauskunft vom Update-Server");
    // Far below the 256 MiB on offer, yet with room for what the server has already pushed into
    // socket buffers before the client hangs up.
    EXPECT_LT(feed.body_bytes_sent(), 32 * mib);

    publish("1.1.0");
    // The counter runs on over the whole test, so the bytes of the feed's answer are subtracted
    // below.
    const auto sent = feed.body_bytes_sent();
    feed.set("GET", "/pkg/1.1.0.tar.gz", vc_test::FakeResponse::repeated(404, std::string(mib, 'x'), huge));
    check();
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::failed, "1.1.0",
                                               "Update 1.1.0 konnte nicht geladen werden: Server antwortete mit "
                                               "HTTP 404 (Nicht gefunden)"}));
    EXPECT_LT(feed.body_bytes_sent() - sent, 32 * mib);
}

// A channel other than the two known ones asks the stable feed, and what it stages reads back as staged.
TEST_F(UpdateCheck, AnUnknownChannelIsStable) {
    publish("1.1.0", "stable");
    auto outcome = check(true, "nightly");
    ASSERT_TRUE(std::holds_alternative<updater::Done>(outcome));
    EXPECT_EQ(status(), (desktop::UpdateStatus{desktop::UpdateState::ready, "1.1.0", std::nullopt}));
    auto record = updater::read_staged(tmp / "data");
    ASSERT_TRUE(record);
    // The record carries the channel that was really asked, not the "nightly" that was passed in.
    EXPECT_EQ(record->channel, "stable");
    EXPECT_EQ(feed.count("GET", feed_path("stable")), 1u);
    EXPECT_EQ(event_codes(), std::vector<std::string>{"update_staged"});
}

}  // namespace

namespace {

using desktop_test::UpdateFixture;

// Calls the updater's commands by name, as the interface does. The readers capture the fixture and
// look up channel and automatic at each call, so a test can change a setting between two calls.
// Both are expected values, which lets a test stand in for settings that cannot be read.
class UpdateCommands : public UpdateFixture {
protected:
    desktop::Reply call(const std::string& name, proxy_core::json::Json args = proxy_core::json::Json::object()) {
        desktop::CommandDispatcher dispatcher(rt.executor(), updater::commands(readers));
        return desktop_test::dispatch(dispatcher, name, std::move(args), app);
    }
    std::expected<std::string, std::string> channel = std::string("beta");
    std::expected<bool, std::string> automatic = false;
    updater::SettingsReaders readers{[this](const desktop::AppCore&) { return channel; },
                                     [this](const desktop::AppCore&) { return automatic; }};
};

TEST_F(UpdateCommands, CheckNowAnswersTheStatusOrTheFailure) {
    publish("1.1.0");
    auto r = call("check_for_update_now", {{"download", false}});
    ASSERT_TRUE(r) << r.error();
    // Compares the text as a whole: the order of the keys counts, and a missing message is written
    // as null, not left out.
    EXPECT_EQ(r->dump(), R"({"state":"available","version":"1.1.0","message":null})");
    automatic = true;  // automatic updates download on a plain check too
    r = call("check_for_update_now", {{"download", false}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["state"], "ready");
    EXPECT_EQ(call("get_update_status")->dump(), R"({"state":"ready","version":"1.1.0","message":null})");

    feed.set("GET", feed_path("beta"), vc_test::FakeResponse::text(503, ""));
    EXPECT_EQ(call("check_for_update_now", {{"download", true}}).error(),
              "Keine gültige Versionsauskunft vom Update-Server");
    // The reader's error comes back as the command's error, word for word.
    channel = std::unexpected(std::string("Einstellungen nicht lesbar"));
    EXPECT_EQ(call("check_for_update_now", {{"download", true}}).error(), "Einstellungen nicht lesbar");
    EXPECT_FALSE(call("check_for_update_now", proxy_core::json::Json::object()));
}

// A queue that cannot be read does not count as "nothing open".
TEST_F(UpdateCommands, SafeToInstallOnlyWhenTheQueueSaysSo) {
    EXPECT_EQ(*call("update_safe_to_install"), true);  // no queue yet
    // The file now exists but holds no readable queue. That is different from the missing file
    // above, which counts as nothing open.
    vc_test::write_file(state->queue_path, std::string(4096, 'x'));
    EXPECT_EQ(*call("update_safe_to_install"), false);
}

TEST_F(UpdateCommands, RestartGoesThroughTheApplication) {
    // call() hands back a reply, and this command gives none, so the test dispatches by itself
    // with a callback that records any answer.
    desktop::CommandDispatcher dispatcher(rt.executor(), updater::commands(readers));
    bool answered = false;
    ASSERT_TRUE(dispatcher(
        desktop::Call{"restart_app", proxy_core::json::Json::object(), app, [&](desktop::Reply) { answered = true; }}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The command runs on the runtime's executor, so the restart may come after the dispatcher has
    // returned. Polling ends at the first restart, or after 30 seconds if none comes.
    while (app->restarts == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(app->restarts, 1);
    // On success the caller hears nothing: the restart takes the place of an answer.
    EXPECT_FALSE(answered);
}

}  // namespace

}  // namespace update_check_test_file
