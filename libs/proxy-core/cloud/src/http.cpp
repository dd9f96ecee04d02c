/*
 * Runs HTTP requests for coroutines on one worker thread that drives a libcurl multi handle. The
 * calling side builds a transfer, fills its easy handle and puts it into a queue under a mutex;
 * the worker takes it from there, owns it while it runs and ends it through its completion
 * function, which posts the result back to the awaiting executor. Cancelling works the same way,
 * through a queue of ids, so the multi handle is driven by the worker alone and other threads
 * merely wake it. Closing refuses new transfers and completes the remaining ones as cancelled. The
 * text helpers encode queries, forms and part names for these requests.
 */
#include "proxy_core/cloud/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "platform/error_text.hpp"

namespace asio = boost::asio;

namespace proxy_core::http {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Folds ASCII letters only and ignores the locale, which is enough for header names; bytes of
// UTF-8 characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Sorts libcurl's codes into the kinds callers can act on. A scheme other than the two allowed in
// prepare() ends as CURLE_UNSUPPORTED_PROTOCOL and so counts as an invalid URL.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::InvalidUrl;
        default:
            return ErrorKind::Other;
    }
}

using Done = std::move_only_function<void(Result)>;

}  // namespace

// An error with a curl code is worded from that code, and its message stays libcurl's own text;
// one without a code already carries its German text in the message.
std::string TransportError::german() const { return curl_code != 0 ? curl_error_text(curl_code) : message; }

// Returns a copy of the first match, so of a header that was sent several times only the first
// value is seen here; the others remain in the list.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string body_too_large_text(std::size_t max_body_bytes) {
    // The shift divides by 1048576 and rounds down: 10485760 bytes give "10 MB", 1572864 give "1
    // MB", and a limit below 1048576 reads "0 MB".
    return "Antwort zu groß: mehr als " + std::to_string(max_body_bytes >> 20) + " MB, nicht gelesen";
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a byte above 0x7F would be negative as a signed char and index
    // outside the table. "ü" in UTF-8 is C3 BC and becomes "%C3%BC"; a space becomes "%20", not
    // "+".
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// Keeps the order of the pairs and any duplicate keys. Names and values are both encoded, so a '&'
// or '=' inside them cannot be taken for a separator: {a: "1&2", b: ""} gives "a=1%262&b=".
std::string encode_params(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(k);
        out.push_back('=');
        out += percent_encode(v);
    }
    return out;
}

std::string with_query(std::string_view url, const Params& params) {
    std::string out(url);
    if (params.empty()) return out;
    // A URL that already has a query is extended: "/x?a=1" with b=2 becomes "/x?a=1&b=2", while
    // "/x" becomes "/x?b=2".
    out.push_back(out.find('?') == std::string::npos ? '?' : '&');
    out += encode_params(params);
    return out;
}

// A quote or line break would end the quoted name within the part's header, so these three are
// replaced. Everything else passes, including '%' and UTF-8 bytes.
std::string escape_part_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out.push_back(c);
    }
    return out;
}

// The bounds of an upload without an overall limit, kept by the progress callback: libcurl's own low-speed
// limit would also count the wait for the answer, when nothing moves while the cloud works on the body.
struct UploadWatch {
    using Clock = std::chrono::steady_clock;
    curl_off_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{};
    std::chrono::milliseconds answer_timeout{};
    // The first window begins when prepare() creates the watch, so time spent in the queue and on
    // connecting counts toward it.
    Clock::time_point window_start = Clock::now();
    curl_off_t window_bytes = 0;               // sent when the window began
    std::optional<Clock::time_point> sent_at;  // the last byte of the body
    std::optional<TransportError> abort;       // why the callback ended the transfer
};

// A part read from its file while it is sent; curl asks again from the start when it sends the body anew.
struct FileSource {
    // Shared ownership keeps the descriptor open until the transfer is destroyed, whatever the
    // caller does with the request.
    std::shared_ptr<const platform::Fd> file;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;

    static size_t read(char* buffer, size_t size, size_t nitems, void* arg) {
        auto* self = static_cast<FileSource*>(arg);
        // Cannot wrap: read() advances by at most what is left and seek() refuses offsets beyond
        // the size. With size 100000 and a buffer of 65536 the calls return 65536, then 34464,
        // then 0, which ends the part.
        const std::uint64_t left = self->size - self->offset;
        if (left == 0) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * nitems));
        for (;;) {
            // pread takes its position from this object and leaves the descriptor's own untouched,
            // so several parts or transfers can read the same open file at once.
            const ssize_t n = ::pread(self->file->get(), buffer, want, static_cast<off_t>(self->offset));
            if (n < 0 && errno == EINTR) continue;
            // A read error or a file shorter than it was: the part would be cut, so nothing is sent.
            if (n <= 0) return CURL_READFUNC_ABORT;
            self->offset += static_cast<std::uint64_t>(n);
            return static_cast<size_t>(n);
        }
    }

    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<FileSource*>(arg);
        // An offset equal to the size is allowed and simply makes the next read report the end.
        if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->size)
            return CURL_SEEKFUNC_CANTSEEK;
        self->offset = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// One transfer in flight: the easy handle and everything it points into.
struct Transfer {
    std::uint64_t id = 0;
    // The easy handle keeps raw pointers to this object, its error buffer, its body and its header
    // list. A Transfer therefore stays at one heap address and is handed on by unique_ptr.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    // Held by pointer because curl keeps each source's address, which must not change when the
    // vector grows.
    std::vector<std::unique_ptr<FileSource>> files;  // read by the mime parts
    std::string url;
    std::string body;
    Response response;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::optional<UploadWatch> watch;
    std::size_t max_body = kMaxBodyBytes;
    bool too_large = false;
    // To be called once per transfer: the call moves the coroutine's handler out, so a second one
    // would have nothing left to resume.
    Done done;

    ~Transfer() {
        // The easy handle goes first, as it still refers to the mime tree and the header list. The
        // body, file sources and error buffer are members and outlive this destructor's body. A
        // handle that was added to the multi handle must have been removed from it before.
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        if (headers) curl_slist_free_all(headers);
    }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    explicit Impl(ClientOptions o) : options(std::move(o)) {}
    ~Impl() {
        // The worker must have ended before the multi handle is freed, since run() uses it until
        // its last line.
        close();
        if (multi) curl_multi_cleanup(multi);
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        // Without the wakeup the join below could wait up to a second for the poll in run() to
        // time out.
        if (multi) curl_multi_wakeup(multi);
        // Repeated or simultaneous calls are fine: a later caller waits here until the first join
        // is done and then finds the thread no longer joinable.
        std::lock_guard lock(close_mutex);
        if (worker.joinable()) worker.join();
    }

    ClientOptions options;
    CURLM* multi = nullptr;
    std::thread worker;

    std::mutex close_mutex;  // one join of the worker
    std::mutex mutex;        // guards the three fields below
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancelled;
    bool stopping = false;

    std::atomic<std::uint64_t> next_id{1};
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;  // worker thread only

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            // Checked under the same lock that close() takes to set the flag, so a transfer is
            // either queued before the stop and seen by the worker's last round, or refused here.
            if (!stopping) {
                incoming.push_back(std::move(t));
                t = nullptr;
            }
        }
        // Still set only if the queue refused it. The completion runs after the lock is released.
        if (t) {
            t->done(std::unexpected(TransportError{ErrorKind::Cancelled, "HTTP-Client beendet"}));
            return;
        }
        curl_multi_wakeup(multi);
    }

    void cancel(std::uint64_t id) {
        {
            // Only notes the id; the worker does the removal, because it alone may touch the
            // active map and the easy handles.
            std::lock_guard lock(mutex);
            cancelled.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        curl_multi_remove_handle(multi, t->easy);
        // Any answer that arrived completely is a success here, also one with status 404 or 500;
        // judging the status is left to the caller.
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<std::uint16_t>(status);
            t->done(std::move(t->response));
        } else if (code == CURLE_WRITE_ERROR && t->too_large) {
            // on_body() stops a transfer by returning a short count, which libcurl reports as a
            // plain write error; the flag tells the limit apart from other causes.
            t->done(std::unexpected(TransportError{ErrorKind::Other, body_too_large_text(t->max_body)}));
        } else if (code == CURLE_ABORTED_BY_CALLBACK && t->watch && t->watch->abort) {
            t->done(std::unexpected(std::move(*t->watch->abort)));
        } else {
            // The buffer starts out zeroed and holds libcurl's more exact wording if there is one;
            // otherwise the general text for the code is used.
            std::string message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
            t->done(std::unexpected(TransportError{kind_of(code), std::move(message), static_cast<int>(code)}));
        }
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::vector<std::uint64_t> gone;
            bool stop;
            {
                // Queues and flag are taken in one step. If the stop is seen, everything accepted
                // before it is in `fresh` or already active, so nothing is left waiting
                // unanswered.
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                gone.swap(cancelled);
                stop = stopping;
            }
            // New transfers go in before cancellations are handled: a request submitted and
            // cancelled within the same round is then found in the map below.
            for (auto& t : fresh) {
                if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
                    t->done(std::unexpected(TransportError{ErrorKind::Other, curl_multi_strerror(rc),
                                                           static_cast<int>(CURLE_FAILED_INIT)}));
                    continue;
                }
                auto id = t->id;
                active.emplace(id, std::move(t));
            }
            for (auto id : gone) {
                auto it = active.find(id);
                if (it == active.end()) continue;  // already finished
                auto t = std::move(it->second);
                active.erase(it);
                curl_multi_remove_handle(multi, t->easy);
                t->done(std::unexpected(TransportError{ErrorKind::Cancelled, "Anfrage abgebrochen"}));
            }
            // Comes after both loops so that transfers taken in this last round are in `active`
            // and get completed after the loop.
            if (stop) break;

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                // Copied now because the message is no longer valid once finish() removes the
                // handle from the multi handle.
                CURLcode code = msg->data.result;
                auto it = active.find(raw->id);
                auto t = std::move(it->second);
                active.erase(it);
                finish(std::move(t), code);
            }
            // Returns early on socket activity or a wakeup. A wakeup sent while the worker is busy
            // above is kept and ends the next poll at once, so no submission is missed. The
            // one-second cap also keeps the progress checks coming.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [id, t] : active) {
            curl_multi_remove_handle(multi, t->easy);
            t->done(std::unexpected(TransportError{ErrorKind::Cancelled, "HTTP-Client beendet"}));
        }
        active.clear();
    }
};

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    // Compared by subtraction, which cannot wrap because the stored body never exceeds the limit.
    // With a limit of 1000 and 900 bytes stored, 100 more are accepted and 101 are refused.
    if (bytes > t->max_body - t->response.body.size()) {
        t->too_large = true;  // nothing more is kept: the transfer ends here
        return 0;
    }
    t->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new response begins (after 1xx or a proxy's CONNECT answer)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value may contain further ones. The blank line that ends
        // the headers has no colon and is dropped.
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

// Whole seconds are shown as such: 120000 ms gives "120 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Called by libcurl at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto& w = *static_cast<Transfer*>(user)->watch;
    const auto now = UploadWatch::Clock::now();
    // Remembered once, on the first call that sees the whole body sent; from then on only the
    // answer timeout applies.
    if (!w.sent_at && ultotal > 0 && ulnow >= ultotal) w.sent_at = now;
    if (!w.sent_at) {
        // At least low_speed_bytes × low_speed_time bytes in every window of low_speed_time.
        if (ulnow - w.window_bytes >= w.low_speed_bytes * w.low_speed_time.count()) {
            // The window closes as soon as its quota is met, not when its time is up. At 1000
            // bytes/s over 30 s, 30000 bytes sent after 5 s start a new window with a full 30 s. A
            // rate of 0 meets the quota on each call and so sets no limit.
            w.window_start = now;
            w.window_bytes = ulnow;
        } else if (now - w.window_start >= w.low_speed_time) {
            w.abort = TransportError{ErrorKind::Timeout, "Zeitüberschreitung beim Senden: weniger als " +
                                                             std::to_string(w.low_speed_bytes) + " Bytes/s in " +
                                                             std::to_string(w.low_speed_time.count()) + " s"};
            // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK;
            // finish() then reports the stored error instead of libcurl's text.
            return 1;
        }
        return 0;
    }
    if (now - *w.sent_at >= w.answer_timeout) {
        w.abort = TransportError{ErrorKind::Timeout, "Zeitüberschreitung: keine Antwort innerhalb von " +
                                                         seconds_text(w.answer_timeout) + " nach dem Senden"};
        return 1;
    }
    return 0;
}

std::optional<TransportError> append_header(Transfer& t, const std::string& line) {
    // Checks the finished line, so a break in the name is caught as well as one in the value;
    // either would start another header line in the request.
    if (has_line_break(line)) return TransportError{ErrorKind::InvalidUrl, "Ungültige Kopfzeile in der Anfrage"};
    t.headers = curl_slist_append(t.headers, line.c_str());
    return std::nullopt;
}

// Fills the easy handle; an error means the request cannot be sent at all.
std::optional<TransportError> prepare(Transfer& t, Request& req, const ClientOptions& opt) {
    CURL* e = t.easy;
    // Needs t.easy to be set. Body data is moved out of the request, so the request is used up
    // afterwards. After an error the handle is only partly filled, and the Transfer's destructor
    // frees what was built.
    t.url = with_query(req.url, req.query);
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the bearer token must never travel to another host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl's defaults already verify; set anyway so that no build or later edit can turn it off unseen.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opt.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the system's folder would be trusted beside the file
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    t.max_body = opt.max_body_bytes;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    const bool upload = std::holds_alternative<MultipartBody>(req.body);
    // An explicit timeout covers the whole transfer and wins over the upload watch. Without one,
    // multipart uploads are bounded by progress, so a large file may take as long as it keeps
    // moving, and other requests get the default limit.
    if (req.timeout) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
    } else if (upload) {
        t.watch.emplace();
        t.watch->low_speed_bytes = opt.low_speed_bytes;
        t.watch->low_speed_time = opt.low_speed_time;
        t.watch->answer_timeout = opt.upload_answer_timeout;
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    } else {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.default_timeout.count()));
    }

    // A waiting round trip for "100 Continue" only slows uploads down.
    if (auto err = append_header(t, "Expect:")) return err;
    if (req.bearer)
        if (auto err = append_header(t, "Authorization: Bearer " + *req.bearer)) return err;
    for (const auto& [k, v] : req.headers)
        if (auto err = append_header(t, k + ": " + v)) return err;

    if (req.method == Method::Post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        std::string content_type;
        std::visit(
            [&](auto& b) {
                using B = std::decay_t<decltype(b)>;
                // A multipart body matches none of the branches and is built below, as its parts
                // go to curl one by one.
                if constexpr (std::is_same_v<B, FormBody>) {
                    t.body = encode_params(b.fields);
                    content_type = "application/x-www-form-urlencoded";
                } else if constexpr (std::is_same_v<B, JsonBody>) {
                    t.body = std::move(b.text);
                    content_type = "application/json";
                } else if constexpr (std::is_same_v<B, RawBody>) {
                    t.body = std::move(b.data);
                    content_type = std::move(b.content_type);
                }
            },
            req.body);
        if (upload) {
            t.mime = curl_mime_init(e);
            for (auto& p : std::get<MultipartBody>(req.body).parts) {
                curl_mimepart* part = curl_mime_addpart(t.mime);
                // curl copies names, file names, types and in-memory data, so temporaries are
                // enough here. File parts are different: curl keeps only the pointer to the source
                // and calls it while sending.
                curl_mime_name(part, escape_part_name(p.name).c_str());
                if (p.file) {
                    auto& source = t.files.emplace_back(std::make_unique<FileSource>(p.file, p.file_size));
                    curl_mime_data_cb(part, static_cast<curl_off_t>(p.file_size), &FileSource::read, &FileSource::seek,
                                      nullptr, source.get());
                } else {
                    curl_mime_data(part, p.data.data(), p.data.size());
                }
                if (p.filename) curl_mime_filename(part, escape_part_name(*p.filename).c_str());
                if (p.content_type) {
                    if (has_line_break(*p.content_type))
                        return TransportError{ErrorKind::InvalidUrl, "Ungültiger Inhaltstyp in der Anfrage"};
                    curl_mime_type(part, p.content_type->c_str());
                }
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
        } else {
            // The explicit size lets the body contain zero bytes. curl does not copy the data, so
            // t.body must not change from here until the transfer ends.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
            if (!content_type.empty())
                if (auto err = append_header(t, "Content-Type: " + content_type)) return err;
        }
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // Set last, when the list is complete; curl keeps the pointer without copying the list.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return std::nullopt;
}

}  // namespace

std::expected<Client, HttpError> Client::create(ClientOptions options) {
    // Runs once per process, on the first call, and its result is kept: after a failure each later
    // create() fails the same way.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The error reaches the page: German from its kind, libcurl's and the system's words to the log.
    if (global != CURLE_OK) {
        spdlog::error("HTTP-Bibliothek nicht bereit: {}", curl_easy_strerror(global));
        return std::unexpected(HttpError{curl_error_text(global)});
    }
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->multi = curl_multi_init();
    if (!impl->multi) return std::unexpected(HttpError{"HTTP-Bibliothek nicht bereit"});
    try {
        // The multi handle has to exist before this point because run() uses it at once. The
        // thread gets a raw pointer: a shared one would keep Impl alive for as long as the thread
        // runs, and the destructor that stops it would never be reached.
        impl->worker = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        spdlog::error("HTTP-Client: Thread nicht gestartet: {}", e.what());
        return std::unexpected(HttpError{platform::german_error_text(e.code())});
    }
    return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

// Blocks until the worker has ended. Requests still in flight complete as cancelled, and so does
// each later send().
void Client::close() const { impl_->close(); }

asio::awaitable<Result> Client::send(Request request) const {
    // g++ 12 may destroy non-trivial temporaries of a co_await expression twice: keep them named, and let the
    // initiation capture only a raw pointer (the frame's `impl` keeps the client alive).
    std::shared_ptr<Impl> impl = impl_;
    auto initiation = [raw = impl.get()](auto handler, Request req) {
        auto impl = raw->shared_from_this();
        // Slot and executor are read before the handler is moved into the completion function
        // below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Tracked work keeps the caller's execution context from running out of work while only
        // the worker thread holds the request.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto t = std::make_unique<Transfer>();
        // Cancellation names the transfer by this number rather than by address, so a late cancel
        // finds no entry instead of a freed object.
        t->id = impl->next_id++;
        // Completion is posted to the awaiting side; the worker thread never runs the caller's code.
        t->done = [h = std::move(handler), ex](Result r) mutable {
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
                // Drops the cancel handler before the coroutine resumes, so that a later
                // cancellation does not reach this finished request.
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(r));
            });
        };
        t->easy = curl_easy_init();
        if (!t->easy) {
            t->done(std::unexpected(TransportError{ErrorKind::Other, "curl_easy_init fehlgeschlagen",
                                                   static_cast<int>(CURLE_FAILED_INIT)}));
            return;
        }
        if (auto err = prepare(*t, req, impl->options)) {
            t->done(std::unexpected(std::move(*err)));
            return;
        }
        if (slot.is_connected()) {
            // The weak pointer keeps a waiting cancel handler from prolonging the client's life.
            // Cancelling only asks: the coroutine is still completed through `done`, with the
            // cancelled error or with the real result if that came first.
            slot.assign([weak = std::weak_ptr<Impl>(impl), id = t->id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto i = weak.lock()) i->cancel(id);
            });
        }
        impl->submit(std::move(t));
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(initiation, asio::use_awaitable,
                                                                                std::move(request));
    Result result = co_await std::move(op);
    co_return result;
}

}  // namespace proxy_core::http
