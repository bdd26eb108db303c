// The panel's identity.
#include "panel/panel.hpp"

#include <optional>

#include "korva/build_settings.hpp"

namespace korva::panel {

// The lambda runs once, on the first call, and its outcome is kept either way: a failed parse
// gives nullptr on later calls too. The pointer refers to the static itself, so it stays valid for
// later use and callers must not free it.
const weburl::Url* builtin_address() {
    static const std::optional<weburl::Url> parsed = []() -> std::optional<weburl::Url> {
        auto url = weburl::parse(settings::kPanelUrl);
        if (!url) return std::nullopt;
        return std::move(*url);
    }();
    return parsed ? &*parsed : nullptr;
}

// Port 8443 on the panel host passes, while plain http on the same host does not.
bool is_panel_https(const weburl::Url& url) {
    const weburl::Url* panel = builtin_address();
    if (!panel || !panel->has_host()) return false;
    return url.scheme() == "https" && url.has_host() && url.hostname() == panel->hostname();
}

// The built-in address is tested first because is_panel_https answers false both without one and
// for another host; testing later would report ForeignHost for both.
std::expected<weburl::Url, PanelAddressError> parse_panel_address(std::string_view address) {
    if (!builtin_address()) return std::unexpected(PanelAddressError::NoPanelAddress);
    auto url = weburl::parse(address);
    if (!url) return std::unexpected(PanelAddressError::BadAddress);
    if (!is_panel_https(*url)) return std::unexpected(PanelAddressError::ForeignHost);
    return std::move(*url);
}

std::expected<weburl::Url, std::string> parse_panel_address(std::string_view address, const PanelAddressTexts& texts) {
    auto url = parse_panel_address(address);
    if (url) return std::move(*url);
    switch (url.error()) {
        case PanelAddressError::NoPanelAddress:
            return std::unexpected(std::string(texts.no_panel_address));
        case PanelAddressError::BadAddress:
            return std::unexpected(std::string(texts.bad_address));
        case PanelAddressError::ForeignHost:
            break;
    }
    return std::unexpected(std::string(texts.foreign_host));
}

// The label and frame are tested before the origin is parsed. An origin that does not parse gives
// false.
bool is_own_page(const keel::Invocation& call) {
    if (call.window.label() != kMainWindowLabel || !call.top_frame) return false;
    const auto origin = weburl::parse(call.origin);
    return origin && is_panel_https(*origin);
}

// A case-sensitive prefix test, not a parse: "httpx" passes and "HTTP:" does not.
bool opens_as_web_address(std::string_view address) { return address.starts_with("http"); }

}  // namespace korva::panel
