/*
 * Builds an engine configuration from the devices and bindings that a test has added, runs the
 * engine on the harness's own runtime and plays the device through files in its folders. Devices
 * and bindings go both into the settings file and into lists in memory, and the configuration is
 * built from those lists at each start. They therefore have to be added before the start that
 * should see them. Outcomes are read from the request files, the event buffer and a second
 * connection to the queue file.
 */
#include "support/engine_harness.hpp"

#include <thread>

#include "proxy_core/cloud/token_manager.hpp"
#include "support/gdt_fixtures.hpp"

namespace vc_test {

namespace fs = std::filesystem;
using namespace proxy_core;
using namespace proxy_core::engine;

std::expected<ConfigKey, std::string> FixedKeyProvider::key_bytes() const {
    ConfigKey k;
    k.fill(7);
    return k;
}

// Members are initialised in the order of their declaration, so `dir` and `secrets` already exist
// when the stores and the connector take them.
EngineHarness::EngineHarness(std::optional<FakeCloudTls> tls)
    : cloud(std::move(tls)),
      tokens(std::make_shared<KeyringTokenStore>(secrets)),
      store(std::make_shared<SettingsStore>(dir / "config.bin", std::make_shared<FixedKeyProvider>())),
      gdt(std::make_shared<GdtConnector>(dir / "spool")) {}

// The engine is stopped here, while the runtime, the cloud and the temp directory it uses are
// still alive; members are destroyed after this body.
EngineHarness::~EngineHarness() { stop(); }

fs::path EngineHarness::export_dir(const std::string& device) const { return dir / ("devices/" + device + "/export"); }
fs::path EngineHarness::import_dir(const std::string& device) const { return dir / ("devices/" + device + "/import"); }

void EngineHarness::add_device(const std::string& id, const std::string& name, std::vector<std::string> shared_with,
                               nlohmann::json extra) {
    fs::create_directories(export_dir(id));
    fs::create_directories(import_dir(id));
    DeviceConfig d;
    d.id = id;
    d.name = name;
    d.connector = "gdt";
    d.shared_with = std::move(shared_with);
    d.values = nlohmann::json{{"export_dir", export_dir(id).string()},
                              {"import_dir", import_dir(id).string()},
                              {"gdt_id_geraet", "GERAET01"},
                              {"gdt_id_edv", "PRAXEDV1"},
                              {"_test_poll_ms", 20}};
    // The test's values come last and win over the defaults, so an `extra` with "_test_poll_ms"
    // replaces the 20.
    for (auto& [k, v] : extra.items()) d.values[k] = v;
    // The list feeds config(), the settings file feeds whatever reads the store; both get the same
    // device so that they agree.
    devices.push_back(DeviceConfigEntry{d, "gdt", gdt->capabilities()});
    auto written = store->update([&](ConfigFile& doc) { doc.devices.push_back(d); });
    if (!written) throw std::runtime_error(written.error().message());
}

void EngineHarness::add_binding(const std::string& tenant, const std::string& company) {
    TenantRecord r;
    r.tenant_id = tenant;
    r.device_client_id = "dev";
    r.company_uuid = company;
    auto written = store->update([&](ConfigFile& doc) { doc.tenants.push_back(r); });
    if (!written) throw std::runtime_error(written.error().message());
    // The access token is derived from the tenant, for example "acc-A" for "A", and is the same
    // text under which the cloud's account answer is filed below.
    if (!tokens->save_tokens(tenant, TokenSet{"acc-" + tenant, "ref-" + tenant, 4'000'000'000, "dev"}))
        throw std::runtime_error("tokens not saved");
    tenants.push_back(tenant);
    // The account information that start-up asks for names the same account, for this binding's token too.
    const nlohmann::json me{{"company", {{"uuid", company}, {"name", "Praxis " + tenant}}},
                            {"device", {{"id", 1}, {"name", "Empfang"}}},
                            {"connected_since", 1700000000},
                            {"last_seen_at", 1700000000}};
    // The general answer is overwritten by each further binding, while the one filed under the
    // token stays, so two bindings each get their own company.
    cloud.set_me(me);
    cloud.set_me_for("acc-" + tenant, me);
}

EngineConfig EngineHarness::config() {
    EngineConfig c;
    c.queue_path = queue_path();
    c.spool_dir = spool_dir();
    c.archive_dir = archive_dir();
    c.devices = devices;
    c.base_url = cloud.base_url();
    c.app_version = "1.0.0";
    // One client for every request of the run, token refreshes included, so that all of them trust the same CA.
    http::ClientOptions options;
    // An explicit `trust` wins over the cloud's own CA, which lets a test give the client a CA
    // that did not sign the server's certificate.
    if (trust)
        options.ca_file = *trust;
    else if (cloud.tls())
        options.ca_file = cloud.write_ca_file(dir.path());
    auto client = http::Client::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    for (const auto& t : tenants) {
        auto set = tokens->load_tokens(t);
        // Two cases are caught: the load itself failed, or it succeeded and found nothing stored
        // for the tenant.
        if (!set || !*set) throw std::runtime_error("no tokens for " + t);
        c.bindings.push_back(BindingConfig{
            t, TokenManager::create(cloud.base_url(), *client, tokens, t, **set, std::chrono::seconds(60))});
    }
    c.settings.abruf_sekunden = 3600;  // the loops poll again only when woken
    c.link_jitter = 0;
    // Long enough that a loaded machine never times out an ordinary request; a test of a stall sets its own.
    c.link_request_timeout = std::chrono::seconds(15);
    c.upload_initial_backoff = std::chrono::seconds(0);
    c.upload_retry_initial = std::chrono::seconds(0);  // a failed upload goes again at the next sweep
    c.token_store = tokens;
    c.settings_store = store;
    auto registry = std::make_shared<ConnectorRegistry>();
    registry->register_connector(gdt);
    c.registry = registry;
    c.events = events;
    c.binding_status = status;
    c.http_client = *client;
    // Runs last, so a test can change any value set above, including the client and the registry.
    if (tweak) tweak(c);
    return c;
}

std::expected<void, EngineError> EngineHarness::start() {
    using Started = std::expected<EngineHandle, EngineError>;
    std::optional<Started> started;
    // The coroutine takes the configuration by value, so it owns it across its suspensions. `out`
    // may be a reference because block_on returns after the coroutine has finished, while
    // `started` is still in scope.
    auto run = [](EngineConfig c, std::optional<Started>& out) -> runtime::Task<void> {
        out.emplace(co_await Engine::start(std::move(c)));
    };
    rt.block_on(run(config(), started));
    // The optional is filled by now; this tests the result inside it. On failure `engine` stays
    // empty, so a later stop() does nothing.
    if (!*started) return std::unexpected(started->error());
    engine.emplace(std::move(**started));
    return {};
}

void EngineHarness::stop() {
    if (!engine) return;
    // The handle is moved out and the member cleared first, because stopping consumes the handle.
    // A second call, such as the destructor's after a test's own, then returns at once.
    EngineHandle h = std::move(*engine);
    engine.reset();
    rt.block_on(std::move(h).stop());
}

std::optional<std::string> EngineHarness::wait_request(const std::string& device, std::chrono::milliseconds limit,
                                                       const std::string& name) const {
    const fs::path file = export_dir(device) / name;
    // This waits for the file's existence, not for its content; the bytes are read once, right
    // after it appears.
    if (!wait_until([&] { return fs::exists(file); }, limit)) return std::nullopt;
    return read_file(file);
}

void EngineHarness::write_import(const std::string& device, const std::string& name, const std::string& bytes) const {
    const fs::path tmp = import_dir(device) / ("." + name + ".part");
    write_file(tmp, bytes);
    // The rename stays within one directory, so the final name appears in one step with all its
    // bytes. A scan of the folder can meet the ".part" file, but never a half-written file under
    // the final name.
    fs::rename(tmp, import_dir(device) / name);
}

std::string EngineHarness::result_6310(const std::string& patient_number, std::vector<std::string> attachments) {
    std::vector<GdtField> fields{{8315, "PRAXEDV1"},     {8316, "GERAET01"}, {3000, patient_number},
                                 {3101, "Muster"},       {3102, "Anna"},     {8410, "HF"},
                                 {8411, "Herzfrequenz"}, {8420, "72"},       {8421, "1/min"}};
    // One 6305 field per attachment, after the measurement: two attachments give eleven fields
    // instead of nine.
    for (auto& a : attachments) fields.push_back({6305, std::move(a)});
    return gdt_record("6310", fields, gdt::Charset::Cp437);
}

Queue& EngineHarness::reader() {
    // Opened at the first call and kept for later ones. value() throws when the queue file cannot
    // be opened.
    if (!reader_) reader_.emplace(Queue::open(queue_path()).value());
    return *reader_;
}

std::size_t EngineHarness::events_with(std::string_view code) const {
    std::size_t n = 0;
    // Counts within the 500 events asked for, so older ones in a longer run are not included.
    for (const auto& e : events->recent(500))
        if (e.code == code) ++n;
    return n;
}

bool EngineHarness::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the clock, so it is tested at least once even with a
        // limit of zero.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vc_test
