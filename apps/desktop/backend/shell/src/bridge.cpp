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
  // What this page holds of the calls not yet answered: their number and the length of their texts.
  var open = 0, openText = 0, MAX_TEXT = )JS" +
           std::to_string(kMaxCallText) + R"JS(, MAX_OPEN = )JS" + std::to_string(kMaxCallsInFlight) +
           R"JS(, MAX_OPEN_TEXT = )JS" + std::to_string(kMaxTextInFlight) + R"JS(;
  function settle(p, env) {
    open--;
    openText -= p.size;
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
    var id = ++next, text = w.text;
    w.text = null;
    send(id, '{"id":' + id + ',' + text.slice(1), w);
  }
  // Calls made together travel in messages of at most MAX calls and MAX_TEXT characters.
  function flush(list) {
    var at = 0;
    while (at < list.length) {
      var end = at + 1, size = list[at].text.length + 64;
      while (end < list.length && end - at < MAX && size + list[end].text.length + 1 <= MAX_TEXT) {
        size += list[end].text.length + 1;
        end++;
      }
      var part = list.slice(at, end);
      at = end;
      if (part.length === 1) { sendAlone(part[0]); continue; }
      var id = ++next, texts = [];
      for (var i = 0; i < part.length; i++) { texts.push(part[i].text); part[i].text = null; }
      send(id, '{"id":' + id + ',"calls":[' + texts.join(',') + ']}', { many: part, size: 0 });
    }
  }
  var bridge = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var text = encode(cmd, args);
        if (text === null) return reject(')JS" +
           std::string(kCallNotSent) + R"JS(');
        // Too large or too many waiting: refused here, and nothing of the call is kept.
        if (text.length > MAX_TEXT - 64) return reject(')JS" +
           std::string(kCallTooLarge) + R"JS(');
        if (open >= MAX_OPEN || openText + text.length > MAX_OPEN_TEXT) return reject(')JS" +
           std::string(kTooManyCalls) + R"JS(');
        open++;
        openText += text.length;
        var waiting = { resolve: resolve, reject: reject, text: text, size: text.length };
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
  // The page's scripts can send this world any event: what it holds for them is bounded here too.
  var open = 0, openText = 0, MAX_TEXT = )JS" +
           std::to_string(kMaxCallText) + R"JS(, MAX_OPEN = )JS" + std::to_string(kMaxCallsInFlight) +
           R"JS(, MAX_OPEN_TEXT = )JS" + std::to_string(kMaxTextInFlight) + R"JS(;
  function refuse(id, text) { answer(id, JSON.stringify({ ok: false, error: text })); }
  function answer(id, text) {
    var detail = Number(id) + ' ' + (typeof text === 'string' ? text : '');
    doc.dispatchEvent(new CustomEvent(')JS" +
           std::string(kAnswerEvent) + R"JS(', { detail: detail }));
  }
  doc.addEventListener(')JS" +
           std::string(kCallEvent) + R"JS(', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    if (d.length > MAX_TEXT) {
      var head = /^\{"id":(\d+),/.exec(d.slice(0, 32));
      if (head) refuse(head[1], ')JS" +
           std::string(kCallTooLarge) + R"JS(');
      return;
    }
    var call;
    try { call = JSON.parse(d); } catch (x) { return; }
    if (!call || typeof call !== 'object') return;
    var message, count = 1, size = d.length;
    if (Array.isArray(call.calls)) {
      message = { calls: call.calls.map(function (c) { return { cmd: String(c && c.cmd), args: c && c.args }; }) };
      count = Math.max(1, message.calls.length);
    } else {
      message = { cmd: String(call.cmd), args: call.args };
    }
    if (open + count > MAX_OPEN || openText + size > MAX_OPEN_TEXT) return refuse(call.id, ')JS" +
           std::string(kTooManyCalls) + R"JS(');
    open += count;
    openText += size;
    function done() { open -= count; openText -= size; }
    // The engine's reason for a refused message is English: the page gets the bridge's own German text.
    post(message).then(function (text) { done(); answer(call.id, text); }, function () {
      done();
      refuse(call.id, ')JS" +
           std::string(kCallRefused) + R"JS(');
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
