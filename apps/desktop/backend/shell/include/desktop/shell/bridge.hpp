// The command bridge between the page and the program. The page calls window.vcBridge.invoke(cmd, args), which
// returns a Promise; the native side hands the name and the JSON arguments to the app's dispatcher and always
// answers an envelope {ok, value} / {ok:false, error}. The page's promise resolves with the value or rejects
// with the bare German text. The shell's own plugin commands are admitted by the window's allow list here.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace desktop::shell {

// A command's answer: the JSON text of its value, or the German text the page shows.
using BridgeResult = std::expected<std::string, std::string>;
// Called at most once, from any thread; the answer reaches the page on the main thread. A command may never
// call it (a restart).
using Respond = std::function<void(BridgeResult)>;
// The app's commands. Returns false when it knows no command of that name and has not touched `respond`;
// the bridge then answers kUnknownCommand.
using Dispatcher = std::function<bool(const std::string& name, const std::string& args_json, Respond respond)>;

// The name of the WebKit script message handler the injected script posts to.
inline constexpr std::string_view kBridgeHandler = "vcBridge";

// The handler lives in a script world of its own: page scripts of no frame can reach it. The world's one script
// runs at document start of the main frame of the program's own page only.
inline constexpr std::string_view kBridgeWorld = "vc-bridge";
// The events of the top document that carry a call to the bridge world and its answer back.
inline constexpr std::string_view kCallEvent = "vc-bridge-call";
inline constexpr std::string_view kAnswerEvent = "vc-bridge-answer";

// A call whose arguments JSON cannot hold, refused in the page; and a message the web engine would not carry.
inline constexpr const char* kCallNotSent = "Die Angaben dieses Aufrufs lassen sich nicht senden";
inline constexpr const char* kCallRefused = "Die Anwendung hat den Aufruf nicht angenommen";

// At most this many calls travel in one message of window.vcBridge.together; the page splits a longer list.
inline constexpr std::size_t kMaxBatchCalls = 16;

// What the bridge holds at once, in the page and in the program: the JSON text of one message (one call, or the
// calls sent together) is at most kMaxCallText characters; at most kMaxCallsInFlight calls and kMaxTextInFlight
// characters of them wait for their answers. Beyond that a call is refused at once, in German, and nothing of it
// is kept.
inline constexpr std::size_t kMaxCallText = 1u << 20;
inline constexpr std::size_t kMaxCallsInFlight = 256;
inline constexpr std::size_t kMaxTextInFlight = 16u << 20;
inline constexpr const char* kCallTooLarge = "Die Angaben dieses Aufrufs sind zu groß (höchstens 1 MB)";
inline constexpr const char* kTooManyCalls =
    "Die Seite wartet auf zu viele Antworten der Anwendung. Bitte versuchen Sie es gleich noch einmal.";

// The script injected at document start of the main frame (the page's world) that defines window.vcBridge:
// invoke(cmd, args) and together(fn), which sends the calls fn makes as one message {calls: [{cmd, args} ...]},
// answered by one JSON array of envelopes in the calls' order.
std::string page_bridge_script();
// The script of the bridge world: it posts the page's calls to the handler when it runs in the top document at
// `origin` ("vartel://app").
std::string world_bridge_script(std::string_view origin);

// {"ok":true,"value":<value>} or {"ok":false,"error":"<text>"}; a value that is no valid JSON becomes an error.
std::string envelope(const BridgeResult& result);

// The shell's own refusals, German and short: they echo nothing of what the page sent (a name may be any
// text, of any length); the log has the name, cut.
inline constexpr const char* kUnknownCommand = "Die Anwendung kennt diesen Befehl nicht";
inline constexpr const char* kCommandNotAllowed = "Dieser Befehl ist für die Seite nicht freigegeben";

// Plugin commands: names beginning with "plugin:". Only these four are allowed for the window; every other
// plugin name is refused with kCommandNotAllowed.
inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kRevealItem = "plugin:opener|reveal_item_in_dir";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kDialogSave = "plugin:dialog|save";
bool is_plugin_command(std::string_view name);
bool is_allowed_plugin_command(std::string_view name);

}  // namespace desktop::shell
