// What keel's IPC sources share among themselves: wire names, texts and the pieces of one call's path.
#pragma once

#include "internal.hpp"

#include <base/callback_box.hpp>
#include <base/glib_ptr.hpp>
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::detail {

inline constexpr std::string_view kCallHandler = "keel";
inline constexpr std::string_view kRegistrar = "keelRegistrar";
inline constexpr std::size_t kSmallJson = 16 * 1024;  // JSON text above this has its long strings split off
inline constexpr std::size_t kLongString = 1024;      // string length that travels beside the JSON text
inline constexpr std::string_view kSegmentMark = std::string_view("\0keel:", 6);

inline constexpr std::string_view kIpcScheme = "keel-ipc";
inline constexpr std::string_view kKeyHeader = "X-Keel-Key";
inline constexpr std::string_view kTokenHeader = "X-Keel-Token";
inline constexpr std::size_t kMaxBody = 256u * 1024 * 1024;  // bytes of one scheme request
inline constexpr const char* kWindowKey = "keel-window";

inline constexpr std::string_view kRefused = "IPC request refused";
inline constexpr std::string_view kTooLarge = "IPC request body too large";
inline constexpr std::string_view kNoWindow = "IPC request from a web view without a window";
inline constexpr std::string_view kBadKey = "IPC request refused: invalid invoke key";
inline constexpr std::string_view kBadMessage = "invalid IPC message";
inline constexpr std::string_view kBadPayload = "invalid IPC payload: expected [command, arguments]";

// Tags that open a message reply: the JSON text after them is the value, or the error.
inline constexpr char kAnswerValue = '\x01';
inline constexpr char kAnswerError = '\x02';

// The relay's script with its placeholders (scripts.cpp).
std::string_view relay_script_template();

// Decoding (ipc_decode.cpp). The page's JSON text as the parser reads it: every lone surrogate
// escape made U+FFFD; nullopt when nothing had to change (the text is read as it stands).
std::optional<std::string> well_formed(std::string_view text);
// The arguments of a call, or nullopt when the text is not JSON.
std::optional<Json> parse_arguments(std::string_view text);
// Splits "[command, arguments]" (the scheme channel's JSON text).
bool split_payload(std::string_view text, std::string& command, Json& args);
// Puts the long strings back where the page script left references to them.
bool fill_segments(Json& j, std::vector<std::string>& segs);
// "l=<n0>,<n1>,...": the lengths, in UTF-16 code units, of the JSON text and of each long string.
std::optional<std::vector<std::size_t>> segment_lengths(const std::optional<std::string>& query);
// Cuts UTF-8 text into parts of the given UTF-16 lengths (a 4-byte sequence is two units).
std::optional<std::vector<std::string_view>> split_utf16(std::string_view text, const std::vector<std::size_t>& lens);

// The token table (ipc_documents.cpp).
FrameOrigin judge_origin(std::string text);
gboolean on_register(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// The message channel (ipc_message.cpp).
// A message's whole text, NUL characters included, read in place: `text` views `bytes`.
struct MessageText {
    base::GBytesPtr bytes;
    std::string_view text;
};
MessageText message_text(JSCValue* v);
std::shared_ptr<ReplyState> reply_state(const std::shared_ptr<AppCore>& app, JSCValue* value,
                                        WebKitScriptMessageReply* reply);
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// The scheme channels (ipc_scheme.cpp, ipc_assets.cpp).
struct SchemeData {
    std::weak_ptr<AppCore> app;
};
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);
void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
// Answers a scheme request with body of the given type; headers (taken) may be null.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view type,
                           SoupMessageHeaders* headers);

}  // namespace keel::detail
