// The command table: each page command's row, its argument reader and its body.
#include "commands/command_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/app_command_names.hpp"
#include "commands/args.hpp"
#include "commands/open_app_window.hpp"
#include "commands/tts.hpp"
#include "commands/updater.hpp"
#include "commands/window_commands.hpp"
#include "korva/build_settings.hpp"
#include "panel/panel.hpp"
#include "signin/shell_signin.hpp"
#include "signin/signin_settings.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kGateRefused = "gate: not the application's own page";
constexpr std::string_view kReadyRefused = "ready: not the application's own page";

// What a command takes of the call, checked before its arguments are read.
enum class Takes { Nothing, CallingWindow, UpdateSlot };

bool has_window(const keel::Invocation& call) { return !(call.window == keel::Window{}); }

// The managed slot; the setup hook registers it before any page exists.
bool has_slot_or_answer(keel::Invocation& call) {
    if (call.app.try_state<UpdateSlot>()) return true;
    call.reply.reject("state not managed for field `slot` on command `" + call.command +
                      "`; the update slot must be managed first");
    return false;
}

UpdateSlot& slot_of(const keel::Invocation& call) { return *call.app.try_state<UpdateSlot>(); }

struct NoArgs {};
NoArgs no_args(ArgReader&) { return {}; }

// The one handler shape of every row: what the command takes of the call, then its arguments in
// order (the first failing one is the answer), then its body. A body that returns a result is
// answered with it; one that returns nothing answers by itself.
template <Takes takes, auto read, auto body>
void handle(keel::Invocation& call) {
    if constexpr (takes == Takes::CallingWindow) {
        if (!has_window(call)) return void(call.reply.reject(std::string(kNotAWebviewWindow)));
    }
    if constexpr (takes == Takes::UpdateSlot) {
        if (!has_slot_or_answer(call)) return;
    }
    ArgReader reader(call.command, call.args);
    auto args = read(reader);
    if (reader.failed()) return void(call.reply.reject(reader.take_error()));
    if constexpr (std::is_void_v<decltype(body(call, std::move(args)))>) {
        body(call, std::move(args));
    } else {
        call.reply.answer(body(call, std::move(args)));
    }
}

// ---- argument readers, in decoding order -----------------------------------------------------

struct SpeakArgs {
    std::string_view text;  // into the call's arguments: copied before the job leaves the call
    std::optional<std::string> lang;
    float rate;
};
SpeakArgs read_speak(ArgReader& r) { return {r.text("text"), r.optional_text("lang"), r.rate("rate")}; }

struct UpdateBeginArgs {
    std::string_view filename;
    std::optional<std::uint64_t> total;
};
UpdateBeginArgs read_update_begin(ArgReader& r) { return {r.text("filename"), r.optional_u64("total")}; }

struct DataArgs {
    std::string_view data;
};
DataArgs read_chunk(ArgReader& r) { return {r.text("data")}; }

struct UrlArgs {
    std::string_view url;
};
UrlArgs read_url(ArgReader& r) { return {r.text("url")}; }

struct WindowCtlArgs {
    std::string_view op;
    std::optional<double> width, height;
};
WindowCtlArgs read_window_ctl(ArgReader& r) {
    return {r.text("op"), r.optional_f64("width"), r.optional_f64("height")};
}

OpenWindowRequest read_open_window(ArgReader& r) {
    OpenWindowRequest open;
    open.url = std::string(r.text("url"));
    open.width = r.optional_f64("width");
    open.height = r.optional_f64("height");
    open.label = r.optional_text("label");
    open.title = r.optional_text("title");
    return open;
}

struct TextArgs {
    std::string text;
};
TextArgs read_access(ArgReader& r) { return {std::string(r.text("access"))}; }
TextArgs read_ticket(ArgReader& r) { return {std::string(r.text("ticket"))}; }

// ---- bodies ----------------------------------------------------------------------------------

// The speech commands run on the speech thread in the order of the calls and answer from there.
void speak_stop(keel::Invocation& call, NoArgs) {
    run_speech_job([reply = std::move(call.reply)]() mutable { reply.answer(tts_stop()); });
}
void speak_available(keel::Invocation& call, NoArgs) {
    run_speech_job([reply = std::move(call.reply)]() mutable { reply.answer(tts_available()); });
}
void speak(keel::Invocation& call, SpeakArgs a) {
    run_speech_job([text = std::string(a.text), lang = std::move(a.lang), rate = a.rate,
                    reply = std::move(call.reply)]() mutable { reply.answer(tts_speak(text, lang, rate)); });
}

CommandResult gate_show(keel::Invocation& call, NoArgs) {
    if (!panel::is_own_page(call)) return std::unexpected(std::string(kGateRefused));
    if (auto shown = call.window.show(); !shown) return std::unexpected(shown.error());
    return keel::Json(nullptr);
}

CommandResult app_ready(keel::Invocation& call, NoArgs) {
    if (!panel::is_own_page(call)) return std::unexpected(std::string(kReadyRefused));
    return keel::Json(nullptr);
}

CommandResult begin_update(keel::Invocation& call, UpdateBeginArgs a) {
    return update_begin(slot_of(call), a.filename, a.total);
}
CommandResult take_chunk(keel::Invocation& call, DataArgs a) { return update_chunk(call.app, slot_of(call), a.data); }
CommandResult install_update(keel::Invocation& call, NoArgs) { return update_install(call.app, slot_of(call)); }

CommandResult open_second_instance(keel::Invocation&, UrlArgs a) { return open_app_window(a.url); }

CommandResult control_window(keel::Invocation& call, WindowCtlArgs a) {
    return window_ctl(call.window, a.op, a.width, a.height);
}
CommandResult open_further_window(keel::Invocation& call, OpenWindowRequest open) {
    return open_window(call.app, open);
}

// The sign-in settings the setup hook manages; an application without them (one a test built
// without the setup hook) gets the program's.
signin_shell::SigninSettings signin_settings_of(const keel::Invocation& call) {
    if (const auto* settings = call.app.try_state<signin_shell::SigninSettings>()) return *settings;
    return {};
}

void signin_state(keel::Invocation& call, NoArgs) {
    signin_shell::signin_state(panel::is_own_page(call), signin_settings_of(call), std::move(call.reply));
}
void signin_mint(keel::Invocation& call, TextArgs a) {
    signin_shell::signin_mint(std::move(a.text), panel::is_own_page(call), signin_settings_of(call),
                              std::move(call.reply));
}
void signin_share(keel::Invocation& call, TextArgs a) {
    signin_shell::signin_share(std::move(a.text), panel::is_own_page(call), signin_settings_of(call),
                               std::move(call.reply));
}
void signin_forget(keel::Invocation& call, NoArgs) {
    signin_shell::signin_forget(signin_settings_of(call), std::move(call.reply));
}
void signin_forget_here(keel::Invocation& call, NoArgs) {
    std::optional<std::string> panel_address;
    if (panel::builtin_address()) panel_address.emplace(settings::kPanelUrl);
    signin_shell::signin_forget_here(call.window, panel::is_own_page(call), signin_settings_of(call),
                                     std::move(panel_address), std::move(call.reply));
}

// ---- the table -------------------------------------------------------------------------------

using enum Runs;
using enum Takes;

constexpr CommandRow kCommands[] = {
    {"tts_stop", InlineOnMain, handle<Nothing, no_args, speak_stop>},
    {"tts_speak", InlineOnMain, handle<Nothing, read_speak, speak>},
    {"tts_available", InlineOnMain, handle<Nothing, no_args, speak_available>},
    {"korva_gate_open", InlineOnMain, handle<CallingWindow, no_args, gate_show>},
    {"korva_gate_show", InlineOnMain, handle<CallingWindow, no_args, gate_show>},
    {"korva_app_ready", InlineOnMain, handle<CallingWindow, no_args, app_ready>},
    {"korva_window_ctl", InTask, handle<CallingWindow, read_window_ctl, control_window>},
    {"korva_open_window", InTask, handle<Nothing, read_open_window, open_further_window>},
    {"korva_signin_mint", InTask, handle<CallingWindow, read_access, signin_mint>},
    {"korva_update_begin", InlineOnMain, handle<UpdateSlot, read_update_begin, begin_update>},
    {"korva_update_chunk", InlineOnMain, handle<UpdateSlot, read_chunk, take_chunk>},
    {"korva_signin_share", InTask, handle<CallingWindow, read_ticket, signin_share>},
    {"korva_signin_state", InlineOnMain, handle<CallingWindow, no_args, signin_state>},
    {"korva_signin_forget", InTask, handle<Nothing, no_args, signin_forget>},
    {"korva_update_install", InlineOnMain, handle<UpdateSlot, no_args, install_update>},
    {"korva_open_app_window", InlineOnMain, handle<Nothing, read_url, open_second_instance>},
    {"korva_signin_forget_here", InTask, handle<CallingWindow, no_args, signin_forget_here>},
};

// The names the access table admits although this program has no handler for them: their calls
// end as keel's "Command <name> not found".
constexpr std::string_view kAdmittedWithoutHandler[] = {"wemi_devtools", "wemi_private_window", "wemi_set_options"};

// ---- the table against capabilities/commands.json, at compile time ---------------------------

constexpr bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

constexpr bool has_row(std::string_view name) {
    return std::ranges::any_of(kCommands, [&](const CommandRow& row) { return row.name == name; });
}

constexpr bool every_row_admitted() {
    return std::ranges::all_of(kCommands,
                               [](const CommandRow& row) { return contains(generated::kAppCommandNames, row.name); });
}

constexpr bool every_admitted_name_has_row() {
    return std::ranges::all_of(generated::kAppCommandNames, [](std::string_view name) {
        return has_row(name) != contains(kAdmittedWithoutHandler, name);
    });
}

constexpr bool rows_unique() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
            if (kCommands[i].name == kCommands[j].name) return false;
    return true;
}

static_assert(every_row_admitted(),
              "a row of the command table has no name in capabilities/commands.json: add the name there and "
              "its allow- permission to capabilities/default.capability.json");
static_assert(every_admitted_name_has_row(),
              "capabilities/commands.json names a command without a row in src/commands/command_table.cpp "
              "(only wemi_devtools, wemi_private_window and wemi_set_options may have none, and those must "
              "have none)");
static_assert(std::ranges::all_of(kAdmittedWithoutHandler,
                                  [](std::string_view name) { return contains(generated::kAppCommandNames, name); }),
              "wemi_devtools, wemi_private_window and wemi_set_options must stay in capabilities/commands.json");
static_assert(rows_unique(), "two rows of the command table have the same name");

// ---- lookup by length ------------------------------------------------------------------------

constexpr std::size_t kLongestName =
    std::ranges::max(kCommands, {}, [](const CommandRow& r) { return r.name.size(); }).name.size();

// The last eight bytes of a name as one word, so that a name is told apart from the rows of its
// length by one comparison before the full one. Every name has at least eight bytes.
constexpr std::size_t kTailBytes = 8;
static_assert(std::ranges::all_of(kCommands, [](const CommandRow& r) { return r.name.size() >= kTailBytes; }),
              "command names have at least eight bytes");

constexpr std::uint64_t tail_of(std::string_view name) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < kTailBytes; ++i)
        word |= std::uint64_t(static_cast<unsigned char>(name[name.size() - kTailBytes + i])) << (8 * i);
    return word;
}

// The same word, read at once (little-endian order, as tail_of builds it).
std::uint64_t load_tail(std::string_view name) noexcept {
    std::uint64_t word;
    std::memcpy(&word, name.data() + name.size() - kTailBytes, kTailBytes);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return word;
}

struct Slot {
    std::uint64_t tail;
    const CommandRow* row;
};

// The rows of each name length, keeping table order within a length.
struct ByLength {
    std::array<Slot, std::size(kCommands)> slots{};
    std::array<std::size_t, kLongestName + 2> start{};  // rows of length n: [start[n], start[n + 1])
};

constexpr ByLength index_by_length() {
    ByLength index;
    std::size_t next = 0;
    for (std::size_t n = 0; n <= kLongestName; ++n) {
        index.start[n] = next;
        for (const CommandRow& row : kCommands)
            if (row.name.size() == n) index.slots[next++] = {tail_of(row.name), &row};
    }
    index.start[kLongestName + 1] = next;
    return index;
}

constexpr ByLength kByLength = index_by_length();

}  // namespace

std::span<const CommandRow> command_table() noexcept { return kCommands; }

const CommandRow* find_command(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n > kLongestName || n < kTailBytes) return nullptr;
    const std::uint64_t tail = load_tail(name);
    for (std::size_t i = kByLength.start[n]; i < kByLength.start[n + 1]; ++i) {
        const Slot& slot = kByLength.slots[i];
        if (slot.tail == tail && std::memcmp(slot.row->name.data(), name.data(), n - kTailBytes) == 0) return slot.row;
    }
    return nullptr;
}

}  // namespace korva::shell
