// The injected bridge script and the JavaScript string literals that precede it.
#pragma once

#include <string>
#include <string_view>

namespace korva::shell {

// The bridge and scope-guard script (scripts/bridge.js), compiled in, with the maker's domain of
// the build settings filled in. Any thread; the text lives as long as the process.
std::string_view bridge_script();

// text as a double-quoted JavaScript string literal: backslash, double quote, newline, carriage
// return, tab and NUL take a backslash; any other non-printable character (control, format,
// separators other than the blank, surrogates, private use, unassigned) is written as
// "\u{<hex>}". Invalid UTF-8 is written as U+FFFD, so the literal is always valid script.
std::string js_string_literal(std::string_view text);

// The main window's initialisation script: the panel-address and boot-language globals, then
// the whole bridge script.
std::string main_window_init_script(std::string_view start_address, std::string_view boot_language);

}  // namespace korva::shell
