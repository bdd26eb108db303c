// Stand-in until the shell's sign-in lands: shared sign-in reads as off.
#include "signin/shell_signin.hpp"

namespace korva::signin_shell {
bool shared_signin_enabled() { return false; }
// Callers get a reference to one static that starts at 0, so a stamp stored by one is what the
// others load.
std::atomic<std::int64_t>& last_seen_signed_out_at() {
    static std::atomic<std::int64_t> stamp{0};
    return stamp;
}
std::optional<std::string> start_handoff(std::string_view) { return std::nullopt; }
void arm_signed_out_watcher(keel::Window, std::string) {}
// Resolves before returning, and with a value instead of a rejection, so the page sees a plain
// signed-out answer and not an error.
void signin_state(keel::Window, OwnPageGate, keel::Reply reply) { reply.resolve({{"signed_in", false}}); }
void signin_mint(keel::Window, std::string, OwnPageGate, keel::Reply reply) { reply.resolve(false); }
void signin_share(keel::Window, std::string, OwnPageGate, keel::Reply reply) { reply.resolve(false); }
void signin_forget(keel::Reply reply) { reply.resolve(false); }
void signin_forget_here(keel::Window, OwnPageGate, keel::Reply reply) { reply.resolve(false); }
}  // namespace korva::signin_shell
