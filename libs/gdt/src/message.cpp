#include "gdt/message.hpp"

namespace gdt {

std::optional<std::string_view> GdtMessage::first(std::uint16_t field) const {
    for (const auto& [id, value] : fields)
        if (id == field) return std::string_view(value);
    return std::nullopt;
}

std::vector<std::string_view> GdtMessage::all(std::uint16_t field) const {
    std::vector<std::string_view> out;
    for (const auto& [id, value] : fields)
        if (id == field) out.emplace_back(value);
    return out;
}

std::vector<MesswertGruppe> GdtMessage::messwert_gruppen() const {
    std::vector<MesswertGruppe> out;
    std::optional<MesswertGruppe> open;
    for (const auto& [id, value] : fields) {
        if (id == 8410) {
            if (open) out.push_back(std::move(*open));
            open = MesswertGruppe{value, {}, {}, {}, {}};
            continue;
        }
        if (!open) continue;
        switch (id) {
            case 8411: open->bezeichnung = value; break;
            case 8420: open->wert = value; break;
            case 8421: open->einheit = value; break;
            case 8460: open->referenzbereich = value; break;
            default: break;
        }
    }
    if (open) out.push_back(std::move(*open));
    return out;
}

}  // namespace gdt
