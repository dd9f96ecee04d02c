// The engine killed with SIGKILL at random moments: a child process (vc_engine_child) runs it against the fake
// cloud of this process while this process plays the device (answers request files, writes result files with an
// attachment) and the cloud (jobs come and go, tokens expire every few seconds); the child is killed and
// restarted again and again. At the end every result file has reached the cloud with its attachment, every job
// the engine knew has its row and all of its reports at the cloud, and the queue holds nothing undelivered.
//
// VC_CRASH_KILLS (default 15) sets the number of kills, VC_CRASH_SEED the random seed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdt/parser.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/config.hpp"
#include "proxy_core/queue.hpp"
#include "proxy_core/token_store.hpp"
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
                   {{"nummer", patient}, {"name", "Muster"}, {"vorname", "Anna"}, {"geburtsdatum", "01011970"},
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

TEST(Crash, AnEngineKilledAtRandomMomentsLosesNoResultJobOrReport) {
    const unsigned kills = env_number("VC_CRASH_KILLS", 15);
    const unsigned seed = env_number("VC_CRASH_SEED", std::random_device{}());
    std::mt19937 rng(seed);
    RecordProperty("seed", std::to_string(seed));
    std::printf("crash test: %u kills, seed %u\n", kills, seed);

    // Tokens that expire within seconds: the children refresh and keep the new ones in the keyring.
    std::mutex token_mutex;
    std::set<std::string> access_tokens{"access-0"}, refresh_tokens{"refresh-0"};
    unsigned refreshes = 0, refused_refreshes = 0;

    vc_test::SecretServiceSession session;  // its bus address goes to every child through the environment
    vc_test::TempDir data;
    FakeCloud cloud;
    const fs::path export_dir = data / "devices/ekg/export", import_dir = data / "devices/ekg/import";
    cloud.set_me(Json{{"company", {{"uuid", kCompany}, {"name", "Praxis A"}}},
                      {"device", {{"id", 1}, {"name", "Empfang"}}},
                      {"connected_since", 1700000000},
                      {"last_seen_at", 1700000000}});

    {
        // One GDT device, one binding, a poll every second.
        AppSettings settings;
        settings.abruf_sekunden = 1;
        KeyringTokenStore tokens(platform::system_secret_store());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        vc_test::prepare_engine_data(data.path(), settings, Json{{"_test_poll_ms", 20}, {"_test_retry_ms", 100}},
                                     tokens, TokenSet{"access-0", "refresh-0", now + 65, "dev"});
    }
    cloud.on("POST", std::string(FakeCloud::kToken), [&](const RecordedRequest& req) {
        std::lock_guard lock(token_mutex);
        if (!refresh_tokens.contains(req.form_value("refresh_token").value_or(""))) {
            ++refused_refreshes;
            return FakeResponse::oauth_error(400, "invalid_grant");
        }
        const std::string n = std::to_string(++refreshes);
        access_tokens.insert("access-" + n);
        refresh_tokens.insert("refresh-" + n);
        return FakeResponse::json(200, Json{{"access_token", "access-" + n},
                                            {"refresh_token", "refresh-" + n},
                                            {"expires_in", 65},
                                            {"token_type", "Bearer"},
                                            {"client_id", "dev"}});
    });
    cloud.on("GET", FakeCloud::resource("customers/lookup"), [](const RecordedRequest& req) {
        const std::string number = req.query_value("customer_number").value_or("?");
        return FakeResponse::data(
            Json{{"customer", {{"id", "cust-" + number}, {"last_name", "Muster"}, {"record_url", "https://x/" + number}}}});
    });

    std::atomic<bool> producing{true}, running{true};
    std::atomic<std::size_t> listed{0};  // jobs in the cloud's open list
    std::mutex written_mutex;
    std::map<unsigned, Written> written;

    // The cloud's side: a new job now and then; a job leaves the open list once uploaded, or at random
    // (cancelled in the cloud).
    std::thread jobs_thread([&] {
        std::mt19937 r(seed + 1);
        std::map<std::string, Json> open;  // job id → wire job
        unsigned next = 1;
        while (running) {
            if (producing && r() % 3 == 0) {
                const std::string id = job_uuid(next);
                open.emplace(id, exam_job(id, "J" + std::to_string(next)));
                ++next;
            }
            for (auto it = open.begin(); it != open.end();) {
                bool uploaded = false;
                for (const auto& rep : cloud.requests("POST", FakeCloud::resource("jobs/" + it->first + "/status")))
                    if (rep.json().at("status") == "uploaded") uploaded = true;
                const bool cancel = producing && r() % 40 == 0;
                it = uploaded || cancel ? open.erase(it) : std::next(it);
            }
            Json list = Json::array();
            for (const auto& [id, job] : open) list.push_back(job);
            cloud.set_open_jobs(list);
            listed = open.size();
            std::this_thread::sleep_for(150ms);
        }
    });

    // The device: takes each request file and answers it, and writes results of its own in between.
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
            } else if (producing && r() % 6 == 0) {
                write_result("U" + std::to_string(n + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + r() % 60));
        }
    });

    // Kills at random moments, start-up included.
    const std::string base = cloud.base_url();
    for (unsigned i = 0; i < kills; ++i) {
        Child child(data.path(), base);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 1500));
        child.end(SIGKILL);
    }

    // The last run: nothing new comes; everything under way must get through.
    producing = false;
    Child last(data.path(), base);
    auto delivered = [&] {
        if (listed > 0) return false;  // the device may still be asked for results
        std::set<unsigned> at_cloud;
        for (const auto& up : cloud.requests("POST", kResults))
            if (auto k = result_number(up)) at_cloud.insert(*k);
        {
            std::lock_guard lock(written_mutex);
            for (const auto& [k, w] : written)
                if (!at_cloud.contains(k)) return false;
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
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(data / ("running." + std::to_string(last.pid()))) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    bool done = false;
    while (!(done = delivered()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
    const int status = last.end(SIGTERM);
    running = false;
    jobs_thread.join();
    device_thread.join();
    EXPECT_TRUE(done) << "not everything was delivered within a minute of the last start\n" << tail(data / "child.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last run did not stop cleanly: " << status;

    // Every result file reached the cloud, with its attachment, and its row is there and marked uploaded.
    Queue q = Queue::open(data / "queue.sqlite").value();
    std::map<unsigned, unsigned> uploads;  // result number → uploads
    std::size_t losses = 0;
    for (const auto& up : cloud.requests("POST", kResults)) {
        const auto k = result_number(up);
        ASSERT_TRUE(k) << up.body;
        ++uploads[*k];
        const Json meta = Json::parse(up.part("meta")->data);
        const auto row = q.get_result(*Uuid::parse(meta.at("result_id").get<std::string>())).value();
        if (!row || !row->uploaded_at) {
            ++losses;
            ADD_FAILURE() << "result " << *k << " reached the cloud, but its row is " << (row ? "not marked" : "gone");
        }
        std::lock_guard lock(written_mutex);
        const Written& w = written.at(*k);
        const auto* file = up.part("file_0");
        if (!file || file->data != w.attachment || file->filename != "a" + std::to_string(*k) + ".pdf") {
            ++losses;
            ADD_FAILURE() << "result " << *k << " reached the cloud without its attachment";
        }
        EXPECT_EQ(meta.at("customer_uuid"), "cust-" + w.patient);
    }
    for (const auto& [k, w] : written)
        if (!uploads.contains(k)) {
            ++losses;
            ADD_FAILURE() << "result file " << k << " never reached the cloud";
        }

    // Every job the engine knew: its row, closed, and every report of the way it went at the cloud.
    std::size_t jobs = 0, reports = 0;
    const std::vector<JobStatus> all{JobStatus::received,        JobStatus::sent_to_device, JobStatus::awaiting_result,
                                     JobStatus::result_processed, JobStatus::uploaded,       JobStatus::cancelled,
                                     JobStatus::failed,           JobStatus::timeout};
    std::set<std::string> rows;
    const auto job_rows = q.jobs_by_status({kTenant}, all).value();
    for (const auto& job : job_rows) {
        ++jobs;
        rows.insert(job.uuid.to_string());
        std::vector<std::string> seen;
        for (const auto& rep : cloud.requests("POST", FakeCloud::resource("jobs/" + job.uuid.to_string() + "/status")))
            seen.push_back(rep.json().at("status"));
        reports += seen.size();
        std::vector<std::string> way;
        if (job.status == JobStatus::uploaded)
            way = {"received", "sent_to_device", "awaiting_result", "result_processed", "uploaded"};
        else if (job.status == JobStatus::cancelled)
            way = {"received", "cancelled"};
        else
            ADD_FAILURE() << "job " << job.uuid.to_string() << " ended as " << to_wire(job.status);
        for (const auto& s : way)
            if (std::find(seen.begin(), seen.end(), s) == seen.end()) {
                ++losses;
                ADD_FAILURE() << "job " << job.uuid.to_string() << " (" << to_wire(job.status) << "): report \"" << s
                              << "\" never reached the cloud";
            }
        if (!seen.empty() && seen.back() != to_wire(job.status)) {
            ++losses;
            ADD_FAILURE() << "job " << job.uuid.to_string() << " is " << to_wire(job.status)
                          << ", the cloud heard last " << seen.back();
        }
    }
    for (const auto& req : cloud.requests()) {
        const std::string prefix = FakeCloud::resource("jobs/");
        if (req.method != "POST" || !req.path.starts_with(prefix)) continue;
        const std::string id = req.path.substr(prefix.size(), 36);
        if (!rows.contains(id)) {
            ++losses;
            ADD_FAILURE() << "job " << id << " reported to the cloud has no row";
            rows.insert(id);
        }
    }

    // Every request carried a token the cloud had issued: the keyring kept each new set across the kills.
    std::size_t foreign = 0;
    for (const auto& req : cloud.requests())
        if (req.path.starts_with(FakeCloud::resource("")) && !access_tokens.contains(req.bearer().value_or("")))
            ++foreign;
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(refused_refreshes, 0u);
    EXPECT_GT(refreshes, 0u);

    std::size_t duplicates = 0;
    for (const auto& [k, count] : uploads) duplicates += count - 1;
    std::printf("crash test: kills=%u results=%zu uploads=%zu (repeated %zu) jobs=%zu reports=%zu refreshes=%u "
                "losses=%zu\n",
                kills, written.size(), cloud.count("POST", kResults), duplicates, jobs, reports, refreshes, losses);
    EXPECT_EQ(losses, 0u);
    EXPECT_GT(written.size(), 0u);
    EXPECT_GT(jobs, 0u);
}

}  // namespace
