// Admitting a call: the access decision for the calling document, then core plugins or the program's handler.
#include "ipc_internal.hpp"

namespace keel::detail {

namespace {
constexpr std::string_view kNotImplemented = " is not implemented";
constexpr std::string_view kHandlerThrew = " failed: ";
constexpr std::size_t kMaxAccessDecisions = 1024;
}  // namespace

// The access table decides; a decision is remembered under everything it was made from (the
// origin as the engine gave it, from which the judged origin follows, the window's label and
// the command), so a remembered one is the table's own answer. A page that makes up command
// names cannot grow the memory past its bound: when full, it starts again.
std::expected<std::vector<const ResolvedEntry*>, std::string> AppCore::admit(const WindowCore& w,
                                                                             const FrameOrigin& origin,
                                                                             const std::string& command) const {
    if (!origin.call) return std::unexpected(not_allowed_text(command));  // opaque or unreadable: never admitted
    std::string key;
    key.reserve(origin.text.size() + w.label.size() + command.size() + 2);
    key.append(origin.text).push_back('\0');
    key.append(w.label).push_back('\0');
    key.append(command);
    if (auto it = access_decisions.find(key); it != access_decisions.end()) return it->second;
    auto decision = check_access(context.runtime_authority, command, w.label, w.label, *origin.call);
    if (access_decisions.size() >= kMaxAccessDecisions) access_decisions.clear();
    access_decisions.emplace(std::move(key), decision);
    return decision;
}

void AppCore::dispatch(std::shared_ptr<WindowCore> w, const FrameOrigin& origin, std::string command, Args args,
                       std::shared_ptr<ReplyState> reply) {
    reply->command = command;
    auto access = admit(*w, origin, command);
    if (!access) {
        reply->answer(false, access.error());
        return;
    }
    run_admitted(std::move(w), origin, std::move(command), std::move(args), std::move(*access), std::move(reply));
}

void AppCore::run_admitted(std::shared_ptr<WindowCore> w, const FrameOrigin& origin, std::string command, Args args,
                           std::vector<const ResolvedEntry*> access, std::shared_ptr<ReplyState> reply) {
    reply->command = command;
    Invocation inv{std::move(command), std::move(args), Window(w),  handle(),
                   Reply(reply),       origin.text,     origin.top, std::move(access)};
    if (inv.command.starts_with("plugin:")) {
        if (!core_plugin(inv, origin)) reply->answer(false, "Command " + inv.command + std::string(kNotImplemented));
        return;
    }
    bool handled = false;
    try {
        handled = handler && handler(inv);
    } catch (const std::exception& e) {
        reply->answer(false, "Command " + reply->command + std::string(kHandlerThrew) + e.what());
        return;
    } catch (...) {
        reply->answer(false, "Command " + reply->command + std::string(kHandlerThrew) + "exception");
        return;
    }
    if (!handled) reply->answer(false, not_found_text(reply->command));
}

}  // namespace keel::detail
