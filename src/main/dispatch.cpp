#include "main/dispatch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <keel/runtime.hpp>

#include "main/args.hpp"
#include "main/open_app_window.hpp"
#include "main/own_page.hpp"
#include "main/tts.hpp"
#include "main/updater.hpp"
#include "main/window_commands.hpp"
#include "signin/shell_signin.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kGateRefused = "gate: not the application's own page";
constexpr std::string_view kReadyRefused = "ready: not the application's own page";

enum class Command {
    tts_stop,
    tts_speak,
    tts_available,
    gate_open,
    gate_show,
    app_ready,
    window_ctl,
    open_window,
    signin_mint,
    update_begin,
    update_chunk,
    signin_share,
    signin_state,
    signin_forget,
    update_install,
    open_app_window,
    signin_forget_here,
};

// By length first (no command has another), then in full, in the order of the command table.
std::optional<Command> match(std::string_view name) {
    switch (name.size()) {
        case 8:
            if (name == "tts_stop") return Command::tts_stop;
            break;
        case 9:
            if (name == "tts_speak") return Command::tts_speak;
            break;
        case 13:
            if (name == "tts_available") return Command::tts_available;
            break;
        case 15:
            if (name == "korva_gate_open") return Command::gate_open;
            if (name == "korva_gate_show") return Command::gate_show;
            if (name == "korva_app_ready") return Command::app_ready;
            break;
        case 16:
            if (name == "korva_window_ctl") return Command::window_ctl;
            break;
        case 17:
            if (name == "korva_open_window") return Command::open_window;
            if (name == "korva_signin_mint") return Command::signin_mint;
            break;
        case 18:
            if (name == "korva_update_begin") return Command::update_begin;
            if (name == "korva_update_chunk") return Command::update_chunk;
            if (name == "korva_signin_share") return Command::signin_share;
            if (name == "korva_signin_state") return Command::signin_state;
            break;
        case 19:
            if (name == "korva_signin_forget") return Command::signin_forget;
            break;
        case 20:
            if (name == "korva_update_install") return Command::update_install;
            break;
        case 21:
            if (name == "korva_open_app_window") return Command::open_app_window;
            break;
        case 24:
            if (name == "korva_signin_forget_here") return Command::signin_forget_here;
            break;
        default: break;
    }
    return std::nullopt;
}

bool is_async(Command c) {
    switch (c) {
        case Command::window_ctl:
        case Command::open_window:
        case Command::signin_mint:
        case Command::signin_share:
        case Command::signin_forget:
        case Command::signin_forget_here: return true;
        default: return false;
    }
}

bool has_window(const keel::Invocation& req) { return !(req.window == keel::Window{}); }

// The managed slot; the setup hook registers it before any page exists.
Decoded<UpdateSlot*> take_slot(const keel::Invocation& req) {
    if (UpdateSlot* slot = req.app.try_state<UpdateSlot>()) return slot;
    return std::unexpected("state not managed for field `slot` on command `" + req.command +
                           "`; the update slot must be managed first");
}

CommandResult gate_show(keel::Invocation& req) {
    if (!has_window(req)) return std::unexpected(std::string(kNotAWebviewWindow));
    if (!is_own_page(req)) return std::unexpected(std::string(kGateRefused));
    if (auto shown = req.window.show(); !shown) return std::unexpected(shown.error());
    return keel::Json(nullptr);
}

CommandResult app_ready(keel::Invocation& req) {
    if (!has_window(req)) return std::unexpected(std::string(kNotAWebviewWindow));
    if (!is_own_page(req)) return std::unexpected(std::string(kReadyRefused));
    return keel::Json(nullptr);
}

bool is_speech(Command c) { return c == Command::tts_stop || c == Command::tts_speak || c == Command::tts_available; }

// Decoded here, run on the speech thread in the order of the calls, answered from there.
void run_speech(Command c, keel::Invocation& req) {
    switch (c) {
        case Command::tts_stop:
            run_speech_job([reply = std::move(req.reply)]() mutable { reply.answer(tts_stop()); });
            return;
        case Command::tts_available:
            run_speech_job([reply = std::move(req.reply)]() mutable { reply.answer(tts_available()); });
            return;
        default: break;
    }
    const std::string_view name = req.command;
    const keel::Args& a = req.args;
    auto text = decode_string_view_arg(name, a, "text");
    if (!text) return void(req.reply.reject(std::move(text.error())));
    auto lang = decode_optional_string_arg(name, a, "lang");
    if (!lang) return void(req.reply.reject(std::move(lang.error())));
    auto rate = decode_rate_arg(name, a, "rate");
    if (!rate) return void(req.reply.reject(std::move(rate.error())));
    run_speech_job([text = std::string(*text), lang = std::move(*lang), rate = *rate,
                    reply = std::move(req.reply)]() mutable { reply.answer(tts_speak(text, lang, rate)); });
}

CommandResult run_inline(Command c, keel::Invocation& req) {
    const std::string_view name = req.command;
    const keel::Args& a = req.args;
    switch (c) {
        case Command::gate_open:
        case Command::gate_show: return gate_show(req);
        case Command::app_ready: return app_ready(req);
        case Command::update_begin: {
            auto slot = take_slot(req);
            if (!slot) return std::unexpected(std::move(slot.error()));
            auto filename = decode_string_view_arg(name, a, "filename");
            if (!filename) return std::unexpected(std::move(filename.error()));
            auto total = decode_optional_u64_arg(name, a, "total");
            if (!total) return std::unexpected(std::move(total.error()));
            return update_begin(**slot, *filename, *total);
        }
        case Command::update_chunk: {
            auto slot = take_slot(req);
            if (!slot) return std::unexpected(std::move(slot.error()));
            auto data = decode_string_view_arg(name, a, "data");
            if (!data) return std::unexpected(std::move(data.error()));
            return update_chunk(req.app, **slot, *data);
        }
        case Command::update_install: {
            auto slot = take_slot(req);
            if (!slot) return std::unexpected(std::move(slot.error()));
            return update_install(req.app, **slot);
        }
        case Command::open_app_window: {
            auto url = decode_string_view_arg(name, a, "url");
            if (!url) return std::unexpected(std::move(url.error()));
            return open_app_window(*url);
        }
        default: break;
    }
    return std::unexpected("command " + req.command + " is not an inline command");
}

// The asynchronous commands, inside their task: decode, then run the body, which answers.
void run_async(Command c, keel::Invocation& req) {
    const std::string_view name = req.command;
    const keel::Args& a = req.args;
    const auto window_or_answer = [&]() -> bool {
        if (has_window(req)) return true;
        req.reply.reject(std::string(kNotAWebviewWindow));
        return false;
    };
    switch (c) {
        case Command::window_ctl: {
            if (!window_or_answer()) return;
            auto op = decode_string_view_arg(name, a, "op");
            if (!op) return void(req.reply.reject(std::move(op.error())));
            auto width = decode_optional_f64_arg(name, a, "width");
            if (!width) return void(req.reply.reject(std::move(width.error())));
            auto height = decode_optional_f64_arg(name, a, "height");
            if (!height) return void(req.reply.reject(std::move(height.error())));
            req.reply.answer(window_ctl(req.window, *op, *width, *height));
            return;
        }
        case Command::open_window: {
            OpenWindowRequest open;
            auto url = decode_string_arg(name, a, "url");
            if (!url) return void(req.reply.reject(std::move(url.error())));
            open.url = std::move(*url);
            auto width = decode_optional_f64_arg(name, a, "width");
            if (!width) return void(req.reply.reject(std::move(width.error())));
            open.width = *width;
            auto height = decode_optional_f64_arg(name, a, "height");
            if (!height) return void(req.reply.reject(std::move(height.error())));
            open.height = *height;
            auto label = decode_optional_string_arg(name, a, "label");
            if (!label) return void(req.reply.reject(std::move(label.error())));
            open.label = std::move(*label);
            auto title = decode_optional_string_arg(name, a, "title");
            if (!title) return void(req.reply.reject(std::move(title.error())));
            open.title = std::move(*title);
            req.reply.answer(open_window(req.app, open));
            return;
        }
        case Command::signin_mint:
        case Command::signin_share: {
            if (!window_or_answer()) return;
            const bool mint = c == Command::signin_mint;
            auto text = decode_string_arg(name, a, mint ? "access" : "ticket");
            if (!text) return void(req.reply.reject(std::move(text.error())));
            if (mint)
                signin_shell::signin_mint(req.window, std::move(*text), is_own_page(req), std::move(req.reply));
            else
                signin_shell::signin_share(req.window, std::move(*text), is_own_page(req), std::move(req.reply));
            return;
        }
        case Command::signin_forget: signin_shell::signin_forget(std::move(req.reply)); return;
        case Command::signin_forget_here:
            if (!window_or_answer()) return;
            signin_shell::signin_forget_here(req.window, is_own_page(req), std::move(req.reply));
            return;
        default: req.reply.reject("command " + req.command + " is not an asynchronous command"); return;
    }
}

// Nothing is thrown across into keel: an escaping exception becomes the call's error.
template <class F>
void guarded(keel::Reply& reply, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        reply.reject(e.what());
    } catch (...) {
        reply.reject("unknown failure");
    }
}

}  // namespace

bool dispatch_command(keel::Invocation& request) {
    const auto c = match(request.command);
    if (!c) return false;
    if (is_async(*c)) {
        keel::spawn([c = *c, req = std::move(request)]() mutable {
            guarded(req.reply, [&] { run_async(c, req); });
        });
        return true;
    }
    if (is_speech(*c)) {
        guarded(request.reply, [&] { run_speech(*c, request); });
        return true;
    }
    guarded(request.reply, [&] {
        if (*c == Command::signin_state) {
            if (!has_window(request)) return void(request.reply.reject(std::string(kNotAWebviewWindow)));
            signin_shell::signin_state(request.window, is_own_page(request), std::move(request.reply));
            return;
        }
        request.reply.answer(run_inline(*c, request));
    });
    return true;
}

}  // namespace korva::shell
