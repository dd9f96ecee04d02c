#include "desktop/shell/bridge.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace desktop::shell {

std::string page_bridge_script() {
    // The page's promise settles with the value or the bare German text; what the script uses is taken once so
    // that the page cannot swap it later. A call goes to the bridge world as an event of the top document with
    // its JSON text; the answer comes back the same way as "<id> <envelope>", the envelope's text as the program
    // sent it, parsed once. An answer that is no envelope is a failure of the bridge, not of a command.
    // `together(fn)` sends the calls `fn` makes at once as one message (the polls of one tick): every round trip
    // wakes both processes, and the answers come back together, as an array of envelopes.
    return R"JS((function () {
  if (window.vcBridge || window !== window.top) return;
  var doc = document;
  var listen = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent, stringify = JSON.stringify, parse = JSON.parse, Store = Map, isArray = Array.isArray;
  var pending = new Store(), next = 0, gathered = null, MAX = )JS" +
           std::to_string(kMaxBatchCalls) + R"JS(;
  function settle(p, env) {
    if (!env || typeof env !== 'object') return p.reject(new Error('Ungültige Antwort der Anwendung'));
    if (env.ok) p.resolve(env.value === undefined ? null : env.value);
    else p.reject(env.error);
  }
  listen.call(doc, ')JS" +
           std::string(kAnswerEvent) + R"JS(', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var cut = d.indexOf(' '), id = cut > 0 ? +d.slice(0, cut) : NaN, p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var env;
    try { env = parse(d.slice(cut + 1)); } catch (x) { env = null; }
    if (!p.many) return settle(p, env);
    for (var i = 0; i < p.many.length; i++) {
      // A batch refused as a whole answers one envelope, which every call of it gets.
      settle(p.many[i], isArray(env) ? (env.length === p.many.length ? env[i] : null) : env);
    }
  });
  // A call's text is made when it is made: arguments that JSON cannot hold (a BigInt, a cycle, a throwing
  // toJSON) refuse that call alone, in German, and never hold up the others sent with it.
  function encode(cmd, args) {
    try {
      return stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (x) {
      return null;
    }
  }
  function send(id, text, waiting) {
    pending.set(id, waiting);
    dispatch.call(doc, new Custom(')JS" +
           std::string(kCallEvent) + R"JS(', { detail: text }));
  }
  function sendAlone(w) {
    var id = ++next;
    send(id, '{"id":' + id + ',' + w.text.slice(1), w);
  }
  function flush(list) {
    for (var at = 0; at < list.length; at += MAX) {
      var part = list.slice(at, at + MAX);
      if (part.length === 1) { sendAlone(part[0]); continue; }
      var id = ++next, texts = [];
      for (var i = 0; i < part.length; i++) texts.push(part[i].text);
      send(id, '{"id":' + id + ',"calls":[' + texts.join(',') + ']}', { many: part });
    }
  }
  var bridge = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var text = encode(cmd, args);
        if (text === null) return reject(')JS" +
           std::string(kCallNotSent) + R"JS(');
        var waiting = { resolve: resolve, reject: reject, text: text };
        if (gathered) gathered.push(waiting);
        else sendAlone(waiting);
      });
    },
    together: function (fn) {
      if (gathered) return fn();
      gathered = [];
      try { return fn(); } finally { var list = gathered; gathered = null; flush(list); }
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
    doc.dispatchEvent(new CustomEvent(')JS" +
           std::string(kAnswerEvent) + R"JS(', { detail: detail }));
  }
  doc.addEventListener(')JS" +
           std::string(kCallEvent) + R"JS(', function (e) {
    if (typeof e.detail !== 'string') return;
    var call;
    try { call = JSON.parse(e.detail); } catch (x) { return; }
    if (!call || typeof call !== 'object') return;
    var message;
    if (Array.isArray(call.calls)) {
      message = { calls: call.calls.map(function (c) { return { cmd: String(c && c.cmd), args: c && c.args }; }) };
    } else {
      message = { cmd: String(call.cmd), args: call.args };
    }
    // The engine's reason for a refused message is English: the page gets the bridge's own German text.
    post(message).then(function (text) { answer(call.id, text); }, function () {
      answer(call.id, JSON.stringify({ ok: false, error: ')JS" +
           std::string(kCallRefused) + R"JS(' }));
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

bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool is_allowed_plugin_command(std::string_view name) {
    static constexpr std::array kAllowed{kOpenUrl, kRevealItem, kDialogOpen, kDialogSave};
    for (auto a : kAllowed) {
        if (a == name) return true;
    }
    return false;
}

}  // namespace desktop::shell
