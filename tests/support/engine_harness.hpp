// One whole engine for end-to-end tests: started by the real start-up on a temp data directory, GDT devices on
// temp folders served by the real GDT connector, the fake cloud on 127.0.0.1 and the in-memory secret store.
// The test plays the device: it reads the request files in a device's export folder and writes result files
// into its import folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/engine/engine_start.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace vc_test {

class EngineHarness {
public:
    // A plain http cloud, or an https one with `tls`.
    explicit EngineHarness(std::optional<FakeCloudTls> tls = std::nullopt);
    ~EngineHarness();  // stops a running engine

    FakeCloud cloud;
    // The CA file the engine's HTTP client trusts; none: the cloud's own CA when it speaks https.
    std::optional<std::filesystem::path> trust;
    TempDir dir;
    runtime::Runtime rt{2};
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<proxy_core::KeyringTokenStore> tokens;
    std::shared_ptr<proxy_core::SettingsStore> store;
    std::shared_ptr<proxy_core::EventBuffer> events = std::make_shared<proxy_core::EventBuffer>();
    std::shared_ptr<proxy_core::engine::BindingStatusMap> status =
        std::make_shared<proxy_core::engine::BindingStatusMap>();
    std::shared_ptr<proxy_core::GdtConnector> gdt;
    std::vector<proxy_core::engine::DeviceConfigEntry> devices;
    std::vector<std::string> tenants;
    // Applied to every configuration that start() builds.
    std::function<void(proxy_core::engine::EngineConfig&)> tweak;
    std::optional<proxy_core::engine::EngineHandle> engine;

    std::filesystem::path queue_path() const { return dir / "queue.sqlite"; }
    std::filesystem::path spool_dir() const { return dir / "spool"; }
    std::filesystem::path archive_dir() const { return dir / "archiv"; }
    std::filesystem::path export_dir(const std::string& device) const;
    std::filesystem::path import_dir(const std::string& device) const;

    // A GDT device with its two folders, released to `shared_with`, polled every 20 ms; `extra` adds values.
    void add_device(const std::string& id, const std::string& name, std::vector<std::string> shared_with,
                    nlohmann::json extra = nlohmann::json::object());
    // A binding: its record in the settings file, its tokens in the secret store, and the cloud's account
    // information naming `company` (the last binding added decides it).
    void add_binding(const std::string& tenant, const std::string& company);

    proxy_core::engine::EngineConfig config();
    std::expected<void, proxy_core::engine::EngineError> start();
    void stop();

    // ---- the device's side ----
    // The request file of the device's export folder once it is there (name "EXPORT.GDT" unless configured).
    std::optional<std::string> wait_request(const std::string& device, std::chrono::milliseconds limit,
                                            const std::string& name = "EXPORT.GDT") const;
    // Writes a file into the import folder as a device does: beside it first, then renamed.
    void write_import(const std::string& device, const std::string& name, const std::string& bytes) const;
    // A 6310 answer for the patient number with one measurement and, when given, attachment references.
    static std::string result_6310(const std::string& patient_number, std::vector<std::string> attachments = {});

    // ---- looking at the outcome ----
    // A queue connection of its own, as a reader of the same file.
    proxy_core::Queue& reader();
    std::size_t events_with(std::string_view code) const;
    // Polls `pred` every 10 ms until it holds or `limit` has passed.
    static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

private:
    std::optional<proxy_core::Queue> reader_;
};

// A key of 32 times the byte 7: settings files sealed without a keyring.
class FixedKeyProvider final : public proxy_core::KeyProvider {
public:
    std::expected<proxy_core::ConfigKey, std::string> key_bytes() const override;
};

}  // namespace vc_test
