// The updater against real parts: a feed and package server on 127.0.0.1 over https with the test CA, key pairs
// made by minisign during the test, real tar.gz packages of an install tree, and the state on a temp folder.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/updater/install.hpp"
#include "desktop/updater/updater.hpp"
#include "../data_app.hpp"
#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace desktop_test {

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A minisign key pair without a password, made by Debian's minisign.
struct KeyPair {
    std::filesystem::path pub, sec;
    KeyPair(const std::filesystem::path& dir, const std::string& name)
        : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
        std::filesystem::create_directories(dir);
        run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1");
    }
    std::string config_key() const { return base64(vc_test::read_file(pub)); }
    // Base64 of the signature file, as the feed carries it.
    std::string sign(const std::filesystem::path& file, const std::string& trusted, bool legacy = false) const {
        const auto sig = file.string() + ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" + file.string() +
            "' -x '" + sig + "' -t '" + trusted + "' >/dev/null 2>&1");
        return base64(vc_test::read_file(sig));
    }
};

inline std::string stand_in(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// An install tree as `cmake --install` leaves it: bin/<exe> (a script that prints its version) and the
// manifest listing both.
inline void make_tree(const std::filesystem::path& prefix, const std::string& version) {
    std::filesystem::create_directories(prefix / "bin");
    vc_test::write_file(prefix / "bin/vartel-connect", stand_in(version));
    ::chmod((prefix / "bin/vartel-connect").c_str(), 0755);
    vc_test::write_file(prefix / desktop::updater::kTreeMarker, std::string(desktop::updater::kManifestHeader) +
                                                                    "\nbin/vartel-connect\n" +
                                                                    std::string(desktop::updater::kTreeMarker) + "\n");
}

// One entry of a package made with libarchive.
struct Entry {
    enum Kind { file, dir, symlink, hardlink, fifo };
    Kind kind = file;
    std::string name;
    std::string data;    // a file's bytes
    std::string target;  // a link's target
    mode_t perm = 0644;
};

// The entries of an install tree of `version` (what make_tree lays out).
inline std::vector<Entry> tree_entries(const std::string& version) {
    return {{Entry::dir, "bin/", "", "", 0755},
            {Entry::file, "bin/vartel-connect", stand_in(version), "", 0755},
            {Entry::dir, "share/", "", "", 0755},
            {Entry::dir, "share/vartel-connect/", "", "", 0755},
            {Entry::file, std::string(desktop::updater::kTreeMarker), version + "\n", "", 0644}};
}

// A tar.gz of `entries`, names and kinds exactly as given.
inline std::filesystem::path write_package(const std::filesystem::path& out, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_perm(en, e.perm);
        archive_entry_set_mtime(en, 1700000000, 0);
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::dir:
                archive_entry_set_filetype(en, AE_IFDIR);
                break;
            case Entry::symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.target.c_str());
                break;
            case Entry::hardlink:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.target.c_str());
                break;
            case Entry::fifo:
                archive_entry_set_filetype(en, AE_IFIFO);
                break;
        }
        if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == Entry::file && !e.data.empty() &&
            archive_write_data(a, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size()))
            throw std::runtime_error(archive_error_string(a));
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Every file and folder under `root` with a file's bytes ("/" for a folder, "-> target" for a link).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink())
            out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "/";
        else
            out[rel] = vc_test::read_file(it->path());
    }
    return out;
}

// What the program at `exe` prints (a tree's stand-in program prints its version).
inline std::string program_output(const std::filesystem::path& exe) {
    std::string out;
    if (FILE* p = ::popen(("'" + exe.string() + "' 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// A tar.gz of the tree at `prefix`.
inline std::filesystem::path pack(const std::filesystem::path& prefix, const std::filesystem::path& out) {
    run("tar -C '" + prefix.string() + "' -czf '" + out.string() + "' .");
    return out;
}

class UpdateFixture : public ::testing::Test {
protected:
    UpdateFixture() {
        std::filesystem::create_directories(tmp / "data");
        ca_file = feed.write_ca_file(tmp.path());
        state = make_state("1.0.0");
        app->registered = state;
        app->data_dir = tmp / "data";
        desktop::updater::Config c;
        c.update_base = feed.base_url();
        c.pubkey = keys.config_key();
        c.arch = "x86_64";
        c.executable = tmp / "opt/vc/bin/vartel-connect";
        c.stall_timeout = std::chrono::seconds(2);
        desktop::updater::configure(c);
        cfg = c;
    }
    ~UpdateFixture() override { desktop::updater::configure(desktop::updater::default_config()); }

    std::shared_ptr<desktop::AppState> make_state(const std::string& version) {
        auto s = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", version, secrets);
        proxy_core::http::ClientOptions o;
        o.ca_file = ca_file;
        s->http_client->configure(o);
        return s;
    }

    // A package of version `v` served at /pkg/<name>, announced on `channel`'s feed; returns its signature.
    std::string publish(const std::string& v, const std::string& channel = "beta", const std::string& trusted = "",
                        const KeyPair* signer = nullptr, std::string name = "") {
        if (name.empty()) name = v + ".tar.gz";
        make_package_tree(tmp / ("src-" + v), v);
        return publish_file(pack(tmp / ("src-" + v), tmp / name), v, channel, trusted, signer);
    }
    // The package `file` served at /pkg/<its name> and announced as `v`; signed with "version:<v>" unless
    // `trusted` says otherwise.
    std::string publish_file(const std::filesystem::path& file, const std::string& v,
                             const std::string& channel = "beta", const std::string& trusted = "",
                             const KeyPair* signer = nullptr) {
        const auto name = file.filename().string();
        auto sig = (signer ? *signer : keys).sign(file, trusted.empty() ? "version:" + v : trusted);
        package_bytes = vc_test::read_file(file);
        feed.set("GET", "/pkg/" + name, vc_test::FakeResponse::make(200, package_bytes, "application/octet-stream"));
        announce(v, channel, sig, "/pkg/" + name);
        return sig;
    }
    void announce(const std::string& v, const std::string& channel, const std::string& sig, const std::string& path) {
        nlohmann::json doc{
            {"version", v},
            {"pub_date", "2026-12-16T09:00:00Z"},
            {"platforms", {{"linux-x86_64-tar", {{"url", feed.base_url() + path}, {"signature", sig}}}}}};
        feed.set("GET", feed_path(channel), vc_test::FakeResponse::json(200, doc));
    }
    static std::string feed_path(const std::string& channel) {
        return "/rorizar/pointer-" + channel + "-linux-x86_64/current/latest.json";
    }

    desktop::updater::CheckOutcome check(bool download = true, const std::string& channel = "beta") {
        return rt.block_on(desktop::updater::check_once(app, state, channel, download));
    }
    desktop::UpdateStatus status() {
        return *state->update_status.with([](desktop::UpdateStatus& s) { return s; });
    }
    std::vector<std::string> event_codes() {
        std::vector<std::string> out;
        for (const auto& e : state->events->recent(500)) out.push_back(e.code);
        return out;
    }
    bool staged_files() const { return std::filesystem::exists(tmp / "data/updates/staged.bin"); }

    vc_test::TempDir tmp;
    vc_test::FakeCloud feed{vc_test::FakeCloudTls{}};
    std::filesystem::path ca_file;
    KeyPair keys{tmp / "keys", "ours"};
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt;
    std::shared_ptr<desktop::AppState> state;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    desktop::updater::Config cfg;
    std::string package_bytes;
    // Lays out the tree that publish() packs for version `v`.
    std::function<void(const std::filesystem::path&, const std::string&)> make_package_tree = make_tree;
};

}  // namespace desktop_test
