// The dispatcher, made from the command table.
#include "commands/dispatch.hpp"

#include <exception>
#include <string>
#include <utility>

#include <keel/runtime.hpp>

#include "commands/command_table.hpp"

namespace korva::shell {
namespace {

// Nothing is thrown across into keel: an escaping exception becomes the call's error.
void run_guarded(CommandHandler handler, keel::Invocation& call) {
    try {
        handler(call);
    } catch (const std::exception& e) {
        call.reply.reject(e.what());
    } catch (...) {
        call.reply.reject("unknown failure");
    }
}

}  // namespace

bool dispatch_command(keel::Invocation& request) {
    const CommandRow* row = find_command(request.command);
    if (!row) return false;
    if (row->runs == Runs::InTask) {
        keel::spawn([handler = row->handler, call = std::move(request)]() mutable { run_guarded(handler, call); });
        return true;
    }
    run_guarded(row->handler, request);
    return true;
}

}  // namespace korva::shell
