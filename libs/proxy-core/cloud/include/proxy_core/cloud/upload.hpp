// The result uploader: sends one stored device result with its attachments to the cloud as a multipart request
// (a "meta" part and one "file_{i}" part per present attachment), repeats server failures with back-off, and
// reports the attachments that the cloud refused. What is stored afterwards is the relay engine's matter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/records/protocol.hpp"
#include "proxy_core/store/queue.hpp"

namespace proxy_core {

struct UploadError {
    enum class Kind { Http, Queue, Json, Server, Unauthorized, Token };
    Kind kind = Kind::Http;
    std::uint16_t status = 0;  // Server only; 0 for an attachment that cannot be read
    std::string message;       // transport, queue or JSON error text; server message; token text
    // Server only: the seconds of the answer's Retry-After (429, 503), clamped to 32 bits; none without one.
    std::optional<std::int64_t> retry_after = std::nullopt;

    static UploadError http(std::string m) { return {Kind::Http, 0, std::move(m)}; }
    static UploadError queue(std::string m) { return {Kind::Queue, 0, std::move(m)}; }
    static UploadError json(std::string m) { return {Kind::Json, 0, std::move(m)}; }
    static UploadError server(std::uint16_t s, std::string m) { return {Kind::Server, s, std::move(m)}; }
    static UploadError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
    static UploadError token(std::string m) { return {Kind::Token, 0, std::move(m)}; }

    // The German display text, e.g. "Server-Fehler (Status 400): …".
    std::string display() const;
    bool operator==(const UploadError&) const = default;
};

// The "meta" part. Written with all eight keys, absent values as null.
struct UploadMeta {
    std::string result_id;
    std::optional<std::string> job_id;
    std::string device_id;
    std::optional<std::string> customer_uuid;
    std::optional<std::string> source;
    std::vector<Measurement> values;
    std::optional<PatientMatch> patient_match;
    std::vector<std::string> notes;

    json::OJson to_json() const;
};

using UploadResult = std::expected<std::vector<SkippedFile>, UploadError>;

struct Uploader {
    std::string base_url;
    std::chrono::milliseconds initial_backoff{std::chrono::seconds(5)};
    std::chrono::milliseconds max_backoff{std::chrono::seconds(300)};
    std::uint32_t max_attempts = 3;
    std::shared_ptr<TokenManager> tokens;
    http::Client client;
    std::shared_ptr<const std::map<std::string, std::string>> device_kinds;  // device id → connector kind
    // The wait between attempts; a timer on the caller's executor unless a test puts its own clock here.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

    boost::asio::awaitable<UploadResult> upload_result_http_only(const ResultRow& row) const;
    std::expected<UploadMeta, UploadError> build_meta(const ResultRow& row) const;
    boost::asio::awaitable<UploadResult> try_upload_once(const std::string& url, const std::string& token,
                                                         const UploadMeta& meta,
                                                         const std::vector<std::filesystem::path>& paths) const;
};

UploadError map_token_err(const RefreshError& error);

// The seconds of a Retry-After header in its delta-seconds form, clamped to 32 bits; none for anything else
// (an HTTP date included: the cloud's clock is no measure of ours).
std::optional<std::int64_t> retry_after_seconds(std::string_view header);

// Lenient reading of `data.skipped` of an upload answer: never fails.
std::vector<SkippedFile> parse_skipped(std::string_view body);

}  // namespace proxy_core
