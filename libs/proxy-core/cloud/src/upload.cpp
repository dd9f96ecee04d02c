/*
 * Sends one stored result to the cloud as a multipart POST: a JSON part with the metadata, then
 * one part per attachment. upload_result_http_only drives it. It builds the metadata once from the
 * row, obtains an access token, and calls try_upload_once in a loop that waits and repeats on
 * server errors and renews the token after a 401. Failures travel as UploadError values, whose
 * kind, status and retry_after decide whether the loop goes on or hands the error to the caller.
 * Blocking file opens run off the coroutine's thread, and the opened descriptors travel with the
 * request body.
 */
#include "proxy_core/cloud/upload.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "proxy_core/cloud/cloud.hpp"
#include "runtime/blocking.hpp"

namespace asio = boost::asio;

namespace proxy_core {

namespace {

// `bytes` with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_text(const std::string& bytes) {
    // The replace handler turns invalid bytes into U+FFFD while dumping, where the default handler
    // would throw; parsing the quoted text back undoes the JSON escaping.
    auto quoted = json::Json(bytes).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    return json::Json::parse(quoted).get<std::string>();
}

// The last component of `path` as text; empty when the path has none.
std::string file_name_text(const std::filesystem::path& path) { return lossy_text(path.filename().string()); }

std::string path_text(const std::filesystem::path& path) { return lossy_text(path.string()); }

// Unreadable JSON gives an empty list rather than an error, so such a row is uploaded without
// attachments.
std::vector<std::filesystem::path> attachment_paths(std::string_view attachments_json) {
    auto value = json::parse(attachments_json);
    if (!value) return {};
    auto texts = json::Object::read_array<std::string>(*value, "attachments");
    if (!texts) return {};
    return {texts->begin(), texts->end()};
}

// Follows symbolic links, so a link to nothing counts as missing. A folder passes here and is
// refused only by open_attachment.
bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

// The shared descriptor stays open for as long as a request part holds it.
struct OpenAttachment {
    std::shared_ptr<const platform::Fd> file;
    std::uint64_t size = 0;
};

// The attachment opened to be sent from; it is read while the request goes out. Only a file: a folder, a pipe or
// a device has no content to send (and a pipe is not waited for).
std::expected<OpenAttachment, std::error_code> open_attachment(const std::filesystem::path& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that will be read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return OpenAttachment{std::make_shared<const platform::Fd>(std::move(fd)), static_cast<std::uint64_t>(st.st_size)};
}

// Suspends the coroutine on its own executor without holding a thread; used when no `sleep` hook
// is set.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string UploadError::display() const {
    switch (kind) {
        case Kind::Http:
            return "HTTP-Fehler: " + message;
        case Kind::Queue:
            return "Queue-Fehler: " + message;
        case Kind::Json:
            return "JSON-Fehler: " + message;
        case Kind::Server:
            return "Server-Fehler (Status " + std::to_string(status) + "): " + message;
        case Kind::Unauthorized:
            return "Nicht autorisiert (Auth)";
        case Kind::Token:
            return "Token-Fehler: " + message;
    }
    // Reached only for a kind value outside the named cases.
    return message;
}

json::OJson UploadMeta::to_json() const {
    // An absent value is written as null, so the key is there either way.
    auto opt = [](const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); };
    json::OJson out = json::OJson::object();
    out["result_id"] = result_id;
    out["job_id"] = opt(job_id);
    out["device_id"] = device_id;
    out["customer_uuid"] = opt(customer_uuid);
    out["source"] = opt(source);
    json::OJson vals = json::OJson::array();
    for (const auto& m : values) vals.push_back(m.to_json());
    out["values"] = std::move(vals);
    out["patient_match"] = patient_match ? patient_match->to_json() : json::OJson(nullptr);
    out["notes"] = notes;
    return out;
}

// Both outcomes become the Token kind, which the upload loop doesn't repeat; only the refusal for
// good gets a fixed text in place of the error's own.
UploadError map_token_err(const RefreshError& error) {
    if (error.is_terminal()) return UploadError::token("Re-Onboarding erforderlich");
    return UploadError::token(error.text);
}

// Accepts only a plain number of seconds, with blanks around it trimmed. A date, a sign or a
// fraction gives nullopt, and a 503 is then repeated with the usual backoff.
std::optional<std::int64_t> retry_after_seconds(std::string_view header) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (header.empty()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::int64_t value = 0;
    for (char c : header) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping after every digit keeps the product far inside 64 bits however long the header
        // is: "99999999999" ends as 4294967295.
        value = std::min(kMax, value * 10 + (c - '0'));
    }
    return value;
}

std::vector<SkippedFile> parse_skipped(std::string_view body) { return read_skipped_lenient(body); }

// The measurements are strict: one bad entry fails the whole build. Patient match and notes are
// lenient: if unreadable, they are left out and the values still go up.
std::expected<UploadMeta, UploadError> Uploader::build_meta(const ResultRow& row) const {
    UploadMeta meta;
    auto values = json::parse(row.values_json);
    if (!values) return std::unexpected(UploadError::json(values.error().message));
    if (!values->is_array())
        return std::unexpected(UploadError::json(json::JsonError::wrong_type(json::Expected::sequence, {}).message));
    for (const auto& item : *values) {
        auto m = Measurement::from_json(item);
        if (!m) return std::unexpected(UploadError::json(m.error().message));
        meta.values.push_back(std::move(*m));
    }

    if (row.patient_match_json) {
        if (auto v = json::parse(*row.patient_match_json))
            if (auto m = PatientMatch::from_json(*v)) meta.patient_match = std::move(*m);
    }
    if (row.notes_json) {
        if (auto v = json::parse(*row.notes_json))
            if (auto notes = json::Object::read_array<std::string>(*v, "notes")) meta.notes = std::move(*notes);
    }
    // Must follow the reading of the stored notes, which replaces the whole list. A missing
    // "/spool/a.pdf" adds "anhang fehlt: a.pdf".
    for (const auto& path : attachment_paths(row.attachments_json)) {
        if (metadata_readable(path)) continue;
        auto name = file_name_text(path);
        meta.notes.push_back("anhang fehlt: " + (name.empty() ? path_text(path) : name));
    }
    meta.result_id = row.uuid.to_string();
    if (row.job_uuid) meta.job_id = row.job_uuid->to_string();
    meta.device_id = row.device_id;
    meta.customer_uuid = row.customer_ref;
    // Without a map, or for a device not in it, the source stays empty and is sent as null.
    if (device_kinds)
        if (auto it = device_kinds->find(row.device_id); it != device_kinds->end()) meta.source = it->second;
    return meta;
}

// Makes a single request and never repeats it. The body is built anew per call because sending
// consumes it, so the attachments are reopened for each attempt.
asio::awaitable<UploadResult> Uploader::try_upload_once(const std::string& url, const std::string& token,
                                                        const UploadMeta& meta,
                                                        const std::vector<std::filesystem::path>& paths) const {
    http::MultipartBody body;
    body.parts.push_back(http::Part{"meta", json::dump(meta.to_json()), std::nullopt, "application/json"});
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i];
        if (!metadata_readable(path)) continue;                          // noted in the meta by build_meta
        auto opener = [path] { return open_attachment(path); };          // named: g++ 12 and closures in co_await
        auto opened = co_await runtime::spawn_brief(std::move(opener));  // not behind the pool's copies
        // Status 0 marks a failure on this side. It is below 500, so the loop ends the upload
        // instead of sending the result without a file that exists.
        if (!opened)
            co_return std::unexpected(
                UploadError::server(0, "Anhang konnte nicht gelesen werden: \"" + path_text(path) + "\""));
        auto name = file_name_text(path);
        // Numbered by position in the full list, so skipped files leave gaps: if the first of two
        // is missing, the other is still "file_1".
        const std::string part_name = "file_" + std::to_string(i);
        body.parts.push_back(http::Part{
            part_name, {}, name.empty() ? part_name : name, std::nullopt, std::move(opened->file), opened->size});
    }

    http::Request req = http::Request::post(url);
    req.bearer = token;
    req.body = std::move(body);
    auto op = client.send(std::move(req));
    http::Result sent = co_await std::move(op);
    if (!sent) {
        if (sent.error().curl_code) spdlog::warn("Upload: Übertragung fehlgeschlagen: {}", sent.error().message);
        co_return std::unexpected(UploadError::http(sent.error().german()));
    }
    if (sent->ok()) co_return parse_skipped(sent->body);
    if (sent->status == 401) co_return std::unexpected(UploadError::unauthorized());
    UploadError failed = UploadError::server(sent->status, std::move(sent->body));
    // The header is read for these two statuses only; a 500 carrying it is still repeated by the
    // loop's own backoff.
    if (sent->status == 429 || sent->status == 503)
        if (auto header = sent->header("Retry-After")) failed.retry_after = retry_after_seconds(*header);
    co_return std::unexpected(std::move(failed));
}

asio::awaitable<UploadResult> Uploader::upload_result_http_only(const ResultRow& row) const {
    const std::string url = connect_resource_url(base_url, "results");
    // Built before a token is requested, so a row with unreadable values fails without any network
    // traffic.
    auto meta = build_meta(row);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    const auto paths = attachment_paths(row.attachments_json);

    auto first = co_await tokens->valid_access_token();
    if (!first) co_return std::unexpected(map_token_err(first.error()));
    std::string token = std::move(*first);

    std::uint32_t attempts = 0;
    auto backoff = initial_backoff;
    bool refreshed = false;
    for (;;) {
        auto result = co_await try_upload_once(url, token, *meta, paths);
        if (result) co_return result;
        // Three ways on from here: wait and repeat, renew the token and repeat, or return.
        // Transport errors, a 429 and other 4xx statuses return at once.
        const UploadError& err = result.error();
        // The cloud said when to come back: the worker waits that out instead of the next attempt.
        if (err.kind == UploadError::Kind::Server && err.status >= 500 && !err.retry_after) {
            // Counts server errors only; a 401 uses up no attempt. With max_attempts 3 there are
            // at most three such answers and two waits.
            ++attempts;
            // Compared without subtracting: a limit of 0 must not wrap around into endless attempts.
            if (attempts >= max_attempts)
                co_return std::unexpected(
                    UploadError::server(err.status, "Max. Versuche (" + std::to_string(max_attempts) + ") erschöpft"));
            if (sleep)
                co_await sleep(backoff);
            else
                co_await timer_sleep(backoff);
            // Doubles up to the cap: starting at 1 s with a cap of 5 s, the waits are 1, 2, 4, 5,
            // 5 s.
            backoff = std::min(backoff * 2, max_backoff);
            continue;
        }
        if (err.kind == UploadError::Kind::Unauthorized && !refreshed) {
            // Set before the refresh and never cleared, so a second 401 with the new token ends
            // the upload instead of looping.
            refreshed = true;
            auto fresh = co_await tokens->force_refresh();
            if (!fresh) co_return std::unexpected(map_token_err(fresh.error()));
            token = std::move(*fresh);
            continue;
        }
        co_return result;
    }
}

}  // namespace proxy_core
