#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/shell/main_loop.hpp"
#include "gtk_shell_window.hpp"

namespace desktop::shell {

// One page call waiting for its answer. The reply is released on the main thread; an answer that never comes
// leaves the page's promise pending (a restart), it does not turn into a rejection.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<std::vector<PendingReply*>> parked)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))),
          parked_(std::move(parked)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() { release(); }

    void answer(const std::string& envelope_text) {
        if (!reply_) return;
        JSCValue* value = jsc_value_new_string(context_, envelope_text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        release();
    }

    // Called when no answer will come: the reply is kept with the window instead of settling the promise.
    void park() {
        if (!reply_) return;
        if (auto parked = parked_.lock()) {
            auto* keep = new PendingReply(std::move(*this));
            parked->push_back(keep);
        } else {
            release();
        }
    }

private:
    PendingReply(PendingReply&& o) noexcept
        : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)), parked_(o.parked_) {}

    void release() {
        if (reply_) webkit_script_message_reply_unref(reply_);
        if (context_) g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::weak_ptr<std::vector<PendingReply*>> parked_;
};

void release_parked(std::vector<PendingReply*>& parked) {
    for (auto* p : parked) delete p;
    parked.clear();
}

namespace {

// Shared by every copy of the call's Respond; the last copy gone without an answer parks the reply.
struct CallState {
    std::unique_ptr<PendingReply> pending;
    std::mutex mu;
    bool answered = false;
    ~CallState() {
        if (!pending) return;
        if (on_main_thread()) {
            pending->park();
        } else {
            invoke_on_main([p = std::shared_ptr<PendingReply>(std::move(pending))] { p->park(); });
        }
    }
};

// The one answer of a message, as the text the page gets: sent at most once, on the main thread.
std::function<void(std::string)> make_deliver(std::shared_ptr<CallState> state) {
    return [state](std::string text) {
        {
            std::lock_guard lock(state->mu);
            if (state->answered) return;
            state->answered = true;
        }
        auto deliver = [state, text = std::move(text)] {
            if (state->pending) state->pending->answer(text);
            state->pending.reset();
        };
        invoke_on_main(std::move(deliver));
    };
}

Respond make_respond(std::shared_ptr<CallState> state) {
    return [deliver = make_deliver(std::move(state))](BridgeResult result) { deliver(envelope(result)); };
}

// The calls of one message sent together: answered once, by the array of their envelopes, when the last has
// answered. A call that never answers leaves the whole message unanswered, as it would alone.
class Batch {
public:
    Batch(std::size_t count, std::function<void(std::string)> deliver)
        : slots_(count), left_(count), deliver_(std::move(deliver)) {}

    Respond respond(std::size_t index, const std::shared_ptr<Batch>& self) {
        return [self, index](BridgeResult result) { self->fill(index, envelope(result)); };
    }

private:
    void fill(std::size_t index, std::string text) {
        std::string all;
        {
            std::lock_guard lock(mu_);
            if (slots_[index]) return;
            slots_[index] = std::move(text);
            if (--left_ > 0) return;
            all.push_back('[');
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (i > 0) all += ',';
                all += *slots_[i];
            }
            all += ']';
        }
        deliver_(std::move(all));
    }

    std::mutex mu_;
    std::vector<std::optional<std::string>> slots_;
    std::size_t left_;
    std::function<void(std::string)> deliver_;
};

}  // namespace

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->own_page() || !jsc_value_is_object(message)) return FALSE;  // an automatic empty reply
    auto state = std::make_shared<CallState>();
    state->pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message), self->parked_);

    JSCValue* calls = jsc_value_object_get_property(message, "calls");
    if (!jsc_value_is_array(calls)) {
        g_object_unref(calls);
        self->route(message, make_respond(state));
        return TRUE;
    }
    JSCValue* length_value = jsc_value_object_get_property(calls, "length");
    const double length = jsc_value_to_double(length_value);
    g_object_unref(length_value);
    if (!(length >= 1 && length <= static_cast<double>(kMaxBatchCalls))) {
        g_object_unref(calls);
        make_respond(state)(std::unexpected(std::string("Ungültige Anzahl von Befehlen in einer Nachricht")));
        return TRUE;
    }
    const auto count = static_cast<std::size_t>(length);
    auto batch = std::make_shared<Batch>(count, make_deliver(state));
    for (std::size_t i = 0; i < count; ++i) {
        JSCValue* one = jsc_value_object_get_property_at_index(calls, static_cast<guint>(i));
        self->route(one, batch->respond(i, batch));
        g_object_unref(one);
    }
    g_object_unref(calls);
    return TRUE;
}

}  // namespace desktop::shell
