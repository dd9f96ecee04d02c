#include "desktop/updater.hpp"

namespace desktop::updater {

// Nothing is staged and no feed is asked until the updater is built.
runtime::Task<void> apply_staged_if_any(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) { co_return; }

runtime::Task<void> run_check(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>, std::string, bool) {
    co_return;
}

}  // namespace desktop::updater
