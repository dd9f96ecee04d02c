#include "desktop/shell/bridge.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace desktop::shell {

std::string page_bridge_script() {
    // The page's promise settles with the value or the bare German text; what the script uses is taken once so
    // that the page cannot swap it later. A call goes to the bridge world as an event of the top document with
    // its JSON text; the answer comes back the same way as "<id> <envelope>", the envelope's text as the program
    // sent it, parsed once. An answer that is no envelope is a failure of the bridge, not of a command.
    return R"JS((function () {
  if (window.vcBridge || window !== window.top) return;
  var doc = document;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent, stringify = JSON.stringify, parse = JSON.parse, Store = Map;
  var pending = new Store(), next = 0;
  listen.call(doc, ')JS" + std::string(kAnswerEvent) + R"JS(', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var cut = d.indexOf(' '), id = cut > 0 ? +d.slice(0, cut) : NaN, p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var env;
    try { env = parse(d.slice(cut + 1)); } catch (x) { env = null; }
    if (!env || typeof env !== 'object') return p.reject(new Error('Ungültige Antwort der Anwendung'));
    if (env.ok) p.resolve(env.value === undefined ? null : env.value);
    else p.reject(env.error);
  });
  var bridge = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = ++next;
        var text = stringify({ id: id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
        pending.set(id, { resolve: resolve, reject: reject });
        dispatch.call(doc, new Custom(')JS" + std::string(kCallEvent) + R"JS(', { detail: text }));
      });
    }
  };
  Object.defineProperty(window, 'vcBridge', { value: Object.freeze(bridge), writable: false, configurable: false });
})();)JS";
}

std::string world_bridge_script(std::string_view origin) {
    // Only this script sees the handler: no frame's page scripts can post to it. It answers calls of the top
    // document of the program's own origin only.
    return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
           std::string(kBridgeHandler) + R"JS(;
  if (!handler || window !== window.top || location.protocol + '//' + location.host !== )JS" +
           nlohmann::json(std::string(origin)).dump() + R"JS() return;
  var post = handler.postMessage.bind(handler);
  var doc = document;
  function answer(id, text) {
    var detail = Number(id) + ' ' + (typeof text === 'string' ? text : '');
    doc.dispatchEvent(new CustomEvent(')JS" + std::string(kAnswerEvent) + R"JS(', { detail: detail }));
  }
  doc.addEventListener(')JS" + std::string(kCallEvent) + R"JS(', function (e) {
    if (typeof e.detail !== 'string') return;
    var call;
    try { call = JSON.parse(e.detail); } catch (x) { return; }
    if (!call || typeof call !== 'object') return;
    post({ cmd: String(call.cmd), args: call.args }).then(function (text) { answer(call.id, text); }, function (err) {
      answer(call.id, JSON.stringify({ ok: false, error: String(err && err.message || err) }));
    });
  });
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
