// keel's core plugins as pages reach them ("plugin:event|..." and "plugin:app|..."), and event
// emission to the pages.
#include "internal.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <utility>

namespace keel::detail {

namespace {
// Listen, unlisten and both emit commands answer a bad name with this same text.
constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
constexpr std::string_view kNoTarget = "no window labelled ";
constexpr std::string_view kNotJson = "event payload is not JSON";
constexpr std::string_view kBadArgs = ": invalid arguments: ";
constexpr std::string_view kNeedsJson = "expected JSON arguments, not a byte payload";

// Works byte by byte on ASCII, so "file:saved/now-1" passes, while an empty name, a dot, a space
// or a byte of a multi-byte UTF-8 character fails.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = base::is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Compact text without line breaks. Invalid UTF-8 in a string is written as the replacement
// character; the library's default handler would throw here instead.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Small argument readers for the plugin commands; each gives an error text on failure.
std::expected<std::string, std::string> string_arg(const Json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end()) return std::unexpected(std::string("missing ") + key);
    if (!it->is_string()) return std::unexpected(std::string(key) + " must be a string");
    return it->get<std::string>();
}

std::expected<std::uint64_t, std::string> id_arg(const Json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end()) return std::unexpected(std::string("missing ") + key);
    // The JSON type decides, not the value: a parsed 7 passes, while -1, 7.0 and "7" are refused.
    if (!it->is_number_unsigned()) return std::unexpected(std::string(key) + " must be an unsigned integer");
    return it->get<std::uint64_t>();
}
}  // namespace

// Events a page has not taken are kept up to this many per document; older ones go first.
constexpr std::size_t kMaxQueuedEvents = 4096;

// Sends the whole queue as one answer to the request the page has parked in d.wait. Without a
// parked request the events stay queued; without events the request stays parked.
void AppCore::flush_events(Document& d) {
    if (!d.wait || d.queued.empty()) return;
    // The queued items are JSON text already, so they are joined rather than serialised again.
    std::string batch = "[";
    for (std::size_t i = 0; i < d.queued.size(); ++i) {
        if (i) batch.push_back(',');
        batch += d.queued[i];
    }
    batch.push_back(']');
    d.queued.clear();
    // A parked request can be answered once. Taking it out of d.wait first, with the queue already
    // empty, means a nested call finds nothing to send twice; the next batch needs a new request.
    std::exchange(d.wait, nullptr)->answer(true, std::move(batch));
}

// Each document gets the event once, naming its own listeners of it; no other document runs it.
void AppCore::deliver_event(WindowCore& w, const std::string& event, const std::string& payload_text) {
    // A window may close after emit_text has collected it; it then gets nothing.
    if (!w.alive.load() || !w.view) return;
    for (auto& [token, d] : w.documents) {
        auto it = d.listeners.find(event);
        // A document that does not listen for the event gets no queue entry, so unheard events use
        // up none of its queue.
        if (it == d.listeners.end() || it->second.empty()) continue;
        // For event "saved", listeners 3 and 7 and payload {"ok":true} the message is
        // {"e":"saved","i":[3,7],"p":{"ok":true}}.
        std::string msg = "{\"e\":" + dump(Json(event)) + ",\"i\":[";
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            if (i) msg.push_back(',');
            msg += std::to_string(it->second[i]);
        }
        // The payload goes in as raw text, which relies on emit_text having accepted it as JSON.
        msg += "],\"p\":" + payload_text + "}";
        d.queued.push_back(std::move(msg));
        if (d.queued.size() > kMaxQueuedEvents) d.queued.pop_front();
        flush_events(d);
    }
}

Status AppCore::emit_impl(std::optional<std::string_view> target, std::string_view event, const Json& payload) {
    // Checked before the payload is dumped, so a bad name costs no serialising.
    if (!valid_event_name(event)) return std::unexpected(std::string(kBadEventName));
    return emit_text(target, event, dump(payload));
}

// Success means that delivery was done or posted, not that a page ran a listener. Called off the
// main thread, this returns before the event has reached a queue.
Status AppCore::emit_text(std::optional<std::string_view> target, std::string_view event, std::string text) {
    if (!valid_event_name(event)) return std::unexpected(std::string(kBadEventName));
    // Broken text pasted into a message would make the whole batch unreadable for the page, not
    // just this event.
    if (!Json::accept(text)) return std::unexpected(std::string(kNotJson));
    std::optional<std::string> label;
    if (target) {
        // An owned copy, since the posted job can outlive the caller's view of the label.
        label = std::string(*target);
        std::lock_guard lock(mutex);
        // An early answer for the caller only. If the window goes before the job runs, no label
        // matches and the event is dropped without an error.
        if (!windows.contains(*label)) return std::unexpected(std::string(kNoTarget) + *label);
    }
    auto run = [self = shared_from_this(), label, name = std::string(event), text = std::move(text)] {
        std::vector<std::shared_ptr<WindowCore>> all;
        {
            // The lock covers only the copying of the handles. Delivery answers page requests,
            // which should not happen with the registry locked; the shared handles keep the
            // windows in memory until it is done.
            std::lock_guard lock(self->mutex);
            for (auto& [l, w] : self->windows)
                if (!label || l == *label) all.push_back(w);
        }
        for (auto& w : all) self->deliver_event(*w, name, text);
    };
    // Documents, listeners and queues are used without a lock, so delivery has to happen on the
    // main thread.
    if (on_main_thread())
        run();
    else
        post(std::move(run));
    return {};
}

// Returns true once the command is one of keel's own and has been answered, be it with a
// rejection. False means the reply is still unused and the command is left to the caller.
bool AppCore::core_plugin(Invocation& inv, const FrameOrigin& origin) {
    const std::string& cmd = inv.command;
    // Null when the arguments came as bytes. Only the event commands look at it; the app commands
    // answer whatever the arguments are.
    const Json* a = inv.args.json();
    // Gives, for example, "plugin:event|listen: invalid arguments: missing handler".
    auto bad = [&](const std::string& why) { inv.reply.reject(cmd + std::string(kBadArgs) + why); };
    auto needs_object = [&]() -> bool {
        if (!a) {
            bad(std::string(kNeedsJson));
            return false;
        }
        if (!a->is_object()) {
            bad("expected an object");
            return false;
        }
        return true;
    };

    if (cmd == "plugin:event|listen") {
        if (!needs_object()) return true;
        auto event = string_arg(*a, "event");
        // The comma runs the rejection first and then returns true, as the command counts as
        // handled.
        if (!event) return bad(event.error()), true;
        if (!valid_event_name(*event)) return inv.reply.reject(std::string(kBadEventName)), true;
        auto id = id_arg(*a, "handler");
        if (!id) return bad(id.error()), true;
        // The calling document's own listener; a document that is gone has none.
        auto& docs = inv.window.core_->documents;
        auto d = docs.find(origin.token);
        if (d == docs.end()) return inv.reply.reject(std::string(kUnknownFrame)), true;
        // The first listener for an event creates its list here.
        auto& ids = d->second.listeners[*event];
        // Listening twice with the same id keeps one entry, so the event names that handler once;
        // the reply is the same both times.
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        inv.reply.resolve(*id);
        return true;
    }
    if (cmd == "plugin:event|unlisten") {
        if (!needs_object()) return true;
        auto event = string_arg(*a, "event");
        if (!event) return bad(event.error()), true;
        if (!valid_event_name(*event)) return inv.reply.reject(std::string(kBadEventName)), true;
        auto id = id_arg(*a, "eventId");
        if (!id) return bad(id.error()), true;
        auto& docs = inv.window.core_->documents;
        // Unlistening is repeatable: an unknown id, an event without listeners or a document that
        // is gone still resolves with null.
        if (auto d = docs.find(origin.token); d != docs.end()) {
            auto& ls = d->second.listeners;
            if (auto it = ls.find(*event); it != ls.end()) {
                std::erase(it->second, *id);
                if (it->second.empty()) ls.erase(it);
            }
        }
        inv.reply.resolve(nullptr);
        return true;
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        if (!needs_object()) return true;
        auto event = string_arg(*a, "event");
        if (!event) return bad(event.error()), true;
        // Without a payload the listeners receive null.
        Json payload = a->contains("payload") ? (*a)["payload"] : Json();
        std::optional<std::string> target;
        if (cmd == "plugin:event|emit_to") {
            // Both "main" and {"label":"main"} name a target. Anything else is refused rather than
            // sent to every window.
            auto it = a->find("target");
            if (it != a->end() && it->is_string())
                target = it->get<std::string>();
            else if (it != a->end() && it->is_object() && it->contains("label") && (*it)["label"].is_string())
                target = (*it)["label"].get<std::string>();
            else
                return bad("target must be a window label"), true;
        }
        // No target means every window. An unknown label comes back as an error from emit_text and
        // rejects the reply.
        Status r = target ? emit_impl(*target, *event, payload) : emit_impl(std::nullopt, *event, payload);
        if (r)
            inv.reply.resolve(nullptr);
        else
            inv.reply.reject(r.error());
        return true;
    }
    if (cmd == "plugin:app|version") return inv.reply.resolve(context.config.version), true;
    if (cmd == "plugin:app|name") {
        const std::string& n =
            context.package_info.name.empty() ? context.config.product_name : context.package_info.name;
        return inv.reply.resolve(n), true;
    }
    if (cmd == "plugin:app|identifier") return inv.reply.resolve(context.config.identifier), true;
    if (cmd == "plugin:app|keel_version") return inv.reply.resolve(std::string(kKeelVersion)), true;
    if (cmd == "plugin:app|bundle_type") return inv.reply.resolve(nullptr), true;  // not run from a package keel knows
    if (cmd == "plugin:app|supports_multiple_windows") return inv.reply.resolve(true), true;
    return false;
}

}  // namespace keel::detail
