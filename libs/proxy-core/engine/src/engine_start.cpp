/*
 * Brings up one engine run: it opens the queue, settles which bindings may run, brings the queue
 * and the settings file in line with them, then spawns the tasks and hands the shared state to the
 * main loop. `records` and `bound` pass through the whole reconciliation, and each step relies on
 * what the one before left in them. Every binding that remains gets an upload worker and a cloud
 * link, and each device with a connector in the registry gets a connector task, all in one task
 * group. Link events and device results reach the main loop through two channels.
 */
#include "proxy_core/engine/engine_start.hpp"

#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine_ctx.hpp"
#include "log.hpp"
#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "engine_main.hpp"
#include "engine_routing.hpp"
#include "proxy_core/engine/engine_upload.hpp"
#include "runtime/blocking.hpp"

namespace proxy_core::engine {

using detail::log;

// ---- reconciliation -----------------------------------------------------------------------------------------

namespace {

// The pointer refers into the vector, so it must not be used after records are added or erased.
const TenantRecord* find_record(const std::vector<TenantRecord>& records, std::string_view tenant_id) {
    for (const auto& r : records)
        if (r.tenant_id == tenant_id) return &r;
    return nullptr;
}

bool holds_pending_results(Queue& queue, const std::string& tenant_id) {
    auto pending = queue.results_pending_upload(tenant_id);
    // Unreadable: kept, a record is never dropped on a failed read.
    return !pending || !pending->empty();
}

}  // namespace

void prune_unbound_tenants(Queue& queue, const SettingsStore& store, std::vector<TenantRecord>& records,
                           const std::set<std::string>& bound) {
    // With an empty set every record would count as unbound, and those without a company and
    // without waiting results would all be removed.
    if (bound.empty()) return;
    // A record without tokens that knows its company waits for re-pairing or removal by the user; only one
    // that can prove nothing and holds nothing goes.
    std::set<std::string> gone;
    // The queue is asked last, just for records that are unbound and have no company.
    for (const auto& r : records)
        if (!bound.contains(r.tenant_id) && !r.company_uuid && !holds_pending_results(queue, r.tenant_id))
            gone.insert(r.tenant_id);
    if (gone.empty()) return;
    std::erase_if(records, [&](const TenantRecord& r) { return gone.contains(r.tenant_id); });
    // The same id set is applied to the file as to memory. If the write fails, the records are
    // gone for this run but stay in the file, where the next start finds them again.
    auto written = store.update([&](ConfigFile& doc) {
        std::erase_if(doc.tenants, [&](const TenantRecord& r) { return gone.contains(r.tenant_id); });
    });
    if (!written) log().warn("Bindungs-Reste konnten nicht dauerhaft entfernt werden: {}", written.error().message());
    log().info("Bindungs-Reste ohne Tokens entfernt count={}", gone.size());
}

void replace_duplicate_bindings(Queue& queue, const SettingsStore& store, TokenStore& tokens,
                                const std::filesystem::path& spool_dir, std::vector<TenantRecord>& records,
                                std::set<std::string>& bound, EventBuffer& events) {
    // The newest pairing of a company is the last bound record naming it.
    std::map<std::string, std::string> winner;  // company -> tenant
    // Later records overwrite earlier ones. With t1 and t2 of company A and t3 of company B, all
    // bound, the winners are t2 for A and t3 for B.
    for (const auto& r : records)
        if (r.company_uuid && bound.contains(r.tenant_id)) winner[*r.company_uuid] = r.tenant_id;
    std::vector<std::pair<std::string, std::string>> replaced;  // (old tenant, new tenant)
    // In that example the pair (t1, t2) is noted. An old record need not be bound to be replaced;
    // it is enough that a bound winner of its company exists. The pairs are collected first
    // because the loop below erases from `records`, which must not happen while iterating over it.
    for (const auto& r : records) {
        if (!r.company_uuid) continue;
        auto it = winner.find(*r.company_uuid);
        if (it == winner.end() || it->second == r.tenant_id) continue;
        replaced.emplace_back(r.tenant_id, it->second);
    }
    for (const auto& [old_tenant, new_tenant] : replaced) {
        auto pending = queue.results_pending_upload(old_tenant);
        if (!pending) {
            log().warn("Ersetzte Bindung: Ergebnisse nicht lesbar, Bindung bleibt: {} tenant_id={}",
                       pending.error().message(), old_tenant);
            continue;
        }
        bool all_moved = true;
        std::uint64_t moved = 0;
        for (const auto& row : *pending) {
            // Three outcomes: an error blocks the removal of the old binding, true counts as
            // moved, and false (no row changed) does neither.
            auto changed = queue.rebind_result(row.uuid, new_tenant);
            if (!changed) {
                log().warn("Ergebnis der ersetzten Bindung nicht übernommen: {} result_id={}",
                           changed.error().message(), row.uuid.to_string());
                all_moved = false;
            } else if (*changed) {
                ++moved;
            }
        }
        // Until every waiting result has its new binding the old one stays, results and all.
        if (!all_moved) continue;
        // The purge has to follow the move, so that no waiting result is still under the old
        // tenant. If it fails, the tenant stays in `records` and, if it was there, in `bound`,
        // although its results already belong to the new binding.
        if (auto purged = purge_binding(queue, store, tokens, spool_dir, old_tenant, archived_files_remover(store));
            !purged) {
            log().warn("Ersetzte Bindung konnte nicht entfernt werden: {} tenant_id={}", purged.error().message(),
                       old_tenant);
            continue;
        }
        std::erase_if(records, [&](const TenantRecord& r) { return r.tenant_id == old_tenant; });
        // Erased here as well, so that the later steps take the old tenant as unbound and
        // Engine::start spawns no worker or link for it.
        bound.erase(old_tenant);
        log().info("Bindung derselben Praxis ersetzt tenant_id={} ersetzt_durch={} ergebnisse={}", old_tenant,
                   new_tenant, moved);
        events.push_for_tenant(new_tenant, EventLevel::info, "binding_replaced",
                               fmt::format("Frühere Verbindung derselben Praxis ersetzt, wartende Ergebnisse "
                                           "übernommen: {}",
                                           moved));
    }
}

void rebind_unbound_results(Queue& queue, const std::vector<TenantRecord>& records, const std::set<std::string>& bound,
                            EventBuffer& events) {
    // Without a bound tenant there is no possible receiver, so the results stay as they are and no
    // event is raised.
    if (bound.empty()) return;
    auto pending = queue.results_pending_upload_all();
    if (!pending) {
        log().warn("Ergebnisse ohne Bindung konnten nicht gelesen werden: {}", pending.error().message());
        return;
    }
    std::uint64_t rebound = 0, waiting = 0;
    for (const auto& row : *pending) {
        if (row.tenant_id && bound.contains(*row.tenant_id)) continue;
        // Only a binding of the result's own company may take it; without a known company it waits.
        const TenantRecord* own = row.tenant_id ? find_record(records, *row.tenant_id) : nullptr;
        // Example: a result of unbound t1 (company A) with t2 of company A bound has the one
        // receiver t2 and moves there. With no bound tenant of A it waits. Two receivers can occur
        // when replace_duplicate_bindings could not clear a duplicate; the result then waits too,
        // since nothing here could decide between them.
        std::vector<std::string> receivers;
        if (own && own->company_uuid)
            for (const auto& r : records)
                if (bound.contains(r.tenant_id) && r.company_uuid == own->company_uuid)
                    receivers.push_back(r.tenant_id);
        if (receivers.size() != 1) {
            ++waiting;
            continue;
        }
        // A result that stays behind because of an error counts as waiting; one for which the
        // queue reports no change counts as neither waiting nor rebound.
        auto changed = queue.rebind_result(row.uuid, receivers.front());
        if (!changed) {
            log().warn("Ergebnis konnte nicht neu zugeordnet werden: {} result_id={}", changed.error().message(),
                       row.uuid.to_string());
            ++waiting;
        } else if (*changed) {
            ++rebound;
        }
    }
    if (rebound > 0) {
        log().info("Ergebnisse ohne Bindung derselben Praxis zugeordnet count={}", rebound);
        events.push_entry(std::nullopt, EventLevel::info, "results_rebound",
                          fmt::format("Ergebnisse ohne Account neu zugeordnet: {}", rebound));
    }
    if (waiting > 0) {
        log().warn("Ergebnisse warten auf ihren Account count={}", waiting);
        events.push_entry(std::nullopt, EventLevel::warn, "results_waiting_for_account",
                          fmt::format("Ergebnisse warten auf die Neu-Aktivierung ihres Accounts: {}", waiting));
    }
}

void fail_jobs_without_binding(Queue& queue, const std::set<std::string>& bound, EventBuffer& events) {
    // Unlike the pruning and the rebinding, this step does not stop at an empty set: the empty
    // list goes to the queue as well. It has to see the final `bound`, after replaced and foreign
    // bindings have left it.
    const std::vector<std::string> tenants(bound.begin(), bound.end());
    auto failed = queue.fail_jobs_without_binding(tenants, kAccountGone, now_secs());
    if (!failed) {
        log().warn("Aufträge ohne Bindung konnten nicht abgeschlossen werden: {}", failed.error().message());
        return;
    }
    if (*failed == 0) return;
    log().info("Offene Aufträge ohne Bindung abgeschlossen count={}", *failed);
    events.push_entry(std::nullopt, EventLevel::warn, "jobs_without_binding_failed",
                      fmt::format("Aufträge ohne Account abgeschlossen: {}", *failed));
}

void sweep_orphan_spool_dirs(Queue& queue, const std::filesystem::path& spool_dir,
                             std::filesystem::file_time_type run_started) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(spool_dir, ec);
    // A spool folder that does not exist or cannot be opened ends the sweep quietly; there is
    // nothing to tidy then.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        // The entry's name is taken as the id of a result. Entries whose name does not parse as a
        // Uuid are left alone.
        const auto id = Uuid::parse(path.filename().string());
        if (!id) continue;
        std::error_code tec;
        const auto changed = fs::last_write_time(path, tec);
        if (tec || changed >= run_started) continue;  // of this run, or unreadable: not ours to judge
        // A folder goes only when the queue clearly answers that it has no such result. A failed
        // lookup keeps it, because deleting then could take the files of a result that still
        // exists.
        auto exists = queue.result_exists(*id);
        if (!exists) {
            log().warn("result_exists Fehler: {}", exists.error().message());
            continue;
        }
        if (*exists) continue;
        log().debug("Spool-Waise gefunden, wird gelöscht");
        std::error_code rec;
        fs::remove_all(path, rec);
        if (rec) log().warn("Spool-Waise konnte nicht gelöscht werden: {}", rec.message());
    }
}

// ---- identity -----------------------------------------------------------------------------------------------

runtime::Task<bool> fetch_binding_info(std::string tenant_id, std::string base_url, std::vector<TenantRecord>& records,
                                       http::Client client, std::shared_ptr<TokenManager> tokens,
                                       const SettingsStore& store) {
    // The answer is false only if apply_identity refuses the company. Every failure to get a token
    // or an answer from the cloud gives true, so an outage does not stop a binding; it then runs
    // with the identity already in its record.
    auto token = co_await tokens->valid_access_token();
    if (!token) {
        log().warn("Cloud-Auskunft übersprungen: kein gültiges Access-Token tenant_id={}", tenant_id);
        co_return true;
    }
    auto me = co_await get_me(base_url, client, *token);
    if (!me) {
        const PostError err = me.error();
        if (err.kind == PostError::Kind::Unauthorized) {
            // A rejected token gets one forced refresh and one more request. If that request fails
            // too, for whatever reason, the binding goes on without new information.
            auto fresh = co_await tokens->force_refresh();
            if (!fresh) {
                log().warn("Cloud-Auskunft: Token-Refresh fehlgeschlagen tenant_id={}", tenant_id);
                co_return true;
            }
            me = co_await get_me(base_url, client, *fresh);
            if (!me) co_return true;
        } else if (err.kind == PostError::Kind::Revoked) {
            log().warn("Cloud-Auskunft: Gerät ist widerrufen tenant_id={}", tenant_id);
            co_return true;
        } else {
            log().warn("Cloud-Auskunft nicht abrufbar: {} tenant_id={}", err.logged(), tenant_id);
            co_return true;
        }
    }
    // The settings file is written durably: on the blocking pool.
    auto apply = [&store, &records, &tenant_id, &me] {
        // The last contact is written only after the identity was accepted, so a foreign company's
        // answer leaves no trace in the record.
        if (!apply_identity(store, records, tenant_id, me->identity)) return false;
        apply_last_seen(store, records, tenant_id, me->last_seen_at);
        return true;
    };
    // The lambda refers to locals of this coroutine. Awaiting it here keeps them alive until the
    // pool thread is done; it must not be started and left running.
    co_return co_await runtime::spawn_blocking(std::move(apply));
}

// ---- start --------------------------------------------------------------------------------------------------

namespace {

// A binding whose cloud names another company than the one it was paired with: it does not run, its tokens go
// and its record and results wait for a re-pairing or the user.
void stop_foreign_identity(TokenStore& tokens, BindingStatusMap& status, EventBuffer& events,
                           const std::string& tenant_id) {
    // A failed token purge is just logged: the exit status is set anyway and the caller drops the
    // binding from `bound`, so it does not run either way.
    if (auto purged = purge_tokens_only(tokens, tenant_id); !purged)
        log().warn("purge_tokens_only fehlgeschlagen: {} tenant_id={}", purged.error().message(), tenant_id);
    status.set_exit(tenant_id, BindingExit::ReonboardingRequired);
    events.push_for_tenant(tenant_id, EventLevel::warn, "binding_company_changed", std::string(kCompanyChanged));
}

// The shared pointer is held by value, so the connector stays alive in the coroutine frame while
// its run is suspended.
runtime::Task<void> connector_task(std::shared_ptr<Connector> connector, DeviceConfig device, ResultSender results) {
    auto ended = co_await connector->run(std::move(device), std::move(results));
    if (!ended) log().warn("Rorizaror-Run-Task beendet: {}", ended.error().message());
}

}  // namespace

// The three error returns (queue, HTTP client, settings file) all come before the first task is
// spawned, so a failed start leaves no task to be stopped. `config` is taken by value because
// lambdas refer to it across the awaits.
runtime::Task<std::expected<EngineHandle, EngineError>> Engine::start(EngineConfig config) {
    // Taken before the queue is opened, and from the file clock, so that sweep_orphan_spool_dirs
    // can compare it directly with a folder's write time and spare whatever this run creates.
    const auto run_started = std::filesystem::file_time_type::clock::now();
    log().info("engine.start");
    std::optional<QueueRecovery> recovered;
    auto open = [&config, &recovered] { return Queue::open_checked(config.queue_path, config.spool_dir, recovered); };
    auto opened = co_await runtime::spawn_blocking(std::move(open));
    if (!opened) {
        log().error("Queue-DB konnte nicht geöffnet werden: {} ({})", opened.error().message(), opened.error().detail);
        co_return std::unexpected(EngineError{EngineError::Kind::Queue, opened.error().message()});
    }
    // One queue object is shared by the lane, the upload workers, the links and the main loop's
    // context.
    auto queue = std::make_shared<Queue>(std::move(*opened));
    auto lane = QueueLane::create(queue);
    if (recovered && config.events)
        config.events->push_entry(std::nullopt, EventLevel::warn, "queue_recovered", recovered->message());

    std::optional<http::Client> client = config.http_client;
    if (!client) {
        auto made = http::Client::create();
        if (!made) co_return std::unexpected(EngineError{EngineError::Kind::Http, made.error().message});
        client.emplace(std::move(*made));
    }

    auto devices = build_device_map(config.devices);
    // Holds an entry just for devices of kind "gdt" and is shared by all uploaders; a device of
    // another kind is simply missing from it.
    auto kinds = std::make_shared<std::map<std::string, std::string>>();
    for (const auto& d : config.devices)
        if (d.kind == "gdt") (*kinds)[d.device.id] = "gdt";

    // A settings file that cannot be read must not look like one without bindings: the reconciliation would
    // fail every job and leave every result without its account.
    auto read = [&config] { return config.settings_store->read(); };
    auto file = co_await runtime::spawn_blocking(std::move(read));
    if (!file) co_return std::unexpected(EngineError{EngineError::Kind::Settings, file.error().message()});
    std::vector<TenantRecord> records = std::move(file->tenants);

    std::set<std::string> bound;
    // Starts with every configured binding and shrinks from here on: foreign companies and
    // replaced duplicates are taken out. config.bindings itself stays unchanged, which is why the
    // loop that spawns the tasks checks `bound` again.
    for (const auto& b : config.bindings) bound.insert(b.tenant_id);
    // The identities first: which company each binding holds decides everything after.
    for (const auto& binding : config.bindings) {
        // The bindings are asked one after another, so just one call at a time changes `records`.
        const bool own = co_await fetch_binding_info(binding.tenant_id, config.base_url, records, *client,
                                                     binding.tokens, *config.settings_store);
        if (!own) {
            auto stop = [&config, &binding] {
                stop_foreign_identity(*config.token_store, *config.binding_status, *config.events, binding.tenant_id);
            };
            co_await runtime::spawn_blocking(std::move(stop));
            bound.erase(binding.tenant_id);
        }
    }
    // The reconciliation writes the queue and the settings file: on the lane, where the queue's calls run.
    co_await lane->run([&] {
        // The order matters. Duplicates are replaced before the rebinding, because two bound
        // tenants of one company would leave a result waiting instead of giving it a single
        // receiver. Jobs are failed last, when `bound` no longer changes.
        prune_unbound_tenants(*queue, *config.settings_store, records, bound);
        replace_duplicate_bindings(*queue, *config.settings_store, *config.token_store, config.spool_dir, records,
                                   bound, *config.events);
        rebind_unbound_results(*queue, records, bound, *config.events);
        fail_jobs_without_binding(*queue, bound, *config.events);
    });
    // Computed after the reconciliation, so replaced duplicates are no longer among the records. A
    // tenant that knows its company but is not bound counts as paused, for example one stopped
    // because its cloud named another company.
    std::set<std::string> paused;
    for (const auto& r : records)
        if (r.company_uuid && !bound.contains(r.tenant_id)) paused.insert(r.tenant_id);

    const runtime::Executor ex = co_await boost::asio::this_coro::executor;
    auto tasks = runtime::TaskGroup::create(ex);
    auto hellos = std::make_shared<HelloMap>();
    // Each link gets a copy of the sender. The start gives up its own after the loop, so that just
    // the links hold the sending side.
    auto [link_tx, link_rx] = runtime::channel<TenantLinkEvent>(kLinkCapacity);
    std::map<std::string, BindingRuntime> runtimes;
    std::map<std::string, runtime::Notify> poll_now;
    std::map<std::string, runtime::Sender<Uuid>> uploads;

    for (const auto& binding : config.bindings) {
        if (!bound.contains(binding.tenant_id)) continue;
        std::optional<std::string> company;
        for (const auto& r : records)
            if (r.tenant_id == binding.tenant_id) {
                company = r.company_uuid;
                break;
            }
        {
            // Built outside the lock, which is then held for the insertion alone; links started
            // for earlier bindings share this map. The entry has to be there before this binding's
            // own link starts below.
            HelloPayload payload =
                hello_payload(config.devices, company, config.app_version, config.settings.abruf_sekunden);
            std::lock_guard lock(hellos->mutex);
            hellos->payloads.insert_or_assign(binding.tenant_id, std::move(payload));
        }

        BindingRuntime rt;
        rt.tokens = binding.tokens;
        // The receiver goes to the upload worker. The sender ends up in two places, the engine
        // handle's map and the binding's runtime, so both can hand result ids to the same worker.
        auto [ids_tx, ids_rx] = runtime::channel<Uuid>(kUploadCapacity);
        // Filled by position: the values must stay in the order of the Uploader's fields.
        auto uploader = std::make_shared<Uploader>(Uploader{config.base_url,
                                                            config.upload_initial_backoff,
                                                            config.upload_max_backoff,
                                                            config.upload_max_attempts,
                                                            binding.tokens,
                                                            *client,
                                                            kinds,
                                                            {}});
        UploadWorkerParts worker;
        worker.tenant_id = binding.tenant_id;
        worker.sweep_interval = config.upload_sweep_interval;
        worker.retry_initial = config.upload_retry_initial;
        worker.retry_max = config.upload_retry_max;
        worker.queue = queue;
        worker.lane = lane;
        worker.uploader = std::move(uploader);
        worker.status_notify = rt.status_notify;
        worker.events = config.events;
        worker.sweep_now = rt.sweep_now;
        // The worker and the binding's runtime hold the same lookups object, so it has to be
        // created before the worker's parts are moved away.
        rt.ahead = make_lookups_ahead();
        worker.ahead = rt.ahead;
        rt.worker = tasks->spawn(upload_worker(std::move(worker), std::move(ids_rx)));

        PollTask poll(link_tx);
        poll.tenant_id = binding.tenant_id;
        poll.base_url = config.base_url;
        poll.jitter = config.link_jitter;
        poll.request_timeout = config.link_request_timeout;
        poll.initial_backoff = config.link_initial_backoff;
        poll.max_backoff = config.link_max_backoff;
        poll.tokens = binding.tokens;
        poll.hellos = hellos;
        poll.queue = queue;
        poll.lane = lane;
        poll.status_notify = rt.status_notify;
        poll.event_log = config.events;  // refused status reports reach the user
        // The run's one client for hello, status reports and job lists too: what it trusts holds for every request.
        poll.client = *client;
        rt.link.emplace(CloudLink::start(std::move(poll), *tasks));

        // The handle's copies are taken here because `ids_tx` and then `rt` are moved in the lines
        // that follow.
        poll_now.insert_or_assign(binding.tenant_id, rt.link->poll_now);
        uploads.insert_or_assign(binding.tenant_id, ids_tx);
        rt.uploads.emplace(std::move(ids_tx));
        runtimes.insert_or_assign(binding.tenant_id, std::move(rt));
    }
    { auto dropped = std::move(link_tx); }

    // As with the links, each connector task gets a copy of the sender and the start gives up its
    // own afterwards.
    auto [result_tx, result_rx] = runtime::channel<IncomingResult>(kUploadCapacity);
    // Runs before the first connector is spawned, so no device result of this run can arrive
    // during the sweep.
    co_await lane->run([&] { sweep_orphan_spool_dirs(*queue, config.spool_dir, run_started); });
    std::vector<runtime::TaskHandle> connectors;
    for (const auto& entry : config.devices) {
        // A device without a registry or without a connector for its kind is skipped without a
        // message. It still stays among the configured devices and so in the hello payloads of the
        // accounts it is released to.
        auto connector = config.registry ? config.registry->get(entry.kind) : nullptr;
        if (!connector) continue;
        connectors.push_back(tasks->spawn(connector_task(std::move(connector), entry.device, result_tx)));
    }
    { auto dropped = std::move(result_tx); }

    // The stop signal runs from the handle to the main loop, the exit report from the main loop to
    // the handle.
    auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
    auto [exit_tx, exit_rx] = runtime::oneshot<EngineExit>();

    EngineCtx ctx;
    ctx.queue = queue;
    ctx.lane = lane;
    ctx.spool_dir = config.spool_dir;
    ctx.archive_dir = config.archive_dir;
    ctx.devices = std::move(devices);
    ctx.registry = config.registry;
    // From here on the runtimes belong to the main loop's context. The handle works with
    // `poll_now` and `uploads`, which were filled separately for that reason.
    ctx.bindings = std::move(runtimes);
    ctx.binding_records = std::move(records);
    ctx.paused_tenants = std::move(paused);
    ctx.events = config.events;
    ctx.binding_status = config.binding_status;
    ctx.settings = config.settings;
    ctx.app_version = std::make_shared<const std::string>(config.app_version);
    // Kept in full beside the device map, since refresh_hello_payload rebuilds a binding's device
    // list from these entries.
    ctx.configured_devices = config.devices;
    ctx.hellos = hellos;
    ctx.token_store = config.token_store;
    ctx.settings_store = config.settings_store;
    ctx.timeout_check_interval = config.timeout_check_interval;
    ctx.busy_retry_default = config.busy_retry_default;
    ctx.test_job_timeouts = config.test_job_timeouts;
    ctx.test_busy_retries = config.test_busy_retries;
    ctx.retention_interval = config.retention_interval;
    ctx.upload_sweep_interval = config.upload_sweep_interval;
    // Copied, not moved: the main loop is spawned into this group below and the handle takes the
    // group at the end.
    ctx.tasks = tasks;

    MainLoopParts parts{std::move(connectors), std::move(link_rx), std::move(result_rx), std::move(stop_rx),
                        std::move(exit_tx)};
    // Spawned last, when every channel end and the whole context are ready. Events and results
    // sent by tasks that are already running wait in their channels until then.
    runtime::TaskHandle main = tasks->spawn(engine_main_loop(std::move(ctx), std::move(parts)));
    log().info("Engine gestartet devices={} bindings={} base_url={}", config.devices.size(), config.bindings.size(),
               config.base_url);
    co_return EngineHandle(std::move(stop_tx), std::move(exit_rx), std::move(poll_now), std::move(uploads),
                           std::move(hellos), std::move(main), std::move(tasks));
}

}  // namespace proxy_core::engine
