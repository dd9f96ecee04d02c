// The engine killed with SIGKILL at random moments: a child process (vc_engine_child) runs it against the fake
// cloud of this process while this process plays the device (answers request files, writes result files with an
// attachment) and the cloud (jobs come and go, tokens expire every few seconds); the child is killed and
// restarted again and again. At the end every result file has reached the cloud with its attachment, every job
// the engine knew has its row and all of its reports at the cloud, and the queue holds nothing undelivered.
//
// With one-use refresh tokens a kill after the cloud's answer to a refresh and before the child's new set is
// durable may lose the pairing: the child marks each set as it arrives and once it is durable ("token-marks"),
// such a kill is counted and printed, and the binding is paired anew as staff would; any other loss fails.
//
// VC_CRASH_KILLS (default 15) sets the number of kills, VC_CRASH_SEED the random seed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdt/parser.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/store/token_store.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/fake_cloud.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace proxy_core;
using Json = nlohmann::json;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using vc_test::RecordedRequest;

constexpr const char* kTenant = "A";
constexpr const char* kCompany = "C1";
const std::string kResults = FakeCloud::resource("results");

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The child engine process, its output appended to child.log.
struct Child : vc_test::ChildProcess {
    Child(const fs::path& data, const std::string& base)
        : ChildProcess(VC_ENGINE_CHILD, {data.string(), base, "fast"}, data / "child.log") {}
};

// What the device wrote: result number → patient number and attachment bytes.
struct Written {
    std::string patient;
    std::string attachment;
};

std::string result_file(unsigned n, const std::string& patient) {
    return vc_test::gdt_record("6310",
                               {{8315, "PRAXEDV1"},
                                {8316, "GERAET01"},
                                {3000, patient},
                                {3101, "Muster"},
                                {3102, "Anna"},
                                {8410, "N"},
                                {8411, "Nummer"},
                                {8420, std::to_string(n)},
                                {6305, "a" + std::to_string(n) + ".pdf"}},
                               gdt::Charset::Cp437);
}

Json exam_job(const std::string& id, const std::string& patient) {
    return Json{{"job_id", id},
                {"status", "received"},
                {"payload",
                 {{"type", "exam_order"},
                  {"device_id", "ekg"},
                  {"untersuchungsart", "EKG"},
                  {"patient",
                   {{"nummer", patient},
                    {"name", "Muster"},
                    {"vorname", "Anna"},
                    {"geburtsdatum", "01011970"},
                    {"geschlecht", "w"}}}}}};
}

std::string job_uuid(unsigned k) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0b6f4d0e-1c1a-4c3e-9a55-%012u", k);
    return buf;
}

// The value of the measurement "Nummer" in an upload's meta part: the number of the result file.
std::optional<unsigned> result_number(const RecordedRequest& upload) {
    const auto* meta = upload.part("meta");
    if (!meta) return std::nullopt;
    const Json m = Json::parse(meta->data);
    for (const auto& v : m.at("values"))
        if (v.at("name") == "Nummer") return static_cast<unsigned>(std::stoul(v.at("wert").get<std::string>()));
    return std::nullopt;
}

std::string tail(const fs::path& file, std::size_t bytes = 6000) {
    std::string all = vc_test::read_file(file);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// How the cloud answers a request while the engine is being killed: as it should, refused for now (409 for a
// status report, 429 elsewhere), with a server error, by dropping the connection without an answer, or taken in
// and answered only after the client gave up waiting (a stall: the sender cannot know that it arrived).
enum class Fault { none, refuse, server_error, drop, stall };
constexpr auto kStall = 2500ms;  // beyond the child's 2 s link time-out

// A report or an upload the cloud took in: what (a job's status, an upload's result id), in which run of the
// child (the number of kills before it) and whether its answer was stalled.
struct Accepted {
    std::string what;
    unsigned run;
    bool stalled;
};

// A repeat of the acceptance before it that neither a kill nor a stall explains.
bool unexplained_repeat(const std::vector<Accepted>& seq, std::size_t i) {
    return i > 0 && seq[i].what == seq[i - 1].what && seq[i].run == seq[i - 1].run && !seq[i - 1].stalled;
}

int rank(const std::string& status) {
    static const std::vector<std::string> way{"received", "sent_to_device", "awaiting_result", "result_processed",
                                              "uploaded"};
    auto it = std::find(way.begin(), way.end(), status);
    return it == way.end() ? 100 : static_cast<int>(it - way.begin());  // an end state other than uploaded: last
}

TEST(Crash, AnEngineKilledAtRandomMomentsLosesNoResultJobOrReport) {
    const unsigned kills = env_number("VC_CRASH_KILLS", 15);
    // VC_CRASH_ONE_USE=1: the cloud takes each refresh token once, whatever becomes of its answer.
    const bool one_use = env_number("VC_CRASH_ONE_USE", 0) != 0;
    const unsigned seed = env_number("VC_CRASH_SEED", std::random_device{}());
    RecordProperty("seed", std::to_string(seed));
    std::printf("crash test: %u kills, seed %u%s\n", kills, seed, one_use ? ", one-use refresh tokens" : "");

    vc_test::SecretServiceSession session;  // its bus address goes to every child through the environment
    vc_test::TempDir data;
    FakeCloud cloud;
    const fs::path export_dir = data / "devices/ekg/export", import_dir = data / "devices/ekg/import";
    cloud.set_me(Json{{"company", {{"uuid", kCompany}, {"name", "Praxis A"}}},
                      {"device", {{"id", 1}, {"name", "Empfang"}}},
                      {"connected_since", 1700000000},
                      {"last_seen_at", 1700000000}});
    {
        // One GDT device, one binding, a poll every second. The first token set is due for a refresh at once (the
        // child refreshes a minute before the end), so that every run rotates tokens, however short it is.
        AppSettings settings;
        settings.abruf_sekunden = 1;
        KeyringTokenStore tokens(platform::system_secret_store());
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        vc_test::prepare_engine_data(data.path(), settings,
                                     Json{{"_test_poll_ms", 20}, {"retry_intervall_sekunden", 1}}, tokens,
                                     TokenSet{"access-0", "refresh-0", now + 30, "dev"});
    }

    // The cloud's state; its handlers run on the cloud's thread, the job and fault threads change it.
    std::mutex m;
    std::mt19937 fault_rng(seed + 3);
    std::atomic<bool> faulting{true}, stormy{false};
    std::atomic<unsigned> run{0};
    std::map<Fault, unsigned> faults;
    Json open_list = Json::array();
    std::map<std::string, std::vector<Accepted>> reports;        // job id → accepted status reports
    std::map<unsigned, std::vector<Accepted>> accepted_uploads;  // result number → accepted uploads
    std::map<std::string, RecordedRequest> upload_request;       // result id → its last accepted upload
    // Token rotation: a refresh token is good until a set issued for it is used (its access token on a request,
    // its refresh token on a refresh); then it and every other set issued for it are dead. Access tokens expire
    // within seconds, so the children refresh and must keep each new set on disk before they use it.
    std::set<std::string> access_tokens{"access-0"}, live_refresh{"refresh-0"};
    std::map<unsigned, std::string> parent_of;  // set number → the refresh token it was issued for
    unsigned refreshes = 0, lost_rotations = 0;
    // Refresh token → the run whose child it was issued to, and when the cloud answered.
    std::map<std::string, std::pair<unsigned, std::chrono::steady_clock::time_point>> issued;

    // Under `m`: the fault for this request. While faulting, the first requests that can take them fail one of
    // each kind (a refusal only where the cloud refuses), then four requests of every 64, one of each kind,
    // besides the storms, which come and go with time. Whether a run meets every kind depends on the number of
    // its requests, not on its speed (see below for a run too slow to send enough).
    const std::vector<Fault> kinds{Fault::refuse, Fault::server_error, Fault::drop, Fault::stall};
    unsigned requests_seen = 0;
    auto fault = [&](bool refusable) {
        if (!faulting) return Fault::none;
        const unsigned n = requests_seen++ % 64;
        Fault f = Fault::none;
        const auto unmet = std::find_if(kinds.begin(), kinds.end(),
                                        [&](Fault k) { return faults[k] == 0 && (refusable || k != Fault::refuse); });
        if (unmet != kinds.end())
            f = *unmet;
        else if (n >= 8 && n < 12)
            f = static_cast<Fault>(1 + n % 4);
        else if (stormy && fault_rng() % 2 != 0)
            f = static_cast<Fault>(1 + fault_rng() % 4);
        else
            return Fault::none;
        if (f == Fault::refuse && !refusable) f = Fault::server_error;
        ++faults[f];
        return f;
    };
    auto faulty = [&](Fault f, int refusal) {  // under `m`
        switch (f) {
            case Fault::refuse:
                return FakeResponse::oauth_error(refusal, "busy");
            case Fault::server_error:
                return FakeResponse::text(500 + static_cast<int>(fault_rng() % 4), "");
            default:
                return FakeResponse::dropped();
        }
    };
    auto finish = [](FakeResponse r, Fault f) { return f == Fault::stall ? std::move(r).after(kStall) : std::move(r); };
    auto set_number = [](const std::string& token) -> std::optional<unsigned> {
        const auto dash = token.find('-');
        if (dash == std::string::npos) return std::nullopt;
        return static_cast<unsigned>(std::stoul(token.substr(dash + 1)));
    };
    // Under `m`: the set `n` is in use, so the refresh token it was issued for and its siblings are dead.
    auto used = [&](unsigned n) {
        auto it = parent_of.find(n);
        if (it == parent_of.end()) return;
        const std::string parent = it->second;
        live_refresh.erase(parent);
        for (auto& [k, p] : parent_of)
            if (p == parent && k != n) live_refresh.erase("refresh-" + std::to_string(k));
        parent_of.erase(it);
    };
    // Under `m`: a resource request's token is in use.
    auto bearer_used = [&](const RecordedRequest& req) {
        if (auto n = set_number(req.bearer().value_or("x"))) used(*n);
    };

    cloud.on("POST", std::string(FakeCloud::kToken), [&](const RecordedRequest& req) {
        std::lock_guard lock(m);
        Fault f = fault(false);
        if (one_use && f == Fault::stall) {
            // A stalled answer to a one-use token loses it whatever the client does: such a cloud fails before.
            --faults[Fault::stall];
            ++faults[Fault::server_error];
            f = Fault::server_error;
        }
        if (f != Fault::none && f != Fault::stall) return faulty(f, 0);
        const std::string presented = req.form_value("refresh_token").value_or("");
        if (!live_refresh.contains(presented)) {
            ++lost_rotations;
            return FakeResponse::oauth_error(400, "invalid_grant");
        }
        if (one_use)
            live_refresh.erase(presented);
        else if (auto n = set_number(presented))
            used(*n);
        const unsigned n = ++refreshes;
        parent_of[n] = presented;
        issued["refresh-" + std::to_string(n)] = {run.load(), std::chrono::steady_clock::now()};
        access_tokens.insert("access-" + std::to_string(n));
        live_refresh.insert("refresh-" + std::to_string(n));
        return finish(FakeResponse::json(200, Json{{"access_token", "access-" + std::to_string(n)},
                                                   {"refresh_token", "refresh-" + std::to_string(n)},
                                                   {"expires_in", 65},
                                                   {"token_type", "Bearer"},
                                                   {"client_id", "dev"}}),
                      f);
    });
    cloud.on("GET", FakeCloud::resource("customers/lookup"), [&](const RecordedRequest& req) {
        std::lock_guard lock(m);
        bearer_used(req);
        const Fault f = fault(true);
        if (f != Fault::none && f != Fault::stall) return faulty(f, 429);
        const std::string number = req.query_value("customer_number").value_or("?");
        return finish(FakeResponse::data(Json{{"customer",
                                               {{"id", "cust-" + number},
                                                {"customer_number", number},
                                                {"last_name", "Muster"},
                                                {"record_url", "https://x/" + number}}}}),
                      f);
    });
    cloud.on("GET", FakeCloud::resource("jobs"), [&](const RecordedRequest& req) {
        std::lock_guard lock(m);
        bearer_used(req);
        const Fault f = fault(true);
        if (f != Fault::none && f != Fault::stall) return faulty(f, 429);
        return finish(FakeResponse::data(Json{{"jobs", open_list}}), f);
    });
    cloud.on("POST", FakeCloud::resource("jobs/*/status"), [&](const RecordedRequest& req) {
        std::lock_guard lock(m);
        bearer_used(req);
        const Fault f = fault(true);
        if (f != Fault::none && f != Fault::stall) return faulty(f, 409);
        const std::string id = req.path.substr(FakeCloud::resource("jobs/").size(), 36);
        reports[id].push_back(Accepted{req.json().at("status").get<std::string>(), run, f == Fault::stall});
        return finish(FakeResponse::data(Json{{"jobs", open_list}}), f);
    });
    cloud.on("POST", kResults, [&](const RecordedRequest& req) {
        std::lock_guard lock(m);
        bearer_used(req);
        const Fault f = fault(true);
        if (f != Fault::none && f != Fault::stall) return faulty(f, 429);
        if (const auto k = result_number(req); k && req.part("meta")) {
            const std::string id = Json::parse(req.part("meta")->data).at("result_id").get<std::string>();
            accepted_uploads[*k].push_back(Accepted{id, run, f == Fault::stall});
            upload_request[id] = req;
        } else {
            ADD_FAILURE() << "an upload without its number: " << req.body.substr(0, 400);
        }
        return finish(FakeResponse::data(Json{{"skipped", Json::array()}}), f);
    });

    std::atomic<bool> producing{true}, running{true};
    std::atomic<std::size_t> listed{0};  // jobs in the cloud's open list
    std::mutex written_mutex;
    std::map<unsigned, Written> written;

    // The cloud's side: a new job now and then (the first at once); a job leaves the open list once its upload
    // was reported, or at random (cancelled in the cloud; never the first, so that some job outlives a run too
    // slow to fetch any before the last). Storms of faults come and go.
    std::thread jobs_thread([&] {
        std::mt19937 r(seed + 1);
        std::map<std::string, Json> open;  // job id → wire job
        unsigned next = 1, ticks = 0;
        while (running) {
            if (++ticks % 8 == 0) stormy = faulting && r() % 2 == 0;
            {
                std::lock_guard lock(m);
                if (producing && (next == 1 || r() % 3 == 0)) {
                    const std::string id = job_uuid(next);
                    open.emplace(id, exam_job(id, "J" + std::to_string(next)));
                    ++next;
                }
                for (auto it = open.begin(); it != open.end();) {
                    const auto& seen = reports[it->first];
                    const bool uploaded =
                        std::any_of(seen.begin(), seen.end(), [](const Accepted& a) { return a.what == "uploaded"; });
                    const bool cancel = producing && it->first != job_uuid(1) && r() % 40 == 0;
                    it = uploaded || cancel ? open.erase(it) : std::next(it);
                }
                open_list = Json::array();
                for (const auto& [id, job] : open) open_list.push_back(job);
                listed = open.size();
            }
            std::this_thread::sleep_for(150ms);
        }
    });

    // The device: takes each request file and answers it, and writes results of its own in between (the first
    // at once).
    std::thread device_thread([&] {
        std::mt19937 r(seed + 2);
        unsigned n = 0;
        auto write_result = [&](const std::string& patient) {
            const unsigned id = ++n;
            const std::string attachment = "%PDF-1.4 Anhang " + std::to_string(id) + " " + std::to_string(r());
            vc_test::write_file(import_dir / ("a" + std::to_string(id) + ".pdf"), attachment);
            const fs::path tmp = import_dir / (".r" + std::to_string(id) + ".part");
            vc_test::write_file(tmp, result_file(id, patient));
            fs::rename(tmp, import_dir / ("r" + std::to_string(id) + ".gdt"));
            std::lock_guard lock(written_mutex);
            written.emplace(id, Written{patient, attachment});
        };
        while (running) {
            std::error_code ec;
            const fs::path request = export_dir / "EXPORT.GDT";
            if (fs::exists(request, ec)) {
                std::string bytes;
                try {
                    bytes = vc_test::read_file(request);
                } catch (...) {
                    continue;  // withdrawn meanwhile
                }
                fs::remove(request, ec);
                auto msg = gdt::parse(bytes, gdt::Charset::Cp437);
                if (msg && msg->first(3000)) write_result(std::string(*msg->first(3000)));
            } else if (producing && (n == 0 || r() % 6 == 0)) {
                write_result("U" + std::to_string(n + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + r() % 60));
        }
    });

    // Kills at random moments, start-up included, while the cloud fails now and then. The run count goes up
    // once a child is dead, so that whatever the cloud took from it counts to its run. In one run of three the
    // keyring goes away at a random moment: back while the child still runs (a restart), or only after the kill.
    // The child's marks per refresh token: when the set arrived and when it was durable.
    using Clock = std::chrono::steady_clock;
    struct Marks {
        std::optional<Clock::time_point> received, durable;
    };
    auto read_marks = [&] {
        std::map<std::string, Marks> out;
        std::error_code ec;
        if (!fs::exists(data / "token-marks", ec)) return out;
        std::istringstream in(vc_test::read_file(data / "token-marks"));
        long long ns = 0;
        std::string what, token;
        while (in >> ns >> what >> token) {
            const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))};
            (what == "durable" ? out[token].durable : out[token].received) = at;
        }
        return out;
    };
    // After each kill: a set issued to the child that it did not make durable. With one-use tokens its
    // predecessor is dead at the cloud, so the binding is paired anew (a fresh set through the program's own
    // pairing path) before the next child starts.
    unsigned written_kills = 0, transit_kills = 0, repairings = 0;
    std::vector<double> kill_after_received_ms;
    auto after_kill = [&](Clock::time_point killed_at) {
        const auto marks = read_marks();
        bool lost = false;
        {
            std::lock_guard lock(m);
            for (const auto& [token, at] : issued) {
                if (at.first != run) continue;
                const auto mk = marks.find(token);
                if (mk != marks.end() && mk->second.durable) continue;
                lost = true;
                if (mk != marks.end() && mk->second.received) {
                    ++written_kills;
                    kill_after_received_ms.push_back(
                        std::chrono::duration<double, std::milli>(killed_at - *mk->second.received).count());
                } else {
                    ++transit_kills;
                }
            }
        }
        if (!lost || !one_use) return;
        TokenSet fresh;
        {
            std::lock_guard lock(m);
            const std::string n = std::to_string(++refreshes);
            access_tokens.insert("access-" + n);
            live_refresh.insert("refresh-" + n);
            const auto now =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            fresh = TokenSet{"access-" + n, "refresh-" + n, now + 30, "dev"};
        }
        auto secrets = platform::system_secret_store();
        JournaledTokenStore tokens(std::make_shared<KeyringTokenStore>(secrets), data / "tokens.journal",
                                   std::make_shared<KeyringKeyProvider>(secrets));
        auto paired = tokens.save_pairing(kTenant, fresh);
        EXPECT_TRUE(paired) << "paired anew: " << (paired ? "" : paired.error().message);
        ++repairings;
    };

    std::mt19937 rng(seed);
    const std::string base = cloud.base_url();
    unsigned keyring_stops = 0, keyring_restarts = 0;
    for (unsigned i = 0; i < kills; ++i) {
        Child child(data.path(), base);
        const auto life = std::chrono::milliseconds(50 + rng() % 1500);
        Clock::time_point killed_at;
        if (rng() % 3 != 0) {
            std::this_thread::sleep_for(life);
            killed_at = Clock::now();
            child.end(SIGKILL);
        } else {
            const auto started = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(life * (rng() % 100) / 100);
            session.stop_keyring();
            ++keyring_stops;
            const bool restart = rng() % 2 == 0;
            if (restart) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
                session.start_keyring();
                ++keyring_restarts;
            }
            std::this_thread::sleep_until(started + life + (restart ? 0ms : 300ms));
            killed_at = Clock::now();
            child.end(SIGKILL);
            if (!restart) session.start_keyring();
        }
        after_kill(killed_at);
        ++run;
    }
    RecordProperty("keyring_stops", std::to_string(keyring_stops));
    // A run so slow that its children sent too few requests to meet every kind of fault: one more child, killed
    // once each kind was met.
    auto every_fault_met = [&] {
        std::lock_guard lock(m);
        return std::all_of(kinds.begin(), kinds.end(), [&](Fault k) { return faults[k] > 0; });
    };
    if (!every_fault_met()) {
        Child child(data.path(), base);
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (!every_fault_met() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        const auto killed_at = Clock::now();
        child.end(SIGKILL);
        after_kill(killed_at);
        ++run;
    }

    // The last run, with a cloud that answers: nothing new comes; everything under way must get through.
    producing = false;
    faulting = false;
    Child last(data.path(), base);
    auto delivered = [&] {
        if (listed > 0) return false;  // the device may still be asked for results
        {
            std::scoped_lock lock(m, written_mutex);
            for (const auto& [k, w] : written)
                if (!accepted_uploads.contains(k)) return false;
        }
        auto q = Queue::open(data / "queue.sqlite");
        if (!q) return false;
        auto outbox = q->job_status_pending(kTenant);
        auto pending = q->results_pending_upload_all();
        auto open = q->jobs_by_status({kTenant}, {JobStatus::received, JobStatus::sent_to_device,
                                                  JobStatus::awaiting_result, JobStatus::result_processed});
        return outbox && outbox->empty() && pending && pending->empty() && open && open->empty() &&
               !fs::exists(export_dir / "EXPORT.GDT");
    };
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (!fs::exists(data / ("running." + std::to_string(last.pid()))) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    bool done = false;
    while (!(done = delivered()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
    const int status = last.end(SIGTERM);
    running = false;
    jobs_thread.join();
    device_thread.join();
    EXPECT_TRUE(done) << "not everything was delivered within three minutes of the last start\n"
                      << tail(data / "child.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last run did not stop cleanly: " << status;

    std::lock_guard lock(m);
    Queue q = Queue::open(data / "queue.sqlite").value();
    std::size_t losses = 0, duplicates = 0, repeats = 0, uploads = 0;

    // Every result file reached the cloud once, under one result id, with its attachment, and its row is there and
    // marked uploaded. An upload repeated after a kill or a stall is the sender's fair doubt; any other is not.
    for (const auto& [k, seq] : accepted_uploads) {
        uploads += seq.size();
        std::set<std::string> ids;
        for (std::size_t i = 0; i < seq.size(); ++i) {
            ids.insert(seq[i].what);
            if (i > 0 && seq[i].what == seq[i - 1].what) ++repeats;
            if (unexplained_repeat(seq, i)) ADD_FAILURE() << "result " << k << " uploaded twice in one run";
        }
        if (ids.size() > 1) {
            duplicates += ids.size() - 1;
            ADD_FAILURE() << "result file " << k << " reached the cloud as " << ids.size() << " results";
        }
        for (const auto& id : ids) {
            const RecordedRequest& up = upload_request.at(id);
            const auto row = q.get_result(*Uuid::parse(id)).value();
            if (!row || !row->uploaded_at) {
                ++losses;
                ADD_FAILURE() << "result " << k << " reached the cloud, but its row is "
                              << (row ? "not marked" : "gone");
            }
            std::lock_guard wlock(written_mutex);
            const Written& w = written.at(k);
            const auto* file = up.part("file_0");
            if (!file || file->data != w.attachment || file->filename != "a" + std::to_string(k) + ".pdf") {
                ++losses;
                ADD_FAILURE() << "result " << k << " reached the cloud without its attachment";
            }
            EXPECT_EQ(Json::parse(up.part("meta")->data).at("customer_uuid"), "cust-" + w.patient);
        }
    }
    {
        std::lock_guard wlock(written_mutex);
        for (const auto& [k, w] : written)
            if (!accepted_uploads.contains(k)) {
                ++losses;
                ADD_FAILURE() << "result file " << k << " never reached the cloud";
            }
    }

    // Every job the engine knew: its row, closed, and every report of the way it went taken by the cloud, in
    // order, none twice (but after a kill or a stall), the last one its stored state.
    std::size_t jobs = 0, accepted_reports = 0;
    const std::vector<JobStatus> all{JobStatus::received,         JobStatus::sent_to_device, JobStatus::awaiting_result,
                                     JobStatus::result_processed, JobStatus::uploaded,       JobStatus::cancelled,
                                     JobStatus::failed,           JobStatus::timeout};
    std::set<std::string> rows;
    const auto job_rows = q.jobs_by_status({kTenant}, all).value();
    for (const auto& job : job_rows) {
        ++jobs;
        const std::string id = job.uuid.to_string();
        rows.insert(id);
        const auto& seq = reports[id];
        accepted_reports += seq.size();
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < seq.size(); ++i) {
            if (unexplained_repeat(seq, i))
                ADD_FAILURE() << "job " << id << ": report \"" << seq[i].what << "\" sent twice in one run";
            if (i > 0 && seq[i].what == seq[i - 1].what) {
                ++repeats;
                continue;
            }
            if (!seen.empty() && rank(seq[i].what) <= rank(seen.back()))
                ADD_FAILURE() << "job " << id << ": report \"" << seq[i].what << "\" after \"" << seen.back() << "\"";
            seen.push_back(seq[i].what);
        }
        std::vector<std::string> way;
        if (job.status == JobStatus::uploaded)
            way = {"received", "sent_to_device", "awaiting_result", "result_processed", "uploaded"};
        else if (job.status == JobStatus::cancelled)
            way = {"received", "cancelled"};
        else
            ADD_FAILURE() << "job " << id << " ended as " << to_wire(job.status);
        for (const auto& s : way)
            if (std::find(seen.begin(), seen.end(), s) == seen.end()) {
                ++losses;
                ADD_FAILURE() << "job " << id << " (" << to_wire(job.status) << "): report \"" << s
                              << "\" never reached the cloud";
            }
        if (!seen.empty() && seen.back() != to_wire(job.status)) {
            ++losses;
            ADD_FAILURE() << "job " << id << " is " << to_wire(job.status) << ", the cloud heard last " << seen.back();
        }
    }
    for (const auto& [id, seq] : reports)
        if (!seq.empty() && !rows.contains(id)) {
            ++losses;
            ADD_FAILURE() << "job " << id << " reported to the cloud has no row";
        }

    // Every request carried a token the cloud had issued, and no refresh came with a dead refresh token: each
    // rotated set was on disk (the journal or the keyring) before it was used, across the kills and the keyring's
    // stops.
    std::size_t foreign = 0;
    for (const auto& req : cloud.requests())
        if (req.path.starts_with(FakeCloud::resource("")) && !access_tokens.contains(req.bearer().value_or("")))
            ++foreign;
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(lost_rotations, 0u) << "refreshes with a refresh token already rotated away";
    {
        KeyringTokenStore tokens(platform::system_secret_store());
        const auto binding = tokens.load_tokens(kTenant);
        EXPECT_TRUE(binding && *binding) << "the binding is gone";
    }
    EXPECT_GT(refreshes, 0u);

    // The window per set, from the child's marks, and the kills that fell into it.
    std::vector<double> window_ms;
    for (const auto& [token, mk] : read_marks())
        if (mk.received && mk.durable)
            window_ms.push_back(std::chrono::duration<double, std::milli>(*mk.durable - *mk.received).count());
    std::sort(window_ms.begin(), window_ms.end());
    auto pct = [&](double p) {
        return window_ms.empty() ? 0.0 : window_ms[std::min(window_ms.size() - 1, std::size_t(p * window_ms.size()))];
    };
    std::string kill_times;
    for (double ms : kill_after_received_ms) kill_times += (kill_times.empty() ? "" : ", ") + std::to_string(ms);
    std::printf(
        "crash test: sets made durable=%zu, arrival to durable p50=%.2f ms p99=%.2f ms max=%.2f ms; kills between "
        "arrival and durable=%u (ms after arrival: %s), after the cloud's answer before arrival=%u, paired anew=%u\n",
        window_ms.size(), pct(0.5), pct(0.99), window_ms.empty() ? 0.0 : window_ms.back(), written_kills,
        kill_times.empty() ? "-" : kill_times.c_str(), transit_kills, repairings);

    std::printf(
        "crash test: kills=%u results=%zu uploads=%zu repeated=%zu duplicates=%zu jobs=%zu reports=%zu "
        "refreshes=%u lost_rotations=%u keyring stops=%u restarts=%u faults: refused=%u 5xx=%u dropped=%u "
        "stalled=%u losses=%zu\n",
        run.load(), written.size(), uploads, repeats, duplicates, jobs, accepted_reports, refreshes, lost_rotations,
        keyring_stops, keyring_restarts, faults[Fault::refuse], faults[Fault::server_error], faults[Fault::drop],
        faults[Fault::stall], losses);
    EXPECT_EQ(losses, 0u);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_GT(written.size(), 0u);
    EXPECT_GT(jobs, 0u);
    for (const Fault k : kinds) EXPECT_GT(faults[k], 0u) << "no fault of kind " << static_cast<int>(k);
}

}  // namespace
