#include "desktop/core/open_address.hpp"

#include <memory>

#include "runtime/oneshot.hpp"

namespace desktop {

bool is_openable_address(std::string_view url) { return platform::check_web_address(url).has_value(); }

std::optional<std::string> record_address(std::string_view url) {
    if (!platform::check_https_address(url)) return std::nullopt;
    return std::string(url);
}

void open_cloud_address(platform::Opener& opener, std::string_view url,
                        std::function<void(std::expected<void, std::string>)> done) {
    // The opener checks the address itself; its refusal is the German text the page shows.
    opener.open_url(url, [done = std::move(done)](std::expected<void, platform::ShellError> r) {
        if (!r) {
            done(std::unexpected(std::move(r.error().message)));
        } else {
            done({});
        }
    });
}

runtime::Task<std::expected<void, std::string>> opened(std::function<void(platform::OpenDone)> start) {
    auto channel = runtime::oneshot<std::expected<void, platform::ShellError>>();
    // Shared: the opener's callback is copied; a callback dropped unanswered closes the channel.
    auto sender =
        std::make_shared<runtime::OneshotSender<std::expected<void, platform::ShellError>>>(std::move(channel.first));
    start([sender](std::expected<void, platform::ShellError> r) { sender->send(std::move(r)); });
    sender.reset();
    auto got = co_await channel.second.recv();
    if (!got) co_return std::unexpected(std::string(kOpenFailed));
    if (!*got) co_return std::unexpected(std::move(got->error().message));
    co_return std::expected<void, std::string>{};
}

}  // namespace desktop
