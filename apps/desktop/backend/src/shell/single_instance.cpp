/*
 * Answers each claim with a fixed error text and no instance; the arguments are not looked at, so
 * the callback is never called and callers get the error branch.
 */
#include "desktop/shell/single_instance.hpp"

namespace desktop::shell {

std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(const std::string&,
                                                                                   const std::filesystem::path&,
                                                                                   const Handover&,
                                                                                   std::function<void(Handover)>) {
    return std::unexpected("Einzelinstanz noch nicht verfügbar");
}

}  // namespace desktop::shell
