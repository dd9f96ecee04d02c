// The commands behind the results page: the newest results as views, one result's values and attachment names,
// its spool folder in the file manager, discarding an un-uploaded result, handing refused attachments back to
// the upload worker, and the newest entries of the event log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"

namespace desktop {

struct ResultView {
    std::string result_id;
    std::optional<std::string> tenant_id;
    std::string device_id;
    std::string device_name;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> uploaded_at;
    std::string match_state;
    std::uint32_t value_count = 0;
    std::uint32_t attachment_count = 0;
    std::optional<std::string> patient_label;
    std::optional<std::string> patient_geburtsdatum;
    std::optional<std::string> patient_ref;
    std::optional<std::string> customer_label;
    std::optional<std::string> customer_url;
    std::optional<std::string> upload_error;
    std::vector<proxy_core::SkippedFile> skipped_files;
    std::optional<std::string> wait_reason = std::nullopt;  // German: why it is held or waits for its upload

    proxy_core::json::OJson to_json() const;
    bool operator==(const ResultView&) const = default;
};

struct ResultDetail {
    std::vector<proxy_core::Measurement> values;
    std::vector<std::string> attachments;
    bool folder_available = false;

    proxy_core::json::OJson to_json() const;
    bool operator==(const ResultDetail&) const = default;
};

// Elements of the JSON array in `text`; 0 when it is no readable JSON array (clamped to 32 bits).
std::uint32_t json_array_len(std::string_view text);

// A row as the list shows it; unreadable JSON columns give their empty values. `device_names`: id → name.
ResultView result_view(proxy_core::ResultRow row, const std::map<std::string, std::string>& device_names);

std::expected<std::vector<ResultView>, std::string> core_list_results(const AppCore& core, std::uint32_t limit);
std::expected<proxy_core::ResultRow, std::string> load_result_row(const AppCore& core, std::string_view result_id);
std::expected<ResultDetail, std::string> core_result_detail(const AppCore& core, std::string_view result_id);
// spool/<the stored UUID's canonical text>, when that is an existing folder.
std::expected<std::filesystem::path, std::string> core_result_folder(const AppCore& core, std::string_view result_id);
std::expected<void, std::string> core_discard_result(const AppCore& core, std::string_view result_id);
runtime::Task<std::expected<void, std::string>> core_retry_result_attachments(
    AppCore core, AsyncSlot<std::optional<proxy_core::engine::EngineHandle>>& engine, std::string result_id);

// Command handlers.
Reply list_results(const Ctx& ctx, std::uint32_t limit);
Reply get_result_detail(const Ctx& ctx, std::string result_id);
runtime::Task<Reply> open_result_folder(Ctx ctx, std::string result_id);
Reply discard_result(const Ctx& ctx, std::string result_id);
runtime::Task<Reply> retry_result_attachments(Ctx ctx, std::string result_id);
Reply recent_events(const Ctx& ctx, std::uint32_t limit);

}  // namespace desktop
