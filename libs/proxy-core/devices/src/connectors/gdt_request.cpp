#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gdt/writer.hpp"
#include "gdt_detail.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"

namespace proxy_core {
namespace fs = std::filesystem;
using namespace gdt_detail;

namespace {

constexpr std::string_view kGdtVersion = "02.10";

gdt::ExamRequest exam_request(const Job& job, const GdtConfig& cfg) {
    gdt::ExamRequest r;
    r.patient = {job.patient.nummer, job.patient.name, job.patient.vorname, job.patient.geburtsdatum,
                 job.patient.geschlecht};
    r.untersuchungsart = job.untersuchungsart;
    r.gdt_id_geraet = std::string(cfg.gdt_id_geraet);
    r.gdt_id_edv = std::string(cfg.gdt_id_edv);
    r.gdt_version = std::string(kGdtVersion);
    r.charset = cfg.charset;
    return r;
}

}  // namespace

ConnectorResult GdtConnector::start_exam_blocking(const Job& job, const DeviceConfig& device) {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    const fs::path path = cfg->export_dir / std::string(cfg->dateiname);
    auto bytes = gdt::write_6302(exam_request(job, *cfg));
    if (!bytes)
        return std::unexpected(
            ConnectorError::config(fmt::format("6302 konnte nicht erzeugt werden: {}", bytes.error().message())));
    auto published = publish_new_file(path, *bytes);
    if (!published) return std::unexpected(publish_failure(cfg->export_dir, published.error()));
    if (*published == Publish::Busy) return std::unexpected(ConnectorError::busy());
    if (*published == Publish::Folder) return std::unexpected(ConnectorError::config(folder_name_text(cfg->dateiname)));
    {
        std::lock_guard lock(published_mutex_);
        if (*published == Publish::Same) {
            // The same bytes from another job of this run are that job's request, still waiting for the device.
            if (auto it = published_.find(path.string()); it != published_.end() && it->second.job_id != job.job_id)
                return std::unexpected(ConnectorError::busy());
            spdlog::info("6302-Datei dieses Auftrags liegt bereits vor, gilt als zugestellt job_id={}",
                         job.job_id.to_string());
        }
        published_[path.string()] = Published{job.job_id, *bytes};
    }
    {
        // The watch of the export folder learns of the request even where it sees no change notification.
        std::lock_guard lock(taken_mutex_);
        if (auto it = taken_watches_.find(path.string()); it != taken_watches_.end()) it->second.again(path);
    }
    spdlog::debug("6302 geschrieben job_id={}", job.job_id.to_string());
    return {};
}

ConnectorResult GdtConnector::cancel_exam_blocking(const Job& job, const DeviceConfig& device) {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    const fs::path path = cfg->export_dir / std::string(cfg->dateiname);
    std::lock_guard publishing(publish_mutex());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        spdlog::debug("Cancel: 6302-Datei nicht mehr vorhanden (ok) job_id={}", job.job_id.to_string());
        return {};
    }
    // Only this job's own request is withdrawn: the device may have taken it and another file may stand in its
    // place, even one with its freed inode. The bytes decide: those this process published for the job, else
    // (after a restart) the request the job's order gives; the job this process last published there tells
    // apart two jobs with the same request.
    std::optional<std::string> expected;
    {
        std::lock_guard lock(published_mutex_);
        if (auto it = published_.find(path.string()); it != published_.end()) {
            if (it->second.job_id != job.job_id) {
                spdlog::debug("Cancel: 6302-Datei gehört zu einem anderen Auftrag, bleibt liegen job_id={}",
                              job.job_id.to_string());
                return {};
            }
            expected = it->second.bytes;
        }
    }
    if (!expected) {
        if (auto written = gdt::write_6302(exam_request(job, *cfg))) expected = std::move(*written);
    }
    bool ours = false;
    if (expected && static_cast<std::uint64_t>(st.st_size) == expected->size()) {
        auto content = platform::read_file(path, {.max_bytes = expected->size()});
        ours = content && *content == *expected;
    }
    if (!ours) {
        spdlog::debug("Cancel: 6302-Datei gehört zu einem anderen Auftrag, bleibt liegen job_id={}",
                      job.job_id.to_string());
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ConnectorError::io(last_error()));
    {
        std::lock_guard lock(published_mutex_);
        published_.erase(path.string());
    }
    spdlog::debug("6302-Datei gelöscht (Cancel) job_id={}", job.job_id.to_string());
    return {};
}

Task<void> GdtConnector::watch_taken(DeviceConfig device, runtime::Sender<std::string> taken) {
    auto cfg = extract_config(device);
    if (!cfg) co_return;
    WatchConfig config;
    config.dir = cfg->export_dir;
    config.patterns = {"*"};  // lab requests bring names of their own
    config.poll_interval = clock_duration(poll_interval(device));
    config.gone_only = true;
    config.on_polling_only = polling_only_notice(events_, device, "Exportordner", config.poll_interval);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [events, handle] = watch(ex, std::move(config));
    std::string request_path;
    if (check_request_file_name(cfg->dateiname)) {
        request_path = (cfg->export_dir / std::string(cfg->dateiname)).string();
        std::lock_guard lock(taken_mutex_);
        taken_watches_.insert_or_assign(request_path, handle.recount());
    }
    // However the task ends: a request written later finds no watch of this run.
    struct Unregister {
        GdtConnector* self;
        std::string path;
        ~Unregister() {
            if (path.empty()) return;
            std::lock_guard lock(self->taken_mutex_);
            self->taken_watches_.erase(path);
        }
    } unregister{this, request_path};
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        const auto* gone = std::get_if<WatchGone>(&*event);
        if (!gone || own_temporary_name(gone->path.filename().string())) continue;
        spdlog::debug("Datei vom Gerät abgeholt, Gerät frei device_id={}", device.id);
        std::string id = device.id;
        if (!co_await taken.send(std::move(id))) co_return;  // the engine has stopped
    }
}

}  // namespace proxy_core
