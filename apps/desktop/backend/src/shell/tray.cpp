#include "desktop/shell/tray.hpp"

namespace desktop::shell {

std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions) {
    return std::unexpected("Statussymbol noch nicht verfügbar");
}

}  // namespace desktop::shell
