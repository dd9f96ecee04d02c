// The commands behind the page's job list and overview: the newest jobs as views, the copy of a lab request's
// file that the file manager shows, the clean-up of finished jobs, the archive folder and the overview counters.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/store/queue.hpp"

namespace desktop {

struct JobView {
    std::string job_id;
    std::optional<std::string> tenant_id;
    std::int64_t created_at = 0;
    std::string status;
    std::string kind;  // "gdt_file", "exam_order" or "invalid"
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_geburtsdatum;
    std::optional<std::string> error;

    proxy_core::json::OJson to_json() const;
    bool operator==(const JobView&) const = default;
};

struct AccountCounters {
    std::string tenant_id;
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;

    proxy_core::json::OJson to_json() const;
    bool operator==(const AccountCounters&) const = default;
};

struct OverviewCounters {
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;
    std::uint64_t jobs_last_24h = 0;
    std::uint64_t failed_last_24h = 0;
    std::vector<AccountCounters> per_account;

    proxy_core::json::OJson to_json() const;
    bool operator==(const OverviewCounters&) const = default;
};

// A job row as the list shows it; an unreadable payload is kind "invalid" without patient.
JobView job_view(const proxy_core::JobRow& row);

std::expected<std::vector<JobView>, std::string> core_recent_jobs(const AppCore& core, std::uint32_t limit);

// Writes the lab request's file of the job to base/<job uuid>/<file name> and returns that path. Every folder
// from `base` down is this user's alone (0700) and the file is 0600; a symbolic link or another user's folder
// in the way is refused, never followed.
std::expected<std::filesystem::path, std::string> core_job_file_copy(const AppCore& core, std::string_view job_id,
                                                                     const std::filesystem::path& base);

std::expected<std::uint64_t, std::string> core_clear_finished_jobs(const AppCore& core,
                                                                   const std::optional<std::string>& tenant_id);

std::expected<std::filesystem::path, std::string> core_archive_folder(const AppCore& core);

// The counters at `now` (Unix seconds): the last 24 hours are those from now - 86,400 on.
std::expected<OverviewCounters, std::string> core_overview_counters(const AppCore& core, std::int64_t now);

// Command handlers.
Reply recent_jobs(const Ctx& ctx, std::uint32_t limit);
runtime::Task<Reply> reveal_job_file(Ctx ctx, std::string job_id);
Reply clear_finished_jobs(const Ctx& ctx, std::optional<std::string> tenant_id);
runtime::Task<Reply> open_archive_folder(Ctx ctx);
runtime::Task<Reply> get_overview_counters(Ctx ctx);

}  // namespace desktop
