#include "proxy_core/engine/engine_upload.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_ctx.hpp"
#include "log.hpp"
#include "platform/shell.hpp"
#include "platform/utf8.hpp"
#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/records/saturating.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace proxy_core::engine {

using detail::log;

// ---- small rules --------------------------------------------------------------------------------------------

bool is_rejection(std::uint16_t status) {
    return status >= 400 && status <= 499 && status != 404 && status != 408 && status != 429;
}

std::string rejection_reason(std::uint16_t status, std::string_view body) {
    auto parsed = json::parse_lenient(body);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("HTTP {}", status);
}

std::optional<std::string> customer_label(const CustomerRecord& c) {
    if (c.last_name && c.first_name) return fmt::format("{}, {}", *c.last_name, *c.first_name);
    if (c.last_name) return c.last_name;
    if (c.first_name) return c.first_name;
    return c.company_name;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (std::all_of(text->begin(), text->end(), [](unsigned char ch) { return std::isspace(ch) != 0; }))
        return std::nullopt;
    return text;
}

std::chrono::seconds retry_delay(std::int64_t failures, std::chrono::seconds initial, std::chrono::seconds max,
                                 std::optional<std::int64_t> retry_after) {
    using std::chrono::seconds;
    const seconds bound = std::max(max, seconds(0));
    seconds wait = std::clamp(initial, seconds(0), bound);
    // Doubled once per failure after the first; counted, never shifted, so that no count wraps.
    for (std::int64_t i = 1; i < failures && wait > seconds(0) && wait < bound; ++i)
        wait = wait > bound / 2 ? bound : wait * 2;
    if (retry_after) wait = std::max(wait, std::min(bound, seconds(std::max<std::int64_t>(*retry_after, 0))));
    return wait;
}

std::string name_key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto ch = platform::decode_utf8(name, i);
        i += std::max<std::size_t>(ch.length, 1);
        const char32_t c = ch.code_point;
        if (c == U' ' || c == U'-' || c == U'\t' || c == U'\u00A0' || c == U'\u2010' || c == U'\u2011' ||
            c == U'\u2013')
            continue;
        switch (c) {
            case U'\u00C4':
            case U'\u00E4':
                out += "ae";
                continue;  // Ä ä
            case U'\u00D6':
            case U'\u00F6':
                out += "oe";
                continue;  // Ö ö
            case U'\u00DC':
            case U'\u00FC':
                out += "ue";
                continue;  // Ü ü
            case U'\u00DF':
            case U'\u1E9E':
                out += "ss";
                continue;  // ß ẞ
            default:
                break;
        }
        if (c < 0x80) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            // Other Latin-1 capitals by their small letters; anything else as it is.
            const bool capital = c >= 0xC0 && c <= 0xDE && c != 0xD7;
            platform::append_utf8(out, capital ? c + 0x20 : c);
        }
    }
    return out;
}

std::optional<std::string> birth_date_key(std::string_view date) {
    auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    while (!date.empty() && date.front() == ' ') date.remove_prefix(1);
    while (!date.empty() && date.back() == ' ') date.remove_suffix(1);
    std::string y, m, d;
    if (date.size() == 8 && digits(date)) {
        d = date.substr(0, 2), m = date.substr(2, 2), y = date.substr(4, 4);
    } else if (date.size() == 10 && date[2] == '.' && date[5] == '.') {
        d = date.substr(0, 2), m = date.substr(3, 2), y = date.substr(6, 4);
    } else if (date.size() >= 10 && date[4] == '-' && date[7] == '-' && (date.size() == 10 || date[10] == 'T')) {
        y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
    } else {
        return std::nullopt;
    }
    if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
    const int mm = std::stoi(m), dd = std::stoi(d);
    if (mm < 1 || mm > 12 || dd < 1 || dd > 31) return std::nullopt;
    return y + m + d;
}

namespace {

std::string shown_date(std::string_view date) {
    if (auto key = birth_date_key(date)) return key->substr(6, 2) + "." + key->substr(4, 2) + "." + key->substr(0, 4);
    return std::string(date);
}

}  // namespace

std::optional<std::string> patient_difference(const PatientMatch& device, std::string_view other_name,
                                              std::string_view other_birth, std::string_view whose) {
    std::vector<std::string> parts;
    const std::string device_name = name_key(device.name), other = name_key(other_name);
    if (!device_name.empty() && !other.empty() && device_name != other)
        parts.push_back(fmt::format("Nachname laut Gerät „{}“, laut {} „{}“", platform::shown_line(device.name, 200),
                                    whose, platform::shown_line(other_name, 200)));
    const auto trimmed = [](std::string_view t) { return std::string(platform::trim_unicode(t)); };
    const std::string device_birth = trimmed(device.geburtsdatum), other_b = trimmed(other_birth);
    if (!device_birth.empty() && !other_b.empty()) {
        const auto a = birth_date_key(device_birth), b = birth_date_key(other_b);
        // A date that reads in none of the known forms is compared as it is written: unproven is no match.
        const bool differ = (a && b) ? *a != *b : name_key(device_birth) != name_key(other_b);
        if (differ)
            parts.push_back(fmt::format("Geburtsdatum laut Gerät {}, laut {} {}",
                                        platform::shown_line(shown_date(device_birth), 40), whose,
                                        platform::shown_line(shown_date(other_b), 40)));
    }
    if (parts.empty()) return std::nullopt;
    std::string note = "Angehalten, nicht hochgeladen: ";
    for (std::size_t i = 0; i < parts.size(); ++i) note += (i ? "; " : "") + parts[i];
    note += ". Bitte prüfen und den Kunden von Hand zuweisen oder das Ergebnis verwerfen.";
    return note;
}

// ---- one result ---------------------------------------------------------------------------------------------

enum class Resolution { Found, Open, Later, Several };

struct Resolved {
    Resolution kind = Resolution::Later;
    std::optional<CustomerRecord> customer;
};

// Lookups begun ahead, by result id. The main loop asks; the worker's lookup task answers; the upload takes the
// answer (waiting for it while it is under way). Only a few at a time and only while the worker is idle, so that
// a burst makes no lookups beside its uploads; an answer not taken soon is dropped and asked for again.
class LookupsAhead {
public:
    static constexpr std::size_t kMax = 4;
    static constexpr std::chrono::seconds kKept{10};
    using Clock = std::chrono::steady_clock;

    struct Answer {
        Resolved resolved;
        Clock::time_point at;  // when it came
    };

    // False once the worker ends, when it is busy or enough are under way.
    bool ask(const Uuid& id, CustomerKey key) {
        std::vector<runtime::Notify> dropped;  // an upload waiting for one of them looks up itself
        bool asked = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || !idle.load(std::memory_order_relaxed)) return false;
            const auto now = Clock::now();
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (now - it->second.asked <= kKept) {
                    ++it;
                    continue;
                }
                dropped.push_back(it->second.done);
                it = entries_.erase(it);
            }
            if (entries_.size() < kMax && !entries_.contains(id)) {
                Entry& e = entries_[id];
                e.key = std::move(key);
                e.asked = now;
                asks_.push_back(id);
                asked = true;
            }
        }
        for (auto& d : dropped) d.notify_one();
        if (asked) ready.notify_one();
        return asked;
    }

    // The next ask to look up, or none.
    std::optional<std::pair<Uuid, CustomerKey>> next() {
        std::lock_guard lock(mutex_);
        while (!asks_.empty()) {
            const Uuid id = asks_.front();
            asks_.pop_front();
            if (auto it = entries_.find(id); it != entries_.end()) return std::pair{id, it->second.key};
        }
        return std::nullopt;
    }

    void answer(const Uuid& id, Resolved resolved) {
        runtime::Notify done;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end()) return;
            it->second.answer = Answer{std::move(resolved), Clock::now()};
            done = it->second.done;
        }
        done.notify_one();
    }

    // Ends the asking once nothing waits to be looked up; false while something does.
    bool close_if_done() {
        std::vector<runtime::Notify> waiting;
        {
            std::lock_guard lock(mutex_);
            if (!asks_.empty()) return false;
            closed_ = true;
            for (auto& [id, e] : entries_)
                if (!e.answer) waiting.push_back(e.done);
        }
        for (auto& w : waiting) w.notify_one();
        return true;
    }

    // The answer for `id` when it was asked with the same key: awaited while its lookup is under way.
    runtime::Task<std::optional<Answer>> take(const Uuid& id, const CustomerKey& key) {
        for (;;) {
            runtime::Notify done;
            {
                std::lock_guard lock(mutex_);
                auto it = entries_.find(id);
                if (it == entries_.end()) co_return std::nullopt;
                const Entry& e = it->second;
                if (e.key.customer_number != key.customer_number || e.key.social_number != key.social_number) {
                    entries_.erase(it);
                    co_return std::nullopt;
                }
                if (e.answer || closed_) {
                    std::optional<Answer> out = e.answer;
                    entries_.erase(it);
                    if (out && Clock::now() - out->at > kKept) out.reset();
                    co_return out;
                }
                done = e.done;
            }
            co_await done.notified();
        }
    }

    std::atomic<bool> idle{true};  // the worker has no result queued
    runtime::Notify ready;         // an ask waits

private:
    struct Entry {
        CustomerKey key;
        Clock::time_point asked;
        std::optional<Answer> answer;
        runtime::Notify done;
    };
    std::mutex mutex_;
    std::map<Uuid, Entry> entries_;
    std::deque<Uuid> asks_;
    bool closed_ = false;
};

std::shared_ptr<LookupsAhead> make_lookups_ahead() { return std::make_shared<LookupsAhead>(); }

namespace {

Resolved from_answer(LookupAnswer answer) {
    switch (answer.kind) {
        case LookupAnswer::Kind::Several:
            return {Resolution::Several, std::nullopt};
        case LookupAnswer::Kind::One:
            // A customer without an id is none: nothing could be filed under it.
            if (answer.customer && non_empty(answer.customer->id))
                return {Resolution::Found, std::move(answer.customer)};
            break;
        case LookupAnswer::Kind::None:
            break;
    }
    return {Resolution::Open, std::nullopt};
}

CustomerKey lookup_key(const ResultRow& row) {
    CustomerKey key;
    key.customer_number = non_empty(row.patient_ref);
    key.social_number = non_empty(row.patient_svnr);
    return key;
}

runtime::Task<Resolved> resolve_customer(const UploadWorkerParts& parts, const CustomerKey key) {
    if (!key.customer_number && !key.social_number) co_return Resolved{Resolution::Open, std::nullopt};

    const Uploader& up = *parts.uploader;
    Resolved out;
    auto token = co_await up.tokens->valid_access_token();
    if (!token) {
        log().warn("Kunden-Lookup übersprungen: kein gültiges Access-Token");
    } else {
        CustomerKey first_key = key;
        auto answer = co_await lookup_customer_answer(up.base_url, up.client, *token, std::move(first_key));
        if (answer) {
            out = from_answer(std::move(*answer));
        } else if (answer.error().kind == PostError::Kind::Unauthorized) {
            auto fresh = co_await up.tokens->force_refresh();
            if (!fresh) {
                log().warn("Kunden-Lookup: Token-Refresh fehlgeschlagen");
            } else {
                CustomerKey second_key = key;
                auto again = co_await lookup_customer_answer(up.base_url, up.client, *fresh, std::move(second_key));
                if (again)
                    out = from_answer(std::move(*again));
                else
                    log().warn("Kunden-Lookup nach Refresh fehlgeschlagen: {}", again.error().diagnostic());
            }
        } else if (answer.error().kind == PostError::Kind::Revoked) {
            log().warn("Kunden-Lookup: Gerät ist widerrufen");
        } else {
            log().warn("Kunden-Lookup nicht erreichbar: {}", answer.error().logged());
        }
    }
    if (out.kind == Resolution::Later)
        log().warn("Kunden-Lookup nicht möglich, Ergebnis bleibt ausstehend tenant_id={}", parts.tenant_id);
    co_return out;
}

// Blanks left out: an insurance number is written with and without them.
std::string without_blanks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// Whether the customer carries a number the lookup asked for: the patient number, or the insurance number.
bool carries_asked(const CustomerRecord& c, const CustomerKey& key) {
    auto trimmed = [](std::string_view t) { return std::string(platform::trim_unicode(t)); };
    if (key.customer_number && c.customer_number && !trimmed(*c.customer_number).empty() &&
        trimmed(*c.customer_number) == trimmed(*key.customer_number))
        return true;
    if (key.social_number && c.social_number && !without_blanks(*c.social_number).empty() &&
        without_blanks(*c.social_number) == without_blanks(*key.social_number))
        return true;
    return false;
}

std::string asked_text(const CustomerKey& key) {
    std::vector<std::string> asked;
    if (key.customer_number)
        asked.push_back(fmt::format("Patientennummer „{}“", platform::shown_line(*key.customer_number, 60)));
    if (key.social_number)
        asked.push_back(fmt::format("Versichertennummer „{}“", platform::shown_line(*key.social_number, 60)));
    std::string out;
    for (std::size_t i = 0; i < asked.size(); ++i) out += (i ? " oder " : "") + asked[i];
    return out;
}

// The patient the device's file names (3101, 3102, 3103), when it names one.
std::optional<PatientMatch> device_patient(const ResultRow& row) {
    if (!row.patient_match_json) return std::nullopt;
    auto value = json::parse(*row.patient_match_json);
    if (!value) return std::nullopt;
    auto m = PatientMatch::from_json(*value);
    if (!m) return std::nullopt;
    return std::move(*m);
}

// The patient of the result's order, when it has one that can be read.
std::optional<Patient> order_patient(const UploadWorkerParts& parts, const ResultRow& row) {
    if (!row.job_uuid) return std::nullopt;
    auto job = parts.queue->get_job(*row.job_uuid);
    if (!job || !*job) return std::nullopt;
    auto payload = JobPayload::parse((*job)->payload_json);
    if (!payload) return std::nullopt;
    if (const auto* exam = payload->exam_order()) return exam->patient;
    if (const auto* file = payload->gdt_file()) return file->patient;
    return std::nullopt;
}

// Held for the user: "open", with the German reason shown on the results page, never uploaded by itself.
void hold(const UploadWorkerParts& parts, const ResultRow& row, const std::string& reason, const char* code,
          const char* message) {
    if (auto held = parts.queue->hold_result(row.uuid, reason); !held) {
        log().warn("Upload-Worker: Status von {} fehlgeschlagen: {}", row.uuid.to_string(), held.error().message());
        return;
    }
    log().warn("Upload-Worker: Ergebnis {} angehalten ({})", row.uuid.to_string(), code);
    parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, code, message);
}

constexpr const char* kHeldPatient = "result_held_patient_mismatch";
constexpr const char* kHeldPatientText =
    "Ergebnis angehalten: Die Patientendaten des Geräts widersprechen dem Auftrag oder dem Kunden in der Cloud";

// Why an upload failed, as the results page shows it; nothing the cloud wrote reaches it.
std::string failure_text(const UploadError& err) {
    switch (err.kind) {
        case UploadError::Kind::Server:
            if (err.status == 429) return "Die Cloud ist ausgelastet (HTTP 429).";
            if (err.status == 503) return "Die Cloud ist vorübergehend nicht verfügbar (HTTP 503).";
            if (err.status == 0) return "Ein Anhang konnte nicht gelesen werden.";
            return fmt::format("Die Cloud hat den Upload mit HTTP {} beantwortet.", err.status);
        case UploadError::Kind::Http:
            return "Die Cloud war nicht erreichbar.";
        case UploadError::Kind::Unauthorized:
            return "Die Cloud hat die Anmeldung abgelehnt.";
        case UploadError::Kind::Token:
            return "Keine gültige Anmeldung bei der Cloud.";
        case UploadError::Kind::Json:
        case UploadError::Kind::Queue:
            break;
    }
    return "Das Ergebnis konnte nicht gelesen werden.";
}

std::string local_time_text(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%d.%m.%Y um %H:%M", &tm) == 0) return {};
    return buf;
}

QueueResult<void> write_assignment(const UploadWorkerParts& parts, const ResultRow& row,
                                   const std::optional<FoundCustomer>& found) {
    if (!found) return {};
    auto assigned = parts.queue->assign_result_customer(row.uuid, found->ref, found->label, found->url);
    if (!assigned) return std::unexpected(assigned.error());
    return {};
}

// The mark, the job's state and its report, inside the caller's transaction: a kill between them would leave an
// uploaded result whose job the cloud never hears of. Failing together, the result is uploaded again later.
QueueResult<void> write_success(const UploadWorkerParts& parts, const UploadMarks::Mark& m) {
    if (auto a = write_assignment(parts, m.row, m.found); !a) return a;
    if (auto done = parts.queue->mark_result_uploaded(m.row.uuid, m.at); !done) return done;
    if (!m.row.job_uuid) return {};
    if (auto set = parts.queue->set_job_status(*m.row.job_uuid, JobStatus::uploaded, std::nullopt, m.at); !set) {
        log().warn("Upload-Worker set_job_status Uploaded fehlgeschlagen: {}", set.error().message());
        if (set.error().kind != QueueError::Kind::NotFound) return set;
    }
    if (auto queued = parts.queue->enqueue_job_status(*m.row.job_uuid, parts.tenant_id, JobStatus::uploaded, m.at);
        !queued)
        return std::unexpected(queued.error());
    return {};
}

void after_marked(const UploadWorkerParts& parts, const UploadMarks::Mark& m, const QueueResult<void>& marked) {
    if (!marked) {
        log().warn("Upload-Worker mark_result_uploaded fehlgeschlagen: {}", marked.error().message());
        return;
    }
    if (m.row.job_uuid) {
        runtime::Notify wake = parts.status_notify;  // a shared handle: the binding's one notifier
        wake.notify_one();
    }
    log().debug("Upload-Worker: Ergebnis {} hochgeladen", m.row.uuid.to_string());
}

// True when the mark waits in `marks`.
runtime::Task<bool> record_success(const UploadWorkerParts& parts, const ResultRow& row,
                                   const std::vector<SkippedFile>& skipped, const std::optional<FoundCustomer>& found,
                                   UploadMarks* marks) {
    if (skipped.empty() && row.skipped_files_json) {
        auto cleared = co_await parts.lane->run([&] { return parts.queue->clear_skipped_attachments(row.uuid); });
        if (!cleared)
            log().warn("Upload-Worker: Vermerk von {} nicht gelöscht: {}", row.uuid.to_string(),
                       cleared.error().message());
    } else if (!skipped.empty()) {
        co_await parts.lane->run([&] { report_skipped_attachments(parts, row.uuid, skipped); });
    }
    if (row.uploaded_at) {
        log().debug("Upload-Worker: Ergebnis {} hochgeladen", row.uuid.to_string());
        co_return false;
    }
    UploadMarks::Mark m{row, found, now_secs()};
    if (marks) {
        marks->pending.push_back(std::move(m));
        marks->ready.notify_one();
        co_return true;
    }
    after_marked(parts, m, co_await parts.lane->transaction([&] { return write_success(parts, m); }));
    co_return false;
}

void record_failure(const UploadWorkerParts& parts, const ResultRow& row, const UploadError& err,
                    const std::optional<FoundCustomer>& found) {
    const std::string id = row.uuid.to_string();
    if (row.uploaded_at) {
        log().warn("Upload-Worker: Neuversuch der Anhänge für {} fehlgeschlagen: {}", id, err.display());
        parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_attachments_retry_failed",
                                      "Nicht übernommene Anhänge konnten erneut nicht zugestellt werden");
        return;
    }
    if (err.kind == UploadError::Kind::Server && err.status == 404) {
        if (auto set = parts.queue->set_result_match_state(row.uuid, MatchState::Open); !set)
            log().warn("Upload-Worker: Status von {} fehlgeschlagen: {}", id, set.error().message());
        else
            parts.events->push_for_tenant(
                parts.tenant_id, EventLevel::warn, "result_customer_gone",
                "Zugeordneter Kunde in der Cloud nicht gefunden, Ergebnis wartet auf eine neue Zuweisung");
        return;
    }
    if (err.kind == UploadError::Kind::Server && is_rejection(err.status)) {
        const std::string reason = rejection_reason(err.status, err.message);
        auto set = parts.queue->transaction([&]() -> QueueResult<void> {
            if (auto a = write_assignment(parts, row, found); !a) return a;
            return parts.queue->set_result_upload_error(row.uuid, reason);
        });
        if (!set)
            log().warn("Upload-Worker: Ablehnungsgrund für {} fehlgeschlagen: {}", id, set.error().message());
        else
            parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_upload_rejected", reason);
        return;
    }
    // The customer stays found: the next try uploads without a lookup. Each failure in a row waits longer
    // before the next full upload, and as long as the cloud asked for, within the bound.
    const std::int64_t failures = std::clamp<std::int64_t>(row.upload_failures, 0, 1'000'000) + 1;
    const auto wait = retry_delay(failures, parts.retry_initial, parts.retry_max,
                                  err.kind == UploadError::Kind::Server ? err.retry_after : std::nullopt);
    const std::int64_t at = add_seconds(now_secs(), wait.count());
    const std::string when = local_time_text(at);
    const std::string reason = fmt::format("Upload fehlgeschlagen: {} {}", failure_text(err),
                                           when.empty() ? std::string("Ein neuer Versuch folgt.")
                                                        : fmt::format("Nächster Versuch frühestens am {} Uhr.", when));
    auto kept = parts.queue->transaction([&]() -> QueueResult<void> {
        if (auto a = write_assignment(parts, row, found); !a) return a;
        return parts.queue->set_result_retry(row.uuid, failures, at, reason);
    });
    if (!kept) log().warn("Upload-Worker: Zuordnung von {} fehlgeschlagen: {}", id, kept.error().message());
    log().warn("Upload-Worker: Upload fehlgeschlagen für {}: {} (nächster Versuch in {} s)", id, err.display(),
               wait.count());
}

}  // namespace

void report_skipped_attachments(const UploadWorkerParts& parts, const Uuid& result_id,
                                const std::vector<SkippedFile>& skipped) {
    const std::string id = result_id.to_string();
    std::vector<std::filesystem::path> dropped;
    if (auto recorded = parts.queue->record_skipped_attachments(result_id, skipped); recorded)
        dropped = std::move(*recorded);
    else
        log().warn("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}", id, recorded.error().message());
    for (const auto& s : skipped) {
        log().warn("Anhang von der Cloud nicht übernommen result_uuid={} datei={} grund={}", id, s.file, s.reason);
        parts.events->push_for_tenant(parts.tenant_id, EventLevel::warn, "result_file_rejected",
                                      fmt::format("Anhang nicht übernommen: {} ({})", s.file, s.reason));
    }
    for (const auto& path : dropped) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) log().warn("Abgelehnter Anhang nicht löschbar: {} result_uuid={}", ec.message(), id);
    }
}

runtime::Task<bool> upload_one(const UploadWorkerParts& parts, Uuid result_id, UploadMarks* marks,
                               std::optional<KnownRow> known) {
    const std::string id = result_id.to_string();
    if (!known) {
        const auto read_from = std::chrono::steady_clock::now();
        auto got = co_await parts.lane->run([&] { return parts.queue->get_result(result_id); });
        if (!got) {
            log().warn("Upload-Worker: get_result für {} fehlgeschlagen: {}", id, got.error().message());
            co_return false;
        }
        if (!*got) {
            log().warn("Upload-Worker: Ergebnis {} nicht in DB", id);
            co_return false;
        }
        known = KnownRow{std::move(**got), read_from};
    }
    ResultRow row = std::move(known->row);
    if (row.upload_error) co_return false;  // waits for an assignment that clears it
    if (row.uploaded_at && !has_retryable_skipped(row)) co_return false;
    if (!row.uploaded_at && row.retry_at && *row.retry_at > now_secs()) co_return false;  // waits out its back-off

    if (row.match_state == MatchState::Open) co_return false;
    std::optional<FoundCustomer> customer;
    if (row.match_state == MatchState::Pending) {
        // A number proves nothing the file contradicts: the device's patient must be the order's.
        const auto from_device = device_patient(row);
        if (from_device)
            if (auto ordered = co_await parts.lane->run([&] { return order_patient(parts, row); }))
                if (auto note = patient_difference(*from_device, ordered->name, ordered->geburtsdatum, "Auftrag")) {
                    co_await parts.lane->run([&] { hold(parts, row, *note, kHeldPatient, kHeldPatientText); });
                    co_return false;
                }
        const CustomerKey key = lookup_key(row);
        std::optional<LookupsAhead::Answer> ahead;
        if (parts.ahead) ahead = co_await parts.ahead->take(result_id, key);
        Resolved found;
        if (ahead)
            found = std::move(ahead->resolved);
        else
            found = co_await resolve_customer(parts, key);
        if (found.kind == Resolution::Later) co_return false;
        if (found.kind == Resolution::Several) {
            const std::string reason =
                "Angehalten, nicht hochgeladen: Die Cloud nennt zu " + asked_text(lookup_key(row)) +
                " mehrere Kunden. Bitte den Kunden von Hand zuweisen oder das Ergebnis verwerfen.";
            co_await parts.lane->run([&] {
                hold(parts, row, reason, "result_lookup_ambiguous",
                     "Ergebnis angehalten: Die Cloud nennt mehrere Kunden und wartet auf eine Zuweisung von Hand");
            });
            co_return false;
        }
        if (found.kind == Resolution::Found && !carries_asked(*found.customer, lookup_key(row))) {
            const auto& number = found.customer->customer_number;
            const std::string reason =
                "Angehalten, nicht hochgeladen: Gefragt war nach " + asked_text(lookup_key(row)) +
                ", die Cloud nannte einen Kunden " +
                (number && !number->empty() ? fmt::format("mit der Nummer „{}“", platform::shown_line(*number, 60))
                                            : std::string("ohne diese Nummer")) +
                ". Bitte den Kunden von Hand zuweisen oder das Ergebnis verwerfen.";
            co_await parts.lane->run([&] {
                hold(parts, row, reason, "result_held_customer_mismatch",
                     "Ergebnis angehalten: Der Kunde aus der Cloud trägt nicht die gefragte Nummer");
            });
            co_return false;
        }
        if (found.kind == Resolution::Found && from_device)
            if (auto note = patient_difference(*from_device, found.customer->last_name.value_or(""),
                                               found.customer->birthdate.value_or(""), "Kundenakte")) {
                co_await parts.lane->run([&] { hold(parts, row, *note, kHeldPatient, kHeldPatientText); });
                co_return false;
            }
        if (found.kind == Resolution::Open) {
            auto set = co_await parts.lane->run(
                [&] { return parts.queue->set_result_match_state(result_id, MatchState::Open); });
            if (!set)
                log().warn("Upload-Worker: Status von {} fehlgeschlagen: {}", id, set.error().message());
            else
                parts.events->push_for_tenant(
                    parts.tenant_id, EventLevel::info, "result_open_unmatched",
                    "Ergebnis konnte keinem Kunden eindeutig zugeordnet werden und wartet auf Zuweisung");
            co_return false;
        }
        // Sent as assigned; the assignment is written with the outcome, one synced write fewer before the upload.
        // Read again first, unless the row was read after the answer came: an assignment by hand made during the
        // lookup wins, as the queue's rule has it.
        if (!ahead || ahead->at >= known->read_from) {
            auto again = co_await parts.lane->run([&] { return parts.queue->get_result(result_id); });
            if (!again) {
                log().warn("Upload-Worker: get_result für {} fehlgeschlagen: {}", id, again.error().message());
                co_return false;
            }
            if (!*again || (*again)->uploaded_at || (*again)->upload_error) co_return false;
            row = std::move(**again);
            if (row.match_state == MatchState::Open) co_return false;
        }
        if (row.match_state == MatchState::Pending) {
            const CustomerRecord& c = *found.customer;
            // Opened with one click on the results page: an address the window would refuse is not kept.
            std::optional<std::string> url;
            if (platform::check_https_address(c.record_url)) url = c.record_url;
            customer = FoundCustomer{c.id, customer_label(c), std::move(url)};
            row.customer_ref = customer->ref;
            row.customer_label = customer->label;
            row.customer_url = customer->url;
            row.match_state = MatchState::Assigned;
        }
    }

    auto outcome = co_await parts.uploader->upload_result_http_only(row);
    if (outcome) co_return co_await record_success(parts, row, *outcome, customer, marks);
    co_await parts.lane->run([&] { record_failure(parts, row, outcome.error(), customer); });
    co_return false;
}

// ---- the worker ---------------------------------------------------------------------------------------------

namespace {

struct AttachmentRetry {
    unsigned attempts = 0;
    std::chrono::steady_clock::time_point due;
};

// After the last retry the refused attachments count as refused for good: their spool copies go and the
// result is finished.
void give_up_attachments(const UploadWorkerParts& parts, const ResultRow& row) {
    auto listed = read_skipped_files(row.skipped_files_json.value_or("[]"));
    if (!listed) return;
    std::vector<SkippedFile> final_list = std::move(*listed);
    for (auto& f : final_list) f.retryable = false;
    const std::string id = row.uuid.to_string();
    auto dropped = parts.queue->record_skipped_attachments(row.uuid, final_list);
    if (!dropped) {
        log().warn("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}", id, dropped.error().message());
        return;
    }
    for (const auto& path : *dropped) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) log().warn("Abgelehnter Anhang nicht löschbar: {} result_uuid={}", ec.message(), id);
    }
    log().warn("Upload-Worker: nicht übernommene Anhänge von {} nach {} Neuversuchen aufgegeben", id,
               kAttachmentRetries);
    parts.events->push_for_tenant(
        parts.tenant_id, EventLevel::warn, "result_attachments_given_up",
        fmt::format("Nicht übernommene Anhänge nach {} Neuversuchen aufgegeben", kAttachmentRetries));
}

// Uploads of one binding under way at once: the cloud takes one result a request, so a burst is bound by the
// round trips rather than by our work, and one upload waiting out its back-off does not hold up the others.
constexpr int kUploadLanes = 16;

// The worker's work, touched on the worker's strand only: ids from the channel (results just stored) go before
// the rows a sweep found, so that a fresh result does not wait behind a backlog, and fresh ids take turns by
// device, so that one device's burst does not hold up another device's result; an id queued or under way is
// not taken again, so that no result is uploaded twice at once, and one offered again while under way (a sweep
// on the link's return while its last try still fails, an assignment by hand) runs once more after it.
class UploadWork {
public:
    runtime::Notify ready;
    bool closed = false;

    explicit UploadWork(LookupsAhead* ahead) : ahead_(ahead) {}

    // Nothing queued: an id added now is taken at once.
    bool idle() const { return turns_.empty() && swept_.empty(); }

    // `row`, of a new id only: its row just read, handed to the upload that takes it.
    void add(const Uuid& id, bool is_fresh, const std::string& device = {}, std::optional<KnownRow> row = {}) {
        auto [it, is_new] =
            state_.try_emplace(id, Entry{is_fresh ? State::QueuedFresh : State::QueuedSwept, device, {}});
        if (is_new) it->second.row = std::move(row);
        if (!is_new) {
            if (is_fresh && !device.empty()) it->second.device = device;
            switch (it->second.state) {
                case State::QueuedFresh:
                    return;
                case State::QueuedSwept:
                    if (!is_fresh) return;
                    it->second.state = State::QueuedFresh;  // its place in `swept_` goes stale
                    break;
                case State::Running:
                    it->second.state = is_fresh ? State::AgainFresh : State::AgainSwept;
                    return;
                case State::AgainSwept:
                    if (is_fresh) it->second.state = State::AgainFresh;
                    return;
                case State::AgainFresh:
                    return;
            }
        }
        if (it->second.state == State::QueuedFresh) {
            auto& queue = fresh_[it->second.device];
            if (queue.empty()) turns_.push_back(it->second.device);
            queue.push_back(id);
        } else {
            swept_.push_back(id);
        }
        published_idle();
        ready.notify_one();
    }
    struct Taken {
        Uuid id;
        std::optional<KnownRow> row;
    };
    std::optional<Taken> take() {
        std::optional<Taken> out = take_next();
        published_idle();
        return out;
    }
    // Takes `id` for an upload outside the lanes; false when it is queued or under way.
    bool claim(const Uuid& id) { return state_.try_emplace(id, Entry{State::Running, {}, {}}).second; }
    void done(const Uuid& id) {
        auto it = state_.find(id);
        if (it == state_.end()) return;
        if (it->second.state == State::AgainFresh || it->second.state == State::AgainSwept) {
            const bool is_fresh = it->second.state == State::AgainFresh;
            const std::string device = std::move(it->second.device);
            state_.erase(it);
            add(id, is_fresh, device);
            return;
        }
        state_.erase(it);
    }
    // At the end: what only a sweep found is left for the next run; the ids handed over are still uploaded.
    void drop_swept() {
        std::erase_if(state_, [](const auto& kv) { return kv.second.state == State::QueuedSwept; });
        for (auto& [id, entry] : state_)
            if (entry.state == State::AgainSwept) entry.state = State::Running;
        swept_.clear();
    }

private:
    enum class State { QueuedFresh, QueuedSwept, Running, AgainFresh, AgainSwept };
    struct Entry {
        State state;
        std::string device;  // of a fresh id: its turn
        std::optional<KnownRow> row;
    };
    std::optional<Taken> take_next() {
        while (!turns_.empty()) {
            const std::string device = std::move(turns_.front());
            turns_.pop_front();
            auto& queue = fresh_[device];
            std::optional<Taken> id = take_from(queue, State::QueuedFresh);
            if (queue.empty())
                fresh_.erase(device);
            else
                turns_.push_back(device);
            if (id) return id;
        }
        return take_from(swept_, State::QueuedSwept);
    }
    std::optional<Taken> take_from(std::deque<Uuid>& from, State wanted) {
        while (!from.empty()) {
            Uuid id = from.front();
            from.pop_front();
            auto it = state_.find(id);
            if (it == state_.end() || it->second.state != wanted) continue;  // stale
            it->second.state = State::Running;
            return Taken{id, std::exchange(it->second.row, std::nullopt)};
        }
        return std::nullopt;
    }
    // Lookups are begun ahead only while nothing is queued: in a burst they would wait beside the uploads.
    void published_idle() {
        if (ahead_) ahead_->idle.store(idle(), std::memory_order_relaxed);
    }
    LookupsAhead* ahead_;
    std::map<std::string, std::deque<Uuid>> fresh_;  // by device; may hold stale entries, `state_` decides
    std::deque<std::string> turns_;                  // the devices with fresh ids, the next one first
    std::deque<Uuid> swept_;
    std::map<Uuid, Entry> state_;
};

// Uploaded results whose attachments the cloud refused for now: sent again when their back-off is due.
runtime::Task<void> retry_refused_attachments(const UploadWorkerParts& parts, UploadWork& work,
                                              std::map<Uuid, AttachmentRetry>& retries) {
    auto rows =
        co_await parts.lane->run([&] { return parts.queue->results_with_retryable_attachments(parts.tenant_id); });
    if (!rows) {
        log().warn("Upload-Sweep: Ergebnisse mit abgelehnten Anhängen nicht lesbar: {}", rows.error().message());
        co_return;
    }
    std::set<Uuid> listed;
    for (const auto& row : *rows) {
        listed.insert(row.uuid);
        const auto now = std::chrono::steady_clock::now();
        auto [it, first] = retries.try_emplace(row.uuid);
        if (first) it->second.due = now + parts.sweep_interval;  // the refusal has just been recorded
        if (now < it->second.due || !work.claim(row.uuid)) continue;
        co_await upload_one(parts, row.uuid);
        work.done(row.uuid);
        auto again = co_await parts.lane->run([&] { return parts.queue->get_result(row.uuid); });
        if (!again || !*again || !has_retryable_skipped(**again)) continue;
        if (++it->second.attempts >= kAttachmentRetries) {
            co_await parts.lane->run([&] { give_up_attachments(parts, **again); });
            continue;
        }
        it->second.due = std::chrono::steady_clock::now() + parts.sweep_interval * (1u << it->second.attempts);
    }
    std::erase_if(retries, [&](const auto& kv) { return !listed.contains(kv.first); });
}

}  // namespace

namespace {

// A result stays under way until its mark is committed, so that a sweep meanwhile does not send it again.
runtime::Task<void> upload_lane(const UploadWorkerParts& parts, UploadWork& work, UploadMarks& marks) {
    for (;;) {
        if (auto taken = work.take()) {
            // Named, not a temporary in the awaited call (g++ 12 destroys such temporaries twice).
            std::optional<KnownRow> row = std::move(taken->row);
            const bool waits = co_await upload_one(parts, taken->id, &marks, std::move(row));
            if (!waits) work.done(taken->id);
            continue;
        }
        if (work.closed) {
            ++marks.lanes_ended;
            marks.ready.notify_one();
            co_return;
        }
        co_await work.ready.notified();
    }
}

// Hands the marks that the lanes left meanwhile to the queue's lane at once, where they share one commit (with
// whatever else waits there): a burst of uploads does not wait on a synced write each. A mark that cannot be
// written fails alone.
runtime::Task<void> upload_marker(const UploadWorkerParts& parts, UploadWork& work, UploadMarks& marks) {
    for (;;) {
        if (!marks.pending.empty()) {
            std::vector<UploadMarks::Mark> batch = std::move(marks.pending);
            marks.pending.clear();
            std::vector<QueueLane::Body> bodies;
            for (const auto& m : batch) bodies.emplace_back([&parts, &m] { return write_success(parts, m); });
            auto written = co_await parts.lane->transactions(std::move(bodies));
            for (std::size_t i = 0; i < batch.size(); ++i) {
                after_marked(parts, batch[i], written[i]);
                work.done(batch[i].row.uuid);
            }
            continue;
        }
        if (marks.lanes_ended == kUploadLanes) co_return;
        co_await marks.ready.notified();
    }
}

// Fresh ids whose devices are read in one call.
constexpr std::size_t kFreshBatch = 64;

// Looks up the customers asked for ahead, one after another; ends with the worker once nothing waits.
runtime::Task<void> lookups_ahead(const UploadWorkerParts& parts, UploadWork& work) {
    if (!parts.ahead) co_return;
    LookupsAhead& ahead = *parts.ahead;
    for (;;) {
        if (auto ask = ahead.next()) {
            Resolved resolved = co_await resolve_customer(parts, std::move(ask->second));
            ahead.answer(ask->first, std::move(resolved));
            continue;
        }
        if (work.closed && ahead.close_if_done()) co_return;
        co_await ahead.ready.notified();
    }
}

// `n` upload lanes as one awaited operation: each ends with the worker, and a lane's failure cancels the others.
runtime::Task<void> upload_lanes(const UploadWorkerParts& parts, UploadWork& work, UploadMarks& marks, int n) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (n <= 1) co_return co_await upload_lane(parts, work, marks);
    co_await (upload_lane(parts, work, marks) && upload_lanes(parts, work, marks, n - 1));
}

// Takes the channel's ids and the sweeps' rows into the work; ends when the channel is closed and drained.
runtime::Task<void> upload_feeder(const UploadWorkerParts& parts, runtime::Receiver<Uuid>& ids, UploadWork& work) {
    runtime::Interval sweep(parts.sweep_interval);
    runtime::Notify sweep_now = parts.sweep_now;  // a shared handle: the binding's one notifier
    std::map<Uuid, AttachmentRetry> attachment_retries;
    for (;;) {
        auto r = co_await runtime::select(ids.recv_case(), sweep.tick_case(), sweep_now.notified_case());
        if (r.index() == 0) {
            std::optional<Uuid> id = std::move(std::get<0>(r));
            if (!id) break;  // closed and drained
            // With what waits besides, in one call on the queue's lane: in a burst each id would otherwise wait
            // there for a commit of its own before the lanes could take it.
            std::vector<Uuid> fresh{*id};
            while (fresh.size() < kFreshBatch) {
                auto more = ids.try_recv();
                if (!more) break;
                fresh.push_back(*more);
            }
            // Its device decides its turn; a row not readable now waits in the turn of no device. While nothing is
            // queued the lanes take the first ids at once: their rows, read here, go with them and are not read
            // again (in a burst they would grow stale in the queue, and take its memory).
            std::vector<std::string> devices(fresh.size());
            std::vector<std::optional<KnownRow>> rows(fresh.size());
            const std::size_t keep = work.idle() ? std::min<std::size_t>(fresh.size(), kUploadLanes) : 0;
            const auto read_from = std::chrono::steady_clock::now();
            co_await parts.lane->run([&] {
                for (std::size_t i = 0; i < fresh.size(); ++i) {
                    auto row = parts.queue->get_result(fresh[i]);
                    if (!row || !*row) continue;
                    devices[i] = (*row)->device_id;
                    if (i < keep) rows[i] = KnownRow{std::move(**row), read_from};
                }
            });
            for (std::size_t i = 0; i < fresh.size(); ++i) work.add(fresh[i], true, devices[i], std::move(rows[i]));
            continue;
        }
        auto pending = co_await parts.lane->run([&] { return parts.queue->results_pending_upload(parts.tenant_id); });
        if (!pending) {
            log().warn("Upload-Sweep: results_pending_upload fehlgeschlagen: {}", pending.error().message());
            continue;
        }
        // Rows still queued from the last sweep keep their place; the others are offered again.
        for (const auto& row : *pending) work.add(row.uuid, false);
        co_await retry_refused_attachments(parts, work, attachment_retries);
    }
    // The ids handed over are uploaded before the worker ends; what a sweep found waits for the next run.
    work.closed = true;
    work.drop_swept();
    for (int i = 0; i < kUploadLanes; ++i) work.ready.notify_one();
    if (parts.ahead) parts.ahead->ready.notify_one();
}

}  // namespace

runtime::Task<void> upload_worker(UploadWorkerParts parts, runtime::Receiver<Uuid> ids) {
    using namespace boost::asio::experimental::awaitable_operators;
    UploadWork work(parts.ahead.get());
    UploadMarks marks;
    co_await (upload_feeder(parts, ids, work) && lookups_ahead(parts, work) &&
              upload_lanes(parts, work, marks, kUploadLanes) && upload_marker(parts, work, marks));
}

runtime::Task<void> enqueue_pending_uploads(EngineCtx& ctx, std::string tenant_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b || !b->uploads) co_return;
    auto pending = co_await ctx.lane->run([&] { return ctx.queue->results_pending_upload(tenant_id); });
    if (!pending) {
        log().warn("Ausstehende Ergebnisse nicht lesbar: {} tenant_id={}", pending.error().message(), tenant_id);
        co_return;
    }
    if (pending->empty()) co_return;
    log().debug("{} ausstehende(s) Ergebnis(se) eingereiht tenant_id={}", pending->size(), tenant_id);
    // Offered without waiting: this runs on the main loop, and a sweep of the worker finds what does not fit.
    for (const auto& row : *pending) {
        const auto sent = b->uploads->try_send(row.uuid);
        if (sent == runtime::TrySend::Sent) continue;
        if (sent == runtime::TrySend::Full) request_sweep(ctx, tenant_id);
        break;
    }
}

void look_up_ahead(EngineCtx& ctx, std::string_view tenant_id, const Uuid& result_id,
                   const std::optional<std::string>& patient_ref, const std::optional<std::string>& patient_svnr) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b || !b->ahead) return;
    CustomerKey key;
    key.customer_number = non_empty(patient_ref);
    key.social_number = non_empty(patient_svnr);
    if (!key.customer_number && !key.social_number) return;  // open without asking
    // While the cloud is out of reach the lookup would only fail beside the commit.
    const auto status = ctx.binding_status ? ctx.binding_status->get(tenant_id) : std::nullopt;
    if (!status || !status->connected) return;
    b->ahead->ask(result_id, std::move(key));
}

void request_sweep(EngineCtx& ctx, std::string_view tenant_id) {
    BindingRuntime* b = ctx.binding(tenant_id);
    if (!b) return;
    const auto status = ctx.binding_status ? ctx.binding_status->get(tenant_id) : std::nullopt;
    if (status && status->connected) b->sweep_now.notify_one();
}

}  // namespace proxy_core::engine
