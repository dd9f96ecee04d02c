#include "desktop/shell/bridge.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace desktop::shell {

std::string bridge_script() {
    // The page's promise settles with the value or the bare German text; the handler is taken once so that the
    // page cannot swap it later. An answer that is no envelope is a failure of the bridge, not of a command.
    return R"JS((function () {
  if (window.vcBridge) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
           std::string(kBridgeHandler) + R"JS(;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var bridge = {
    invoke: function (cmd, args) {
      var message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      return post(message).then(function (answer) {
        var env = typeof answer === 'string' ? JSON.parse(answer) : answer;
        if (!env || typeof env !== 'object') throw new Error('Ungültige Antwort der Anwendung');
        if (env.ok) return env.value === undefined ? null : env.value;
        throw env.error;
      });
    }
  };
  Object.defineProperty(window, 'vcBridge', { value: Object.freeze(bridge), writable: false, configurable: false });
})();)JS";
}

std::string envelope(const BridgeResult& result) {
    // Ordered: the keys reach the page in the order the command wrote them.
    nlohmann::ordered_json out;
    if (result) {
        auto value = nlohmann::ordered_json::parse(*result, nullptr, false);
        if (value.is_discarded()) {
            out = {{"ok", false}, {"error", "Ungültige Antwort des Befehls"}};
        } else {
            out = {{"ok", true}, {"value", std::move(value)}};
        }
    } else {
        out = {{"ok", false}, {"error", result.error()}};
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool is_allowed_plugin_command(std::string_view name) {
    static constexpr std::array kAllowed{kOpenUrl, kRevealItem, kDialogOpen, kDialogSave};
    for (auto a : kAllowed) {
        if (a == name) return true;
    }
    return false;
}

}  // namespace desktop::shell
