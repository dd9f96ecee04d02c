// The browser harness. Serves a built page folder on 127.0.0.1, puts a bridge script into its document that
// posts {cmd, args} to /__invoke, and answers each call as the window does: the real dispatcher over a state in
// a temp folder (real queue and settings files, the in-memory secret store) pointed at the fake cloud, the
// envelope {ok, value} / {ok:false, error} with the bare German text, the window's opener and dialog commands,
// and restart_app never answering. The commands are the program's own table; the updater asks a feed on
// 127.0.0.1 (https with a test CA) that offers nothing. The program's start-up task runs as in the window
// (without the updater's steps), so a stored binding gets a real engine. /__control lets a test script the
// cloud and the state behind the commands.
//
//   vc_page_harness --dist DIR [--port N]
// prints "http://127.0.0.1:PORT/" on its first line once it listens and runs until stdin closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/dispatcher.hpp"
#include "desktop/core/lifecycle.hpp"
#include "desktop/app/run.hpp"
#include "desktop/app/startup_task.hpp"
#include "desktop/core/state.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/secret_store.hpp"
#include "platform/shell.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limit for the Content-Length a request may declare, checked before the rest of its body is read;
// a larger one gets its connection closed without an answer.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

// The bridge as the window injects it: the promise resolves with the value or rejects with the bare text.
constexpr const char* kBridge = R"(<script>
window.vcBridge = {
  invoke(cmd, args) {
    return fetch('/__invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    }).then((r) => r.json()).then((e) => (e.ok ? e.value : Promise.reject(e.error)));
  },
};
</script>)";

// What the commands and the start-up task see as the program around them. `registered` has to be
// set before the handle is passed on, since `state()` returns null until then.
class HarnessApp final : public desktop::AppHandle {
public:
    std::shared_ptr<desktop::AppState> registered;
    fs::path data;
    fs::path temp;
    platform::FakeOpener fake_opener;
    platform::FakeLoginItem fake_login;
    // Atomic because connection threads raise it while another may be reading it for "restarts".
    std::atomic<int> restarts{0};

    std::shared_ptr<desktop::AppState> state() const override { return registered; }
    std::expected<fs::path, std::string> app_data_dir() const override { return data; }
    platform::Opener& opener() override { return fake_opener; }
    platform::LoginItemService& login_items() override { return fake_login; }
    void set_error_reporting(bool) override {}
    fs::path temp_dir() const override { return temp; }
    void restart() override { ++restarts; }
};

// One page call that parsed. Entries are only appended, so an index into `calls_` stays valid
// while the call runs, where a reference would not survive the vector growing.
struct CallRecord {
    std::string cmd;
    // As the page sent them; null when it sent none.
    json args;
    std::int64_t at_ms;         // arrival, since the harness started
    std::int64_t sent_ms = -1;  // answer about to be written: the page cannot have it earlier; -1 before
    std::int64_t done_ms = -1;  // answer sent; -1 while none was
};

// `path` comes without the query, and `body` holds exactly the declared number of bytes.
struct Request {
    std::string method;
    std::string path;
    std::string body;
};

struct Response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
};

// Compares the extension as written, so "logo.PNG" goes out as application/octet-stream.
std::string content_type(const fs::path& p) {
    const auto ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

// `send` may take only part of the data, so the loop goes on from `off` until the rest is out.
// MSG_NOSIGNAL turns a connection the page has closed into a false return; without it SIGPIPE
// would end the whole harness.
bool send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// A connection carries one response, hence "Connection: close", and the length counts the bytes of
// the final body. no-store makes the browser fetch the page again instead of reusing an earlier
// build.
void write_response(int fd, const Response& r) {
    std::ostringstream head;
    head << "HTTP/1.1 " << r.status << (r.status == 200 ? " OK" : " Error") << "\r\n"
         << "Content-Type: " << r.type << "\r\n"
         << "Content-Length: " << r.body.size() << "\r\n"
         << "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(fd, head.str() + r.body);
}

// Reads up to the blank line, then as many body bytes as Content-Length states. Gives none when
// the peer closes early, when the head grows past 64 KiB or when the declared body exceeds
// `kMaxBody`.
std::optional<Request> read_request(int fd) {
    std::string buf;
    char chunk[8192];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || buf.size() > 64 * 1024) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    Request req;
    std::istringstream line(buf.substr(0, buf.find("\r\n")));
    std::string target;
    line >> req.method >> target;
    // "/app.js?v=2" becomes "/app.js"; without a '?' `find` yields npos and the whole target
    // stays.
    req.path = target.substr(0, target.find('?'));
    std::size_t length = 0;
    std::istringstream headers(buf.substr(0, head_end));
    // The request line passes through this loop too, and lines keep their trailing CR. Neither
    // matters: the name must match exactly, and `strtoul` skips the leading blank and stops at the
    // CR. Without the header the length stays 0, so the body is empty.
    for (std::string h; std::getline(headers, h);) {
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        // Header names ignore case. The cast keeps `tolower` from getting a negative value, which
        // is undefined.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") length = std::strtoul(h.c_str() + colon + 1, nullptr, 10);
    }
    if (length > kMaxBody) return std::nullopt;
    // The read that brought the end of the head may have brought part of the body as well; 4 skips
    // the CR LF CR LF.
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        req.body.append(chunk, static_cast<std::size_t>(n));
    }
    // Cuts what arrived beyond the declared length, which would otherwise end up in the JSON
    // parse.
    req.body.resize(length);
    return req;
}

// Holds the state behind the page and answers its requests. `serve` runs on one thread per
// connection, so several run at once: the recorded lists are touched under `mutex_`, and that lock
// is not held while a response is written or a command is awaited.
class Harness {
public:
    // The updater settings and the cloud address are in place before the state is built and the
    // start-up task is spawned, so the task finds them from its first step.
    explicit Harness(fs::path dist) : dist_(std::move(dist)) {
        fs::create_directories(tmp_ / "data");
        fs::create_directories(tmp_ / "tmp");
        feed_.set("GET", "/rorizar/*/current/latest.json", vc_test::FakeResponse::empty(204));
        auto updates = desktop::updater::default_config();
        // The defaults stay except for the address and the CA file, through which the updater can
        // verify the test certificate of `feed_`.
        updates.update_base = feed_.base_url();
        updates.ca_file = feed_.write_ca_file(tmp_.path());
        desktop::updater::configure(updates);
        ::setenv("VARTEL_BASE_URL", cloud_.base_url().c_str(), 1);
        state_ = std::make_shared<desktop::AppState>(tmp_ / "data", tmp_ / "logs", "1.0.0", secrets_);
        // Has to come before the spawn below: the task reaches the state through `app_`, whose
        // `state()` would still return null.
        app_->registered = state_;
        app_->data = tmp_ / "data";
        app_->temp = tmp_ / "tmp";
        // As the setup step does: the flag first, then the task that starts the engine and lowers it.
        state_->engine_starting->store(true);
        // Both updater steps become coroutines that finish at once, so nothing is installed or
        // checked during the start-up.
        desktop::StartupSteps steps;
        steps.apply_staged = [](auto, auto) -> runtime::Task<void> { co_return; };
        steps.run_check = [](auto, auto, std::string, bool) -> runtime::Task<void> { co_return; };
        rt_.spawn(desktop::startup_task(app_, std::move(steps)));
    }

    // Answers the connection on `fd` and closes it, except for a restart, whose connection stays open.
    void serve(int fd) {
        auto req = read_request(fd);
        if (!req) {
            ::close(fd);
            return;
        }
        if (req->method == "POST" && req->path == "/__invoke") {
            // `invoke` takes over the descriptor: it closes it with the answer or keeps it in
            // `held_`. A second close here could hit another connection that has been given the
            // same number since.
            invoke(fd, req->body);
            return;
        }
        Response r;
        if (req->method == "POST" && req->path == "/__control") {
            r = control(req->body);
        } else if (req->method == "GET") {
            r = file(req->path);
        } else {
            r = {405, "text/plain", "method not allowed"};
        }
        write_response(fd, r);
        ::close(fd);
    }

private:
    // Uses the steady clock, so a change of the system time cannot put `sent` before `at`.
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
            .count();
    }

    // The path is used undecoded, relative to `dist_`: "/assets/app.js" reads assets/app.js below
    // it. A ".." anywhere, even within a file name, gives 404.
    Response file(const std::string& path) {
        std::string rel = path == "/" ? "index.html" : path.substr(1);
        if (rel.find("..") != std::string::npos) return {404, "text/plain", "not found"};
        const fs::path p = dist_ / rel;
        std::ifstream in(p, std::ios::binary);
        // On Linux a stream can open a folder without an error, so that case needs its own test.
        if (!in || fs::is_directory(p)) return {404, "text/plain", "not found"};
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (rel == "index.html") {
            // The bridge goes right behind the tag (6 characters), so `window.vcBridge` exists
            // before the scripts further down run. The tag must read exactly "<head>"; with
            // attributes in it the document goes out without the bridge.
            auto at = body.find("<head>");
            if (at != std::string::npos) body.insert(at + 6, kBridge);
        }
        return {200, content_type(p), std::move(body)};
    }

    static std::string envelope_ok(const proxy_core::json::OJson& value) {
        proxy_core::json::OJson e;
        e["ok"] = true;
        e["value"] = value;
        return e.dump();
    }
    // Errors travel with HTTP status 200 as well, since the bridge decides by `ok` alone.
    static std::string envelope_err(const std::string& error) { return json{{"ok", false}, {"error", error}}.dump(); }

    // Writes the envelope and closes the connection. `call` is an index into `calls_`, and
    // SIZE_MAX marks a call that was not recorded. The lock is taken twice instead of held
    // throughout, so a page that reads slowly does not stop other calls.
    void answer(int fd, const std::string& body, std::size_t call = SIZE_MAX) {
        // A time the page measures from the answer's arrival is never shorter than the same time from `sent`.
        if (call != SIZE_MAX) {
            std::lock_guard lock(mutex_);
            calls_[call].sent_ms = now_ms();
        }
        write_response(fd, {200, "application/json", body});
        ::close(fd);
        if (call == SIZE_MAX) return;
        std::lock_guard lock(mutex_);
        calls_[call].done_ms = now_ms();
    }

    // Checks and records a page call, then routes it: a restart is held, "plugin:" commands are
    // answered by `plugin`, and the rest goes to the dispatcher. Recording comes first, so a call
    // shows up in "calls" while it is still waiting.
    void invoke(int fd, const std::string& body) {
        // With exceptions switched off, malformed JSON gives a discarded value, which fails the
        // `is_object` test.
        json call = json::parse(body, nullptr, false);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            answer(fd, envelope_err("Ungültiger Aufruf"));
            return;
        }
        const std::string cmd = call["cmd"];
        json args = call.contains("args") ? call["args"] : json();
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            // Index and entry are taken under one lock; otherwise two calls arriving together
            // could get the same index.
            index = calls_.size();
            calls_.push_back({cmd, args, now_ms()});
        }
        // Only after recording: JSON.stringify drops an undefined `args`, so `invoke('x')` is
        // recorded with null while the command gets an empty object.
        if (args.is_null()) args = json::object();

        // The entry of this call keeps `sent` and `done` at -1, and the page's promise stays
        // pending.
        if (cmd == "restart_app") {
            ++app_->restarts;
            std::lock_guard lock(mutex_);
            held_.push_back(fd);  // the process would end before any answer
            return;
        }
        if (cmd.rfind("plugin:", 0) == 0) {
            answer(fd, plugin(cmd, args), index);
            return;
        }
        // Carries the reply from wherever the command finishes to this thread. The callback holds
        // a share of the promise, so it stays alive as long as the callback does.
        auto done = std::make_shared<std::promise<desktop::Reply>>();
        auto reply = done->get_future();
        const bool known =
            dispatcher_(desktop::Call{cmd, args, app_, [done](desktop::Reply r) { done->set_value(std::move(r)); }});
        // Answered without waiting on the future, since a refused call has no command that would
        // fill it.
        if (!known) {
            answer(fd, envelope_err("Die Anwendung kennt diesen Befehl nicht"), index);
            return;
        }
        // Blocks the thread of this connection for as long as the command takes; other connections
        // have their own.
        auto r = reply.get();
        answer(fd, r ? envelope_ok(*r) : envelope_err(r.error()), index);
    }

    // The four component commands the window grants the page, with the window's scopes.
    std::string plugin(const std::string& cmd, const json& args) {
        if (cmd == "plugin:opener|open_url") {
            const std::string url = args.value("url", "");
            // Accepted addresses are only noted for "opened_urls"; nothing is opened. Besides
            // https, an address passes when it starts with "mailto:" in lower case.
            if (!platform::check_https_address(url) && url.rfind("mailto:", 0) != 0)
                return envelope_err("Diese Adresse wird nicht geöffnet: nur https-Adressen sind erlaubt");
            std::lock_guard lock(mutex_);
            opened_urls_.push_back(url);
            return envelope_ok(nullptr);
        }
        if (cmd == "plugin:opener|reveal_item_in_dir") {
            if (!args.contains("paths") || !args["paths"].is_array()) return envelope_err("invalid args `paths`");
            // All paths are checked before the first is noted, so one refused path leaves
            // `revealed_` unchanged.
            for (const auto& p : args["paths"]) {
                if (!p.is_string()) return envelope_err("invalid args `paths`");
                // Looks at each part of the path, not just the last: "/home/x/.cache/a.pdf" is
                // refused for ".cache", while "../a.pdf" passes.
                for (const auto& part : fs::path(p.get<std::string>()))
                    if (part.string().starts_with('.') && part != "." && part != "..")
                        return envelope_err(
                            "Dieser Pfad wird nicht angezeigt: versteckte Ordner und Dateien sind ausgenommen");
            }
            std::lock_guard lock(mutex_);
            for (const auto& p : args["paths"]) revealed_.push_back(p.get<std::string>());
            return envelope_ok(nullptr);
        }
        if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
            std::lock_guard lock(mutex_);
            // Null is what the page gets for a cancelled dialog. Each dialog uses up one queued
            // answer, so with null and then "/tmp/a.pdf" queued, the first is cancelled and the
            // second returns the path. An empty queue counts as cancelled.
            proxy_core::json::OJson chosen = nullptr;
            if (!dialog_answers_.empty()) {
                if (!dialog_answers_.front().is_null()) chosen = dialog_answers_.front().get<std::string>();
                dialog_answers_.pop_front();
            }
            return envelope_ok(chosen);
        }
        return envelope_err("Dieser Befehl ist für die Seite nicht freigegeben");
    }

    // Turns whatever `control_op` throws, such as a member of the wrong type or an unknown op,
    // into a 400 with the exception's text, so a mistake in a test script shows up there instead
    // of ending the harness.
    Response control(const std::string& body) {
        json c = json::parse(body, nullptr, false);
        if (!c.is_object() || !c.contains("op")) return {400, "text/plain", "bad control"};
        try {
            return {200, "application/json", control_op(c).dump()};
        } catch (const std::exception& e) {
            return {400, "text/plain", e.what()};
        }
    }

    // Runs one scripted operation and returns its result, null where there is nothing to report.
    // Members read directly with `c[...]` are required; those read through `value` or behind
    // `contains` are optional.
    json control_op(const json& c) {
        const std::string op = c["op"];
        if (op == "calls") {
            // A call whose `done` is -1 is still waiting for its answer, so a test can observe it
            // in flight.
            std::lock_guard lock(mutex_);
            json out = json::array();
            for (const auto& r : calls_)
                out.push_back(
                    {{"cmd", r.cmd}, {"args", r.args}, {"at", r.at_ms}, {"sent", r.sent_ms}, {"done", r.done_ms}});
            return out;
        }
        if (op == "now") return now_ms();  // the clock of "at", "sent" and "done", to mark a moment
        if (op == "paths") {
            return {{"data_dir", state_->data_dir.string()},
                    {"queue", state_->queue_path.string()},
                    {"config", state_->config_path.string()},
                    {"spool", state_->spool_dir.string()},
                    {"temp", (tmp_ / "tmp").string()},
                    {"root", tmp_.path().string()},
                    {"cloud", cloud_.base_url()}};
        }
        if (op == "cloud_push" || op == "cloud_set") {
            vc_test::FakeResponse r = vc_test::FakeResponse::json(c.value("status", 200), c.value("body", json()));
            if (c.contains("text")) r = vc_test::FakeResponse::text(c.value("status", 200), c["text"]);
            // Set after the text variant, which replaces the whole response and would lose a delay
            // or hold set earlier.
            r.delay = std::chrono::milliseconds(c.value("delay_ms", 0));
            if (c.value("held", false)) {
                // Answered once "cloud_release" comes: an answer that waits for the test, not for a time.
                std::lock_guard lock(mutex_);
                // Shared between the response and `held_answers_`, so the response can go on
                // asking its gate after the list has been cleared.
                auto gate = std::make_shared<std::atomic<bool>>(false);
                held_answers_.push_back(gate);
                r.hold = [gate] { return gate->load(); };
            }
            if (op == "cloud_push")
                cloud_.push(c["method"], c["path"], std::move(r));
            else
                cloud_.set(c["method"], c["path"], std::move(r));
            return nullptr;
        }
        if (op == "cloud_release") {
            std::lock_guard lock(mutex_);
            // Opens the gates of all answers held so far. One scripted later gets a new gate and
            // needs another release.
            for (const auto& gate : held_answers_) gate->store(true);
            held_answers_.clear();
            return nullptr;
        }
        if (op == "cloud_reset") {
            cloud_.reset_route(c["method"].get<std::string>(), c["path"].get<std::string>());
            return nullptr;
        }
        if (op == "cloud_requests") {
            json out = json::array();
            for (const auto& r : cloud_.requests(c["method"].get<std::string>(), c["path"].get<std::string>()))
                out.push_back({{"target", r.target}, {"body", r.body}});
            return out;
        }
        if (op == "cloud_open_jobs") {
            cloud_.set_open_jobs(c["jobs"]);
            return nullptr;
        }
        if (op == "bind") {
            // A stored binding as a finished pairing leaves it: tokens and the tenant record.
            const std::string tenant = c["tenant"];
            proxy_core::TokenSet t{"acc-" + tenant, "ref-" + tenant, 4'000'000'000, "device-client-1"};
            // Tokens come first: if they cannot be stored, the throw leaves the settings without a
            // record for this tenant. No engine is started here; "restart_engine" does that.
            if (auto ok = state_->token_store->save_tokens(tenant, t); !ok) throw std::runtime_error("tokens");
            proxy_core::TenantRecord rec;
            rec.tenant_id = tenant;
            if (c.contains("company_name")) rec.company_name = c["company_name"].get<std::string>();
            if (c.contains("company_uuid")) rec.company_uuid = c["company_uuid"].get<std::string>();
            auto ok = state_->settings_store->update([&](proxy_core::ConfigFile& doc) { doc.tenants.push_back(rec); });
            if (!ok) throw std::runtime_error("settings");
            return nullptr;
        }
        if (op == "restart_engine") {
            // What the next start of the program does with what is stored now.
            rt_.block_on(desktop::restart_engine_if_paired(state_));
            // Tells the test whether an engine is there after the restart. Waiting is possible
            // because this runs on a connection thread and not inside a coroutine.
            return rt_.block_on(engine_running());
        }
        if (op == "unbind") {
            const std::string tenant = c["tenant"];
            // Removes the tokens only; the tenant record written by "bind" is not touched.
            if (auto ok = state_->token_store->remove(tenant); !ok) throw std::runtime_error("tokens");
            return nullptr;
        }
        if (op == "link") {
            // What a running engine reports of a binding's connection.
            const std::string tenant = c["tenant"];
            // Connection and exit are independent, so one call may set either or both. An exit
            // name other than the two below changes nothing.
            if (c.contains("connected")) state_->binding_status->set_connected(tenant, c["connected"].get<bool>());
            if (c.value("exit", "") == "revoked")
                state_->binding_status->set_exit(tenant, proxy_core::engine::BindingExit::Revoked);
            if (c.value("exit", "") == "reonboarding_required")
                state_->binding_status->set_exit(tenant, proxy_core::engine::BindingExit::ReonboardingRequired);
            return nullptr;
        }
        if (op == "engine_starting") {
            state_->engine_starting->store(c["value"].get<bool>());
            return nullptr;
        }
        if (op == "update_status") {
            // Starts from a fresh status that replaces the old one whole, so a version or message
            // left out here does not linger from an earlier call. A state name that matches none
            // of the four keeps the default state.
            desktop::UpdateStatus s;
            for (auto named : {desktop::UpdateState::idle, desktop::UpdateState::available, desktop::UpdateState::ready,
                               desktop::UpdateState::failed})
                if (desktop::update_state_text(named) == c["state"].get<std::string>()) s.state = named;
            if (c.contains("version") && c["version"].is_string()) s.version = c["version"].get<std::string>();
            if (c.contains("message") && c["message"].is_string()) s.message = c["message"].get<std::string>();
            (void)state_->update_status.with([&](desktop::UpdateStatus& v) { v = s; });
            return nullptr;
        }
        if (op == "dialog_answer") {
            std::lock_guard lock(mutex_);
            dialog_answers_.push_back(c["value"]);
            return nullptr;
        }
        if (op == "opened_urls") {
            std::lock_guard lock(mutex_);
            return opened_urls_;
        }
        if (op == "revealed") {
            std::lock_guard lock(mutex_);
            return revealed_;
        }
        if (op == "restarts") return app_->restarts.load();
        throw std::runtime_error("unknown op " + op);
    }

    // Looks at the slot while holding its lock, so the answer is not taken in the middle of a
    // change made under the same lock.
    runtime::Task<bool> engine_running() {
        auto slot = co_await state_->engine.lock();
        co_return slot->has_value();
    }

    fs::path dist_;
    // Zero point of the times in `calls_` and of "now".
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    vc_test::FakeCloud cloud_;
    // Separate from `cloud_`, so update requests do not show up in "cloud_requests".
    vc_test::FakeCloud feed_{vc_test::FakeCloudTls{}};
    vc_test::TempDir tmp_;
    std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
    // Has to stay above `dispatcher_`: members are initialised in the order of their declaration,
    // and the dispatcher takes this runtime's executor.
    runtime::Runtime rt_{4};
    std::shared_ptr<desktop::AppState> state_;
    std::shared_ptr<HarnessApp> app_ = std::make_shared<HarnessApp>();
    desktop::CommandDispatcher dispatcher_{rt_.executor(), desktop::program_commands()};

    // Guards the containers below, which connection threads read and change at the same time.
    std::mutex mutex_;
    std::vector<CallRecord> calls_;
    std::vector<std::string> opened_urls_;
    std::vector<std::string> revealed_;
    std::deque<json> dialog_answers_;
    // Connections of restart calls, kept open while the harness runs.
    std::vector<int> held_;
    std::vector<std::shared_ptr<std::atomic<bool>>> held_answers_;  // of "cloud_push" with "held"
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dist;
    int port = 0;
    // Flags come in pairs with their value: an unknown flag is skipped together with its value,
    // and a last flag without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--dist") dist = argv[i + 1];
        if (flag == "--port") port = std::atoi(argv[i + 1]);
    }
    if (dist.empty() || !fs::exists(dist / "index.html")) {
        std::fprintf(stderr, "usage: vc_page_harness --dist DIR [--port N] (DIR holds index.html)\n");
        return 2;
    }

    // Built before the socket listens, so the first request already finds the state. Connection
    // threads share ownership of it.
    auto harness = std::make_shared<Harness>(dist);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a new harness bind the same fixed port while old connections on it are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Reachable from this machine only.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    // With port 0 the kernel picks a free port; `addr` has to be read back to learn which one.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("http://127.0.0.1:%u/\n", ntohs(addr.sin_port));
    // Output into a pipe is buffered, so without the flush the test would wait for the address in
    // vain. The socket already listens, so a connection made right after reading it is queued
    // until it is accepted.
    std::fflush(stdout);

    std::thread acceptor([listener, harness] {
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            // One thread per connection, because `serve` blocks until a command has replied. A
            // command may be waiting for a held cloud answer, and the "cloud_release" that frees
            // it arrives on another connection; served one after the other, the two would wait for
            // each other.
            std::thread([harness, fd] { harness->serve(fd); }).detach();
        }
    });
    acceptor.detach();

    // The test owns the harness through its stdin: when it goes, so does the harness.
    for (std::string line; std::getline(std::cin, line);) {
    }
    // `_Exit` does not promise to write out buffered output, so it is flushed by hand.
    std::fflush(stdout);
    // Connection threads may still be waiting on the dispatcher: end without unwinding them.
    std::_Exit(0);
}
