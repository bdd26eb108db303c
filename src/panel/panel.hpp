// The panel's identity, written once: the built-in address parsed once, whether an address or a
// calling document belongs to the panel, and the label of the panel's own window.
//
// Every function here is pure and may be called from any thread; the built-in address is parsed
// on first use (a thread-safe static) and never changes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <keel/app.hpp>
#include <weburl/url.hpp>

namespace korva::panel {

// The window the setup hook builds, the only one the own-page gate admits.
inline constexpr std::string_view kMainWindowLabel = "main";

// The built-in panel address, parsed; nullptr when the build's text does not parse.
const weburl::Url* builtin_address();

// True when url is https and its host is byte-equal to the built-in address's host. Port, user
// information, path, query and fragment are not compared. False when the built-in address does
// not parse or has no host.
bool is_panel_https(const weburl::Url& url);

// Why a page-given address is not one of the panel's, in the order they are tested.
enum class PanelAddressError { NoPanelAddress, BadAddress, ForeignHost };

// The address parsed, when it is an https address on the panel host.
std::expected<weburl::Url, PanelAddressError> parse_panel_address(std::string_view address);

// The same with each refusal worded by the caller (the commands answer them in their own words).
struct PanelAddressTexts {
    std::string_view no_panel_address, bad_address, foreign_host;
};
std::expected<weburl::Url, std::string> parse_panel_address(std::string_view address, const PanelAddressTexts& texts);

// The own-page gate: the call came from the top frame of the window labelled main, and that
// document's engine-given origin is an https origin on the panel host (any port). Judged on the
// calling document, never on the window's address, which during a load already names the next
// page. Never an error: false instead.
bool is_own_page(const keel::Invocation& call);

// The setup hook's rule for a start address: one that begins with "http" opens as a web address
// (and has the permission policy), any other text opens the embedded placeholder page.
bool opens_as_web_address(std::string_view address);

}  // namespace korva::panel
