// The local data purge: it reaches across the queue, the settings file and the token store.
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/error_text.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/store/token_store.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/store/queue.hpp"

namespace proxy_core {
namespace {

namespace fs = std::filesystem;

// The page gets the cause in German; the system's English goes to the log.
PurgeError io_at(const fs::path& path, const std::error_code& ec) {
    spdlog::warn("Entfernen fehlgeschlagen ({}): {}", path.string(), ec.message());
    return {PurgeError::Io, platform::german_error_text(ec), path};
}

// A missing file is fine; anything else that stops the removal is not.
std::expected<void, PurgeError> remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_at(path, ec));
    return {};
}

// A missing folder counts as removed, so a purge that stopped halfway can be run again. After an
// error, part of the tree may already be gone.
std::expected<void, PurgeError> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_at(path, ec));
    return {};
}

}  // namespace

// For Config and Queue the detail is the full message of the inner error, so prefixes add up, as
// in "Konfigurationsfehler: I/O-Fehler: ...".
std::string PurgeError::message() const {
    switch (kind) {
        case Config:
            return "Konfigurationsfehler: " + detail;
        case Io:
            return "I/O-Fehler bei " + path.string() + ": " + detail;
        case Token:
            return "Token-Fehler: " + detail;
        case Queue:
            return "Warteschlangen-Fehler: " + detail;
    }
    return detail;
}

// A file in a result folder takes that whole folder with it, another file below the spool goes
// alone, and one outside the spool is left. Nothing is reported, so a purge goes on when an
// attachment cannot be removed.
void remove_attachment(const fs::path& spool_dir, const fs::path& file) noexcept {
    try {
        std::error_code ec;
        // Gives a folder only if it lies directly in the spool and is named by a UUID, so
        // remove_all cannot reach the spool itself.
        if (auto dir = spool_dir_containing(spool_dir, file)) {
            fs::remove_all(*dir, ec);
            return;
        }
        const fs::path spool = fs::weakly_canonical(spool_dir, ec);
        if (ec) return;
        const fs::path target = fs::weakly_canonical(file, ec);
        if (ec) return;
        // Both paths are resolved first, which takes out links and "..". With the spool at /s, the
        // file /s/a/../../x.pdf becomes /x.pdf, its relative path starts with ".." and it stays.
        auto rel = target.lexically_relative(spool);
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") fs::remove(file, ec);
    } catch (...) {
        // A name that is not valid text, or no memory: leave the file where it is.
    }
}

// Goes through queue, attachments, settings and tokens, and an error in the queue, settings or
// token step ends it. When the queue step fails, the tenant is still in the settings and the purge
// can be repeated.
std::expected<void, PurgeError> purge_binding(proxy_core::Queue& queue, const SettingsStore& store, TokenStore& tokens,
                                              const fs::path& spool_dir, std::string_view tenant_id,
                                              const Queue::ResultFilesRemover& remove_files) {
    // Comes first because the paths of the attachments are the result of deleting the rows.
    auto attachments = queue.delete_tenant_rows(tenant_id, remove_files);
    if (!attachments) return std::unexpected(PurgeError{PurgeError::Queue, attachments.error().message(), {}});
    for (const auto& path : *attachments) remove_attachment(spool_dir, path);

    {
        // Held from the read to the write, so that a change saved by another thread in between is
        // not overwritten; released before the tokens are touched.
        std::lock_guard guard(store.lock());
        auto document = store.read();
        if (!document) return std::unexpected(PurgeError{PurgeError::Config, document.error().message(), {}});
        // Removes every record with this id. If there is none, the document is written back
        // unchanged and the purge goes on to the tokens.
        std::erase_if(document->tenants, [&](const TenantRecord& t) { return t.tenant_id == tenant_id; });
        if (auto written = store.write(*document); !written)
            return std::unexpected(PurgeError{PurgeError::Config, written.error().message(), {}});
    }

    return purge_tokens_only(tokens, tenant_id);
}

std::expected<void, PurgeError> purge_tokens_only(TokenStore& tokens, std::string_view tenant_id) {
    if (auto removed = tokens.remove(tenant_id); !removed)
        return std::unexpected(PurgeError{PurgeError::Token, removed.error().message, {}});
    return {};
}

// Stops at the first removal that fails. The file steps accept what is already missing, so a
// second run can pick up after a failure.
std::expected<void, PurgeError> purge_all(const fs::path& queue_db, const SettingsStore& store, TokenStore& tokens,
                                          const fs::path& spool_dir, const fs::path& archive_dir,
                                          const Queue::ResultFilesRemover& remove_files) {
    // This call reads the queue database and therefore has to run before its files are deleted. A
    // failure is only logged: unreadable results must not keep the rest of the data from being
    // removed.
    if (remove_files)
        if (auto listed = result_devices_readonly(queue_db, remove_files); !listed)
            spdlog::warn("Ergebnisse für das Löschen archivierter Dateien nicht lesbar: {}", listed.error().message());
    // SQLite in WAL mode can hold recent rows in the -wal file, so deleting the database file
    // alone would leave data behind.
    for (const auto& path : {queue_db, fs::path(queue_db.string() + "-wal"), fs::path(queue_db.string() + "-shm")})
        if (auto removed = remove_file(path); !removed) return removed;

    std::error_code ec;
    // With the file gone, the next store.read() gives a default document.
    fs::remove(store.path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(
            PurgeError{PurgeError::Config, ConfigError{ConfigError::Io, ec.message(), ec}.message(), {}});

    if (auto cleared = tokens.clear_all(); !cleared)
        return std::unexpected(PurgeError{PurgeError::Token, cleared.error().message, {}});

    if (auto removed = remove_tree(spool_dir); !removed) return removed;
    // The spool is made again, empty and private, so it is there for later attachments; the
    // archive folder is not. A set error code means failure here.
    if (auto made = create_private_dirs(spool_dir)) return std::unexpected(io_at(spool_dir, made));

    return remove_tree(archive_dir);
}

}  // namespace proxy_core
