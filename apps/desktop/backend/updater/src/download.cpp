/*
 * Runs one blocking HTTPS GET through libcurl and hands the body to the caller's sink piece by
 * piece. A Transfer on the stack ties the request to the three callbacks, which libcurl runs
 * inside curl_easy_perform and which note there why they ended it. libcurl reports such an end
 * only as a general write or abort error, so download() reads the notes before the return code. A
 * process-wide atomic flag, looked at before the transfer and during it, lets another thread end
 * it.
 */
#include "desktop/updater/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace desktop::updater {

namespace {

std::atomic<bool> stopped{false};

constexpr std::string_view kStopped = "Übertragung beendet: das Programm wird beendet";

struct Transfer {
    CURL* easy = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    // 0 means no cap: both size checks are then skipped.
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    std::optional<DownloadError> abort;
    long error_status = 0;
};

// At the end of the header block: a 2xx answer that announces more than the cap is refused before its body.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // libcurl passes one header line per call, so the block ends with a call that holds just the
    // line break.
    if (!(len == 2 && data[0] == '\r' && data[1] == '\n') && !(len == 1 && data[0] == '\n')) return len;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Without a Content-Length `announced` is -1 and the answer passes here; on_body then counts
    // what really arrives.
    if (status >= 200 && status <= 299 && t->max_bytes && announced > 0 &&
        static_cast<std::uint64_t>(announced) > t->max_bytes) {
        t->abort = DownloadError{"Die Antwort ist " + std::to_string(announced) + " Bytes groß, erlaubt sind " +
                                     std::to_string(t->max_bytes) + " Bytes",
                                 false, true};
        return 0;
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Counted before the sink sees the piece: with a cap of 1000 and 900 received, a piece of 200
    // gives 1100 and is refused whole.
    t->received += len;
    if (status < 200 || status > 299) {
        // An error page is never used: the answer ends at its first piece, however long it says it is.
        t->error_status = status;
        return 0;
    }
    if (t->max_bytes && t->received > t->max_bytes) {
        t->abort = DownloadError{"Antwort größer als " + std::to_string(t->max_bytes) + " Bytes", false, true};
        return 0;
    }
    // The view points into libcurl's buffer and holds only during this call; a sink that keeps the
    // bytes must copy them.
    if (!(*t->sink)(std::string_view(data, len))) {
        t->abort = DownloadError{"Empfang abgebrochen", true, true};
        return 0;
    }
    return len;
}

// Called by libcurl about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!stopped.load(std::memory_order_relaxed)) return 0;
    t->abort = DownloadError{std::string(kStopped), false, true};
    return 1;
}

}  // namespace

// Sets the flag without waiting, so transfers may still be running when this returns.
void stop_transfers(bool stop) { stopped.store(stop, std::memory_order_relaxed); }

std::expected<long, DownloadError> download(const std::string& url, const proxy_core::http::Headers& headers,
                                            const proxy_core::http::ClientOptions& client, const DownloadLimits& limits,
                                            const std::function<bool(std::string_view)>& sink) {
    // Initialised once even when several threads get here together; a failure is kept and answers
    // every later call.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(DownloadError{curl_easy_strerror(global), false, false, static_cast<int>(global)});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(DownloadError{"HTTP-Bibliothek nicht bereit", false, true});
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& [k, v] : headers) {
        // A line break inside a header would start another header line in the request.
        if ((k + v).find_first_of("\r\n") != std::string::npos)
            return std::unexpected(DownloadError{"Ungültige Kopfzeile in der Anfrage", false, true});
        // The append returns the head of the list; releasing first keeps reset() from freeing the
        // list just extended.
        list.reset(curl_slist_append(list.release(), (k + ": " + v).c_str()));
    }
    if (stopped.load(std::memory_order_relaxed))
        return std::unexpected(DownloadError{std::string(kStopped), false, true});
    Transfer t{easy.get(), &sink, limits.max_bytes, 0, std::nullopt, 0};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which do not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed: its 3xx status goes back to the caller.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, client.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (client.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, client.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline).count()));
    // At least 1, because 0 would switch the stall check off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::clamp<std::uint64_t>(limits.min_rate, 1, 1024 * 1024 * 1024)));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Progress calls are off by default; without this on_progress would not run and a stop would
    // go unnoticed.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(e);
    // A 404 with a body ends in a write error because on_body returned 0, yet the caller gets 404
    // as the answer.
    if (t.error_status) return t.error_status;
    if (t.abort) return std::unexpected(std::move(*t.abort));
    if (rc != CURLE_OK)
        return std::unexpected(DownloadError{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)),
                                             false, false, static_cast<int>(rc)});
    // Error answers without a body also end here, so a returned status does not by itself mean
    // success.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace desktop::updater
