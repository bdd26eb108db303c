// The page commands of the shell: one row each, from which the dispatcher is made.
//
// Adding a command is one row in command_table.cpp plus its two lines in capabilities/ (its name
// in commands.json, its allow- permission in default.capability.json). The build checks the rows
// against commands.json: a row without its name there, or a name there without a row (except the
// three the access table admits with no handler), does not compile.
#pragma once

#include <span>
#include <string_view>

#include <keel/app.hpp>

namespace korva::shell {

// Where a command runs: on the main thread before the dispatcher returns (it may hand its work
// on, as the speech and sign-in state commands do), or in a detached task on keel's run-time.
enum class Runs { InlineOnMain, InTask };

// Takes the whole call: checks what it needs of the caller, reads its arguments, runs its body
// and answers through call.reply (now or later). May throw; the dispatcher turns that into the
// call's error.
using CommandHandler = void (*)(keel::Invocation& call);

struct CommandRow {
    std::string_view name;
    Runs runs;
    CommandHandler handler;
};

// Every row, in the order names are compared within one length.
std::span<const CommandRow> command_table() noexcept;

// The row of name (matched byte for byte: by length first, then in full), or nullptr. Any thread.
const CommandRow* find_command(std::string_view name) noexcept;

}  // namespace korva::shell
