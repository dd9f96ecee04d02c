#include "gdt/message.hpp"

namespace gdt {

std::vector<std::pair<std::uint16_t, std::string_view>> GdtMessage::fields() const {
    std::vector<std::pair<std::uint16_t, std::string_view>> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.emplace_back(e.id, value(e));
    return out;
}

std::optional<std::string_view> GdtMessage::first(std::uint16_t field) const {
    for (const auto& e : entries_)
        if (e.id == field) return value(e);
    return std::nullopt;
}

std::vector<std::string_view> GdtMessage::all(std::uint16_t field) const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_)
        if (e.id == field) out.push_back(value(e));
    return out;
}

namespace {

// The major number of a GDT version such as "02.10", "3.5" or "03.01"; none when unreadable.
std::optional<unsigned> major_version(std::string_view version) {
    const std::size_t dot = version.find('.');
    auto major = parse_number(version.substr(0, dot));
    if (!major || *major > 99) return std::nullopt;
    return static_cast<unsigned>(*major);
}

}  // namespace

std::vector<MesswertGruppe> GdtMessage::messwert_gruppen() const {
    std::vector<MesswertGruppe> out;
    std::optional<MesswertGruppe> open;
    // Files before GDT 3 know no objects and stay as they were read.
    const auto version = first(9218);
    const auto major = version ? major_version(*version) : std::nullopt;
    const bool objects = !major || *major >= 3;
    for (const auto& e : entries_) {
        if (objects && (e.id == 8002 || e.id == 8003)) {
            if (open) out.push_back(std::move(*open));
            open.reset();
            continue;
        }
        if (e.id == 8410) {
            if (open) out.push_back(std::move(*open));
            open = MesswertGruppe{std::string(value(e)), {}, {}, {}, {}};
            continue;
        }
        if (!open) continue;
        switch (e.id) {
            case 8411:
                open->bezeichnung = value(e);
                break;
            case 8420:
                open->wert = value(e);
                break;
            case 8421:
                open->einheit = value(e);
                break;
            case 8460:
                open->referenzbereich = value(e);
                break;
            default:
                break;
        }
    }
    if (open) out.push_back(std::move(*open));
    return out;
}

void GdtMessage::reserve(std::size_t fields, std::size_t text_bytes) {
    entries_.reserve(fields);
    text_.reserve(text_bytes);
}

void GdtMessage::add_decoded(std::uint16_t field, std::string_view content, Charset charset) {
    const std::size_t offset = text_.size();
    decode_append(charset, content, text_);
    entries_.push_back({field, offset, text_.size() - offset});
}

void GdtMessage::add(std::uint16_t field, std::string_view text) {
    const std::size_t offset = text_.size();
    text_.append(text);
    entries_.push_back({field, offset, text.size()});
}

}  // namespace gdt
