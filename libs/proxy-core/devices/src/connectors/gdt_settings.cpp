/*
 * Turns a device's JSON settings into a typed GdtConfig and a polling interval, and lists the
 * settings as a schema. string_member treats an absent key and a value of the wrong type alike, so
 * extract_config reports both as missing where the setting is mandatory. Starting, cancelling and
 * watching an exam each call extract_config afresh; nothing here keeps state between calls.
 * validate_config_blocking adds the stricter rules on ID length, distinct IDs and absolute
 * folders, so a config that extracts is not thereby one that validates.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "gdt_detail.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/records/saturating.hpp"

namespace proxy_core {
namespace fs = std::filesystem;

namespace gdt_detail {

// The pointer leads into device.values, so it holds only while the device lives and its values
// stay unchanged. Settings that are not an object act like an object without the key.
const json::Json* member(const DeviceConfig& device, std::string_view key) {
    if (!device.values.is_object()) return nullptr;
    auto it = device.values.find(std::string(key));
    return it == device.values.end() ? nullptr : &*it;
}

// The view borrows the string inside the device's JSON: text needed beyond the device's life must
// be copied.
std::optional<std::string_view> string_member(const DeviceConfig& device, std::string_view key) {
    const json::Json* v = member(device, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

std::chrono::steady_clock::duration clock_duration(std::chrono::milliseconds ms) {
    using Clock = std::chrono::steady_clock::duration;
    // Rounded down to whole milliseconds, so that a value below it still fits once converted. With
    // a 64-bit nanosecond clock this is 9223372036854 ms; a larger count times 1000000 would
    // overflow.
    constexpr auto top = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::max());
    return ms >= top ? Clock::max() : std::chrono::duration_cast<Clock>(ms);
}

}  // namespace gdt_detail

using namespace gdt_detail;

namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "GERÄT" has six bytes but
// counts as 5, since the second byte of "Ä" is skipped. The text is not checked for being valid
// UTF-8.
std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The name is appended to the export folder, so a "/" could lead out of it, and a NUL byte would
// cut the path short in system calls that take a C string.
std::expected<void, std::string> check_request_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format(
            "dateiname muss ein einfacher Dateiname ohne Pfad sein (nicht leer, ohne \"/\", nicht \".\" oder "
            "\"..\"), ist aber '{}'",
            name));
    return {};
}

// The defaults here are only part of the description: extract_config does not read them. A device
// stored without gdt_id_edv is therefore refused there, although the field has a default.
Schema GdtConnector::config_schema() const {
    Schema s;
    s.fields = {
        {"export_dir", "Export-Verzeichnis (Auftragsdateien)", true, std::nullopt, FieldType::DirPath{true}},
        {"import_dir", "Import-Verzeichnis (Ergebnisdateien)", true, std::nullopt, FieldType::DirPath{true}},
        {"gdt_id_geraet", "GDT-ID Gerät (8 Zeichen)", true, std::nullopt, FieldType::Text{}},
        {"gdt_id_edv", "GDT-ID EDV/Proxy (8 Zeichen)", true, json::Json("VIVEDEZE"), FieldType::Text{}},
        {"charset", "Zeichensatz", false, json::Json("cp437"),
         FieldType::Select{{"cp437", "iso8859-1", "iso8859-15", "windows-1252", "utf8"}}},
        {"dateiname", "Dateiname der Auftragsdatei", false, json::Json("EXPORT.GDT"), FieldType::Text{}},
        {"timeout_minuten", "Timeout (Minuten)", false, json::Json(30), FieldType::Number{1, 480}},
        {"retry_intervall_sekunden", "Wiederholungsintervall bei Kollision (Sekunden)", false, json::Json(30),
         FieldType::Number{5, 600}},
        {"debug_archive", "Verarbeitete Dateien archivieren (Debug)", false, json::Json(true), FieldType::Bool{}},
    };
    return s;
}

// Reports the first missing mandatory setting, in the order below. An empty string counts as
// present.
std::expected<GdtConfig, std::string> GdtConnector::extract_config(const DeviceConfig& device) {
    GdtConfig c;
    auto export_dir = string_member(device, "export_dir");
    if (!export_dir) return std::unexpected(std::string("export_dir fehlt"));
    auto import_dir = string_member(device, "import_dir");
    if (!import_dir) return std::unexpected(std::string("import_dir fehlt"));
    auto geraet = string_member(device, "gdt_id_geraet");
    if (!geraet) return std::unexpected(std::string("gdt_id_geraet fehlt"));
    auto edv = string_member(device, "gdt_id_edv");
    if (!edv) return std::unexpected(std::string("gdt_id_edv fehlt"));
    c.export_dir = fs::path(std::string(*export_dir));
    c.import_dir = fs::path(std::string(*import_dir));
    c.gdt_id_geraet = *geraet;
    c.gdt_id_edv = *edv;
    // An absent or non-string charset keeps the one GdtConfig starts with, but a string that names
    // no known charset is an error, not a fallback.
    if (auto cs = string_member(device, "charset")) {
        auto parsed = gdt::charset_from_settings(*cs);
        if (!parsed) return std::unexpected(fmt::format("Unbekannter Charset: {}", *cs));
        c.charset = *parsed;
    }
    if (auto name = string_member(device, "dateiname")) c.dateiname = *name;
    if (const json::Json* v = member(device, "debug_archive"); v && v->is_boolean()) c.debug_archive = v->get<bool>();
    return c;
}

ConnectorResult GdtConnector::validate_config_blocking(const DeviceConfig& device) const {
    auto cfg = extract_config(device);
    if (!cfg) return std::unexpected(ConnectorError::config(cfg.error()));
    // Counted in characters rather than bytes, so an ID with an umlaut is not refused for its
    // longer encoding.
    if (auto n = char_count(cfg->gdt_id_geraet); n != 8)
        return std::unexpected(
            ConnectorError::config(fmt::format("gdt_id_geraet muss genau 8 Zeichen haben, hat aber {}", n)));
    if (auto n = char_count(cfg->gdt_id_edv); n != 8)
        return std::unexpected(
            ConnectorError::config(fmt::format("gdt_id_edv muss genau 8 Zeichen haben, hat aber {}", n)));
    if (cfg->gdt_id_geraet == cfg->gdt_id_edv)
        return std::unexpected(ConnectorError::config(fmt::format(
            "gdt_id_geraet und gdt_id_edv müssen unterschiedlich sein, sind aber beide '{}'. gdt_id_geraet ist die "
            "Kennung der Gerätesoftware (Empfänger), gdt_id_edv die von Vartel Rorizar (Sender)",
            cfg->gdt_id_geraet)));
    // Exam start and cancel repeat this check themselves, since they work from extract_config and
    // do not pass through here.
    if (auto ok = check_request_file_name(cfg->dateiname); !ok)
        return std::unexpected(ConnectorError::config(ok.error()));
    // A relative folder would follow whatever working folder the program was started in.
    for (const auto& [field, dir] :
         {std::pair{"export_dir", &cfg->export_dir}, std::pair{"import_dir", &cfg->import_dir}})
        if (!dir->empty() && !dir->is_absolute())
            return std::unexpected(ConnectorError::config(
                fmt::format("{} muss ein absoluter Pfad sein, ist aber '{}'", field, dir->string())));
    // Comes last, after the rules that need only the settings text. An empty folder path has
    // passed the test above and reaches this one.
    if (auto ok = check_dir_writable("export_dir", cfg->export_dir); !ok) return std::unexpected(ok.error());
    if (auto ok = check_dir_writable("import_dir", cfg->import_dir); !ok) return std::unexpected(ok.error());
    return {};
}

// Falls back to 3000 ms unless the setting is a non-negative whole number: -5, 2.5 and "100" all
// give 3000, while 0 is a valid number and is raised to kMinPollInterval.
std::chrono::milliseconds poll_interval(const DeviceConfig& device) {
    const json::Json* v = member(device, "_test_poll_ms");
    std::optional<std::uint64_t> ms;
    // Unsigned values are read first, as one above the int64 range would not survive the signed
    // read below.
    if (v && v->is_number_unsigned())
        ms = v->get<std::uint64_t>();
    else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        ms = static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (!ms) return std::chrono::milliseconds(3000);
    return std::max(clamp_interval_ms(*ms), kMinPollInterval);
}

}  // namespace proxy_core
