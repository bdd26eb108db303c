// The injected script: the embedded bridge text and the literals composed in front of it.
#include "commands/init_script.hpp"

#include "korva/build_settings.hpp"

#include <glib.h>

#include <cstdio>

namespace korva::shell {
namespace embedded {
std::string_view bridge_script_text();
}

namespace {

// The maker's domain stands in bridge.js as this literal; the shell writes the real one.
constexpr std::string_view kMakerDomainSlot = "\"__KORVA_MAKER_DOMAIN__\"";

bool is_printable(gunichar c) {
    if (c == ' ') return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_code_point_escape(std::string& out, gunichar c) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

std::string fill_bridge_script() {
    std::string text(embedded::bridge_script_text());
    if (auto at = text.find(kMakerDomainSlot); at != std::string::npos) {
        text.replace(at, kMakerDomainSlot.size(), js_string_literal(settings::kMakerDomain));
    }
    return text;
}

}  // namespace

std::string_view bridge_script() {
    static const std::string text = fill_bridge_script();
    return text;
}

std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char* p = text.data() + i;
        // GLib's decoder refuses NUL bytes; they are plain U+0000 here.
        gunichar c = *p == '\0' ? 0 : g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_code_point_escape(out, 0xFFFD);
            ++i;  // resynchronise at the next byte
            continue;
        }
        std::size_t len = c == 0 ? 1 : static_cast<std::size_t>(g_utf8_next_char(p) - p);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                // "\0" before a digit would read as a legacy octal escape: another character
                // in sloppy code, a syntax error in strict code.
                if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                    append_code_point_escape(out, 0);
                } else {
                    out += "\\0";
                }
                break;
            default:
                if (is_printable(c)) {
                    out.append(p, len);
                } else {
                    append_code_point_escape(out, c);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string main_window_init_script(std::string_view start_address, std::string_view boot_language) {
    std::string script = "window.__KV_PANEL_URL=";
    script += js_string_literal(start_address);
    script += ";\nwindow.__KV_BOOT_LANG=";
    script += js_string_literal(boot_language);
    script += ";\n";
    script += bridge_script();
    return script;
}

}  // namespace korva::shell
