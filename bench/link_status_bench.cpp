// What one `get_link_status` call costs, and its parts: the settings file (its key from the keyring, then the
// decryption), the token sets from the keyring and the three counts from the queue. A state as the program has
// it: a private Secret Service (its own dbus-daemon and gnome-keyring), three bindings with their records, four
// devices, and a queue of 30 days of a busy practice (3 tenants, 100 jobs a day each with an uploaded result,
// 20 open jobs and 5 results waiting). CPU time is the whole process's (GDBus works on a thread of its own).
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/core/link_status.hpp"
#include "desktop/core/state.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/store/token_store.hpp"
#include "queue_fill.hpp"
#include "runtime/runtime.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each id ties one binding together: World saves its token set and its settings record under it,
// and fill_queue gives every third row to it. The lists of three ids in BM_Part and the account
// check in BM_LinkStatus depend on there being exactly three.
const char* const kTenants[] = {"tenant-a", "tenant-b", "tenant-c"};

// Writes 9,000 jobs and 8,980 results with raw SQL, since only the resulting rows matter to the
// readers measured here. Queue::open has to run first, because the inserts need its tables.
void fill_queue(const fs::path& file) {
    (void)proxy_core::Queue::open(file).value();  // the schema
    vc_bench::RawFill raw(file);
    auto exec = [&](const char* sql) { raw.exec(sql); };
    auto prepare = [&](const char* sql) { return raw.prepare(sql); };
    auto step = [&](sqlite3_stmt* st) { raw.step(st); };
    // One transaction covers all the inserts; without it SQLite would commit each of the nearly
    // 18,000 rows on its own.
    exec("BEGIN");
    sqlite3_stmt* job = prepare(
        "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
        "VALUES (?1, 'ekg', '{\"type\":\"exam_order\"}', ?2, ?3, ?3, ?4)");
    sqlite3_stmt* result = prepare(
        "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id, "
        "match_state, customer_ref, patient_ref, created_at) VALUES (?1, ?2, 'ekg', '[]', '[]', ?3, ?4, ?5, "
        "'cust-1', '4711', ?6)");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The kind keeps job ids (1) and result ids (2) apart for the same n. Eight hex digits, the
    // fixed middle and twelve decimal digits make 36 characters, which fit the buffer with the
    // terminator.
    auto uuid = [](int kind, int n) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", kind, n);
        return std::string(buf);
    };
    for (int n = 0; n < 9'000; ++n) {
        const char* tenant = kTenants[n % 3];
        // Three consecutive n share a time, one for each tenant, and 86,400 / 864 gives 100 steps
        // a day. The last row, n = 8999, lies 2999 * 864 = 2,591,136 s back, just under 30 days.
        const std::int64_t at = now - (n / 3) * 864;  // 100 a day and tenant over 30 days
        // The special rows are among the newest: n = 0 to 19 are open jobs, split 7, 7 and 6 over
        // the tenants, and n = 20 to 24 are uploaded jobs whose result still waits.
        const bool open = n < 20;
        const bool waiting = n >= 20 && n < 25;
        const std::string j = uuid(1, n), r = uuid(2, n);
        sqlite3_bind_text(job, 1, j.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 2, open ? "awaiting_result" : "uploaded", -1, SQLITE_STATIC);
        sqlite3_bind_int64(job, 3, at);
        sqlite3_bind_text(job, 4, tenant, -1, SQLITE_STATIC);
        step(job);
        // An open job gets no result row, so the results start at n = 20.
        if (open) continue;
        sqlite3_bind_text(result, 1, r.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 2, j.c_str(), -1, SQLITE_TRANSIENT);
        // Resetting a statement keeps its bindings, so both branches set parameter 3 and no row
        // inherits the upload time of the one before.
        if (waiting)
            sqlite3_bind_null(result, 3);
        else
            sqlite3_bind_int64(result, 3, at + 60);
        sqlite3_bind_text(result, 4, tenant, -1, SQLITE_STATIC);
        sqlite3_bind_text(result, 5, waiting ? "pending" : "assigned", -1, SQLITE_STATIC);
        sqlite3_bind_int64(result, 6, at + 30);
        step(result);
    }
    // Both statements must be finalized before raw goes out of scope, because sqlite3_close
    // refuses a connection that still has statements.
    sqlite3_finalize(job);
    sqlite3_finalize(result);
    exec("COMMIT");
}

// Member order matters: the private keyring session is up before the constructor body asks for the
// system secret store, and destruction runs in reverse, so this reference to the state goes before
// the runtime, the folder and the session.
struct World {
    // GLib keeps the first session bus it sees: one private Secret Service for the process.
    vc_test::SecretServiceSession keyring;
    vc_test::TempDir tmp;
    runtime::Runtime rt{2};
    std::shared_ptr<desktop::AppState> state;

    World() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", "http://127.0.0.1:9", 1);
        // The base URL variable is set only while AppState is constructed, so a later read of the
        // environment in this process does not see it.
        state =
            std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", platform::system_secret_store());
        ::unsetenv("VARTEL_BASE_URL");
        int i = 0;
        for (const char* t : kTenants) {
            // The padding gives the tokens a realistic bulk: for tenant-a the access token has 15
            // + 900 = 915 characters and the refresh token 16 + 200 = 216.
            proxy_core::TokenSet tokens{std::string("access-") + t + std::string(900, 'a'),
                                        std::string("refresh-") + t + std::string(200, 'r'), 4'000'000'000, "dev"};
            if (!state->token_store->save_tokens(t, tokens)) throw std::runtime_error("token store");
            proxy_core::TenantRecord r;
            r.tenant_id = t;
            // The index fills the last digit of the id, so the id keeps its length only while i is
            // below 10.
            r.company_uuid = "0b6f3c1e-0000-4000-8000-00000000000" + std::to_string(i);
            r.company_name = "Praxis Dr. Müller " + std::to_string(i);
            r.device_id = 100 + i;
            r.device_name = "Empfang";
            r.connected_since = 1'700'000'000;
            r.last_seen_at = 1'700'000'500;
            auto ok = state->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.tenants.push_back(r); });
            if (!ok) throw std::runtime_error("settings");
            ++i;
        }
        // The devices are only settings entries; their export and import folders are not created
        // here.
        for (int d = 0; d < 4; ++d) {
            proxy_core::DeviceConfig dev;
            dev.id = "dev" + std::to_string(d);
            dev.name = "Gerät " + std::to_string(d);
            dev.connector = "gdt";
            dev.values = {{"export_dir", (tmp / dev.id / "out").string()},
                          {"import_dir", (tmp / dev.id / "in").string()},
                          {"gdt_id_geraet", "GERAET01"},
                          {"gdt_id_edv", "PRAXEDV1"}};
            auto ok = state->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.devices.push_back(dev); });
            if (!ok) throw std::runtime_error("settings");
        }
        // Fills the file at the path the state itself uses, which is also the one BM_Part hands to
        // the read-only counts.
        fill_queue(state->queue_path);
    }
};

// Built on the first call and shared by both benchmarks and all their repeated runs, so nothing
// measured here may change it.
World& world() {
    static World w;
    return w;
}

// 0 the settings file, 1 its key alone, 2 the token sets, 3 open jobs by tenant, 4 last transfer by tenant,
// 5 open results, 6 the three counts on one connection, 7 the records as the poll reads them, 8 the binding ids,
// 9 the overview's counts on one connection.
void BM_Part(benchmark::State& st) {
    // Fetched before the loop, so the costly set-up stays out of the measured time.
    auto& w = world();
    const auto part = st.range(0);
    proxy_core::KeyringKeyProvider keys(platform::system_secret_store());
    for (auto _ : st) {
        switch (part) {
            case 0:
                benchmark::DoNotOptimize(w.state->settings_store->read().value());
                break;
            case 1:
                benchmark::DoNotOptimize(keys.key_bytes().value());
                break;
            case 2:
                benchmark::DoNotOptimize(w.state->token_store->load_all().value());
                break;
            case 3:
                benchmark::DoNotOptimize(proxy_core::open_job_counts_by_tenant_readonly(w.state->queue_path));
                break;
            case 4:
                benchmark::DoNotOptimize(proxy_core::last_transfer_by_tenant_readonly(w.state->queue_path));
                break;
            case 5:
                benchmark::DoNotOptimize(proxy_core::open_result_count_readonly(w.state->queue_path));
                break;
            case 6:
                benchmark::DoNotOptimize(
                    proxy_core::link_counts_readonly(w.state->queue_path, {kTenants[0], kTenants[1], kTenants[2]}));
                break;
            case 7:
                benchmark::DoNotOptimize(w.state->settings_store->tenant_records().value());
                break;
            case 8:
                benchmark::DoNotOptimize(w.state->token_store->tenant_ids().value());
                break;
            case 9:
                // The start of the window is 24 hours back and is computed anew in each iteration,
                // as part of the measured call.
                benchmark::DoNotOptimize(proxy_core::overview_counts_readonly(
                    w.state->queue_path, static_cast<std::int64_t>(std::time(nullptr)) - 86'400,
                    {kTenants[0], kTenants[1], kTenants[2]}));
                break;
        }
    }
    // Indexed by the benchmark argument: a new case needs its name at the same position and a
    // wider DenseRange below.
    static const char* const names[] = {"settings file",
                                        "settings key",
                                        "token sets",
                                        "open jobs by tenant",
                                        "last transfer by tenant",
                                        "open results",
                                        "the three counts at once",
                                        "records of an unchanged file",
                                        "binding ids",
                                        "the overview's counts at once"};
    st.SetLabel(names[part]);
}
// Real time decides the number of iterations, because waiting for the keyring's processes uses no
// CPU time of this one.
BENCHMARK(BM_Part)->DenseRange(0, 9)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LinkStatus(benchmark::State& st) {
    auto& w = world();
    std::size_t accounts = 0;
    for (auto _ : st) {
        auto status = w.rt.block_on(desktop::core_get_link_status(w.state));
        accounts = status.accounts.size();
        benchmark::DoNotOptimize(status);
    }
    // Guards against measuring a call that found too few bindings. It looks at the last iteration
    // only and stays outside the timed loop.
    if (accounts != 3) st.SkipWithError("expected three accounts");
}
BENCHMARK(BM_LinkStatus)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
