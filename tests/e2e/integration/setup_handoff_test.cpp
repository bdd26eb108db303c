// The whole start: a keel application built with the generated context, the shell's dispatcher
// and its real setup hook, the start hand-off against the real keyring and a fake maker service
// on loopback TLS. What must hold is where the main window's first load goes and which panel
// address its page is told.
//
// Nothing leaves 127.0.0.1: the web views' loads go to a refusing recording proxy, except those
// to 127.0.0.1 itself (the fake service, whose certificate only these web views accept).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <base/glib_ptr.hpp>
#include <keel/keel.hpp>
#include <korva/build_settings.hpp>
#include <korva/signin/record.hpp>
#include <korva/signin/url.hpp>
#include <korva/signin/vault.hpp>
#include <nlohmann/json.hpp>

#include "context/build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "loopback_proxy.hpp"
#include "commands/dispatch.hpp"
#include "main/setup.hpp"
#include "panel/panel.hpp"
#include "signin/signin_settings.hpp"
#include "temp_dir.hpp"
#include "tls_test_server.hpp"

namespace {

namespace ks = korva::signin;
using namespace std::chrono_literals;
using korva::test::LoopbackProxy;
using korva::test::RecordedRequest;
using korva::test::ScriptedReply;
using korva::test::TempDir;
using korva::test::TlsTestServer;

const std::string kPanelHost(korva::settings::kPanelHost);
const std::string kPanelUrl(korva::settings::kPanelUrl);
const std::string kStoredToken = "Stored-Refresh_0123456789.abc~";
const std::string kNewRefresh = "New-Refresh-Token-abcdefghij";
const std::string kNewAccess = "new-access-token";
// "+", "/" and "=" must reach the address percent-encoded.
const std::string kTicket = "Tk+/=0123456789abcdef";
const std::string kTicketEncoded = "Tk%2B%2F%3D0123456789abcdef";
const std::string kHandoffPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>hand-off</body></html>";

// ---- small resources -----------------------------------------------------------------------

// The certificate the fake service presents, got by one handshake that checks it against the
// service's CA and the identity 127.0.0.1; no request is sent, so the service records nothing.
base::GObjectPtr<GTlsCertificate> service_certificate(const TlsTestServer& server) {
    base::GErrorPtr error;
    auto fail = [&error](const char* what) {
        throw std::runtime_error(std::string("service certificate: ") + what + ": " + (error ? error->message : "?"));
    };
    auto database =
        base::GObjectPtr<GTlsDatabase>::adopt(g_tls_file_database_new(server.ca_file().c_str(), base::out(error)));
    if (!database) fail("CA file");
    auto client = base::GObjectPtr<GSocketClient>::adopt(g_socket_client_new());
    const auto port = static_cast<guint16>(server.port());
    auto connection = base::GObjectPtr<GSocketConnection>::adopt(
        g_socket_client_connect_to_host(client.get(), "127.0.0.1", port, nullptr, base::out(error)));
    if (!connection) fail("connect");
    auto identity = base::GObjectPtr<GSocketConnectable>::adopt(g_network_address_new("127.0.0.1", port));
    auto tls = base::GObjectPtr<GIOStream>::adopt(
        g_tls_client_connection_new(G_IO_STREAM(connection.get()), identity.get(), base::out(error)));
    if (!tls) fail("TLS");
    g_tls_connection_set_database(G_TLS_CONNECTION(tls.get()), database.get());
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, base::out(error))) fail("handshake");
    auto certificate =
        base::GObjectPtr<GTlsCertificate>::ref(g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls.get())));
    (void)g_io_stream_close(tls.get(), nullptr, nullptr);
    if (!certificate) fail("no peer certificate");
    return certificate;
}

std::vector<std::string> signin_lines(const std::string& captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[korva-signin] ")) lines.push_back(line);
    }
    return lines;
}

// ---- the shell under test --------------------------------------------------------------------

// What the main window did, seen from its web view (main thread only).
struct MainWindowLoads {
    std::string address_after_setup;   // the web view's address when the hook returned
    std::vector<std::string> started;  // every load that started, in order
    int finished = 0;
};

void watch_loads(WebKitWebView* view, std::shared_ptr<MainWindowLoads> loads) {
    const char* uri = webkit_web_view_get_uri(view);
    loads->address_after_setup = uri ? uri : "";
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            auto& seen = **static_cast<std::shared_ptr<MainWindowLoads>*>(data);
            if (event == WEBKIT_LOAD_STARTED) {
                const char* u = webkit_web_view_get_uri(v);
                seen.started.emplace_back(u ? u : "");
            } else if (event == WEBKIT_LOAD_FINISHED) {
                ++seen.finished;
            }
        }),
        new std::shared_ptr<MainWindowLoads>(std::move(loads)),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<MainWindowLoads>*>(data); },
        GConnectFlags{});
}

class SetupHookStart : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY", "KORVA_SHARED_SIGNIN"}) {
            ::unsetenv(v);
        }
        ::setenv("KORVA_SIGNIN_DIR", (tmp_.path() / "signin").c_str(), 1);
        settings_.http.origin = server_.origin();
        settings_.http.ca_file = server_.ca_file();
        ASSERT_TRUE(ks::vault_delete(ks::vault_key()).has_value());
    }
    void TearDown() override {
        shell_.reset();
        (void)ks::vault_delete(ks::vault_key());
    }

    static void store_record(const std::string& user) {
        auto record = ks::SharedRecord::make(user, kStoredToken);
        ASSERT_TRUE(record);
        ASSERT_TRUE(ks::vault_write(ks::vault_key(), record->to_json()).has_value());
    }
    static std::optional<ks::SharedRecord> stored_record() {
        auto stored = ks::vault_read_record(ks::vault_key());
        if (!stored) throw std::runtime_error("vault unreadable: " + stored.error());
        return *stored;
    }

    // Starts the application as the entry does (generated context, dispatcher, setup hook for
    // start) and gives the sign-in lines the start wrote. Before the hook, a hidden window points
    // the application's one web context at the proxy and lets it accept the fake service.
    std::vector<std::string> start_shell(const std::string& start) {
        auto context = korva::context::build_generated_context(korva::context::embedded_assets());
        if (!context) throw std::runtime_error("context: " + context.error());
        keel::SetupHook real =
            korva::shell::make_setup_hook("integration", std::make_shared<const std::string>(start), settings_);
        auto certificate = service_certificate(server_);
        keel::SetupHook hook = [real = std::move(real), certificate, proxy = proxy_.url(),
                                loads = loads_](keel::App& app) mutable -> keel::Status {
            auto probe = app.window_builder("integration-probe", keel::WebviewUrl::app("index.html"))
                             .visible(false)
                             .focused(false)
                             .build();
            if (!probe) return std::unexpected("probe window: " + probe.error());
            auto network = probe->with_webview([&](WebKitWebView* view) {
                const char* direct[] = {"127.0.0.1", nullptr};
                WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
                webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                                       WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
                webkit_network_proxy_settings_free(settings);
                webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate.get(),
                                                                  "127.0.0.1");
            });
            if (!network) return network;
            if (auto status = real(app); !status) return status;
            auto main = app.get_window(korva::panel::kMainWindowLabel);
            if (!main) return std::unexpected(std::string("the hook built no main window"));
            return main->with_webview([loads](WebKitWebView* view) { watch_loads(view, loads); });
        };

        ::testing::internal::CaptureStderr();
        auto started = keel::testing::TestApp::start(
            {.context = std::move(*context), .handler = &korva::shell::dispatch_command, .setup = std::move(hook)});
        const std::string captured = ::testing::internal::GetCapturedStderr();
        if (!started) throw std::runtime_error("start: " + started.error() + "\n" + captured);
        shell_ = std::move(*started);
        return signin_lines(captured);
    }

    keel::Window main_window() {
        auto main = shell_->app().get_window(korva::panel::kMainWindowLabel);
        if (!main) throw std::runtime_error("no main window");
        return *main;
    }

    std::vector<std::string> connects_to_panel() const {
        std::vector<std::string> hits;
        for (const auto& line : proxy_.request_lines()) {
            if (line.starts_with("CONNECT " + kPanelHost + ":443 ")) hits.push_back(line);
        }
        return hits;
    }

    // The own-sign-in outcome: the first load goes to the start address (through the refusing
    // proxy), and the fake service hears nothing.
    void expect_opens_start_address(const std::string& start) {
        EXPECT_EQ(loads_->address_after_setup, start);
        EXPECT_TRUE(shell_->pump_until([&] { return !connects_to_panel().empty() && !loads_->started.empty(); }, 20s))
            << "no load of the start address reached the proxy";
        ASSERT_FALSE(loads_->started.empty());
        EXPECT_EQ(loads_->started.front(), start);
        EXPECT_TRUE(server_.requests().empty());
    }

    TempDir tmp_{"integration"};
    TlsTestServer server_;
    korva::signin_shell::SigninSettings settings_;
    LoopbackProxy proxy_;
    std::shared_ptr<MainWindowLoads> loads_ = std::make_shared<MainWindowLoads>();
    std::unique_ptr<keel::testing::TestApp> shell_;
};

// ---- with a shared record: the hand-off address -----------------------------------------------

struct HandoffCase {
    const char* name;
    std::string start;       // the start address handed to the hook
    std::string next_value;  // the percent-encoded next path it must give
};

// Keeps the parameter's bytes out of the test names.
void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class HandoffStart : public SetupHookStart, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(HandoffStart, MainWindowOpensTheHandOffAddressWhileThePageKeepsTheStartAddress) {
    const HandoffCase& c = GetParam();
    store_record("user_7");
    server_.set_reply("/api/auth/refresh",
                      {.body = nlohmann::json{{"token", kNewAccess}, {"refreshToken", kNewRefresh}}.dump()});
    server_.set_reply("/api/sso/ticket", {.body = nlohmann::json{{"ticket", kTicket}}.dump()});
    server_.set_reply("/api/sso/session",
                      {.body = kHandoffPage, .headers = {{"Content-Type", "text/html; charset=utf-8"}}});
    const std::string handoff_target = "/api/sso/session?ticket=" + kTicketEncoded + "&next=" + c.next_value;
    const std::string handoff = server_.origin() + handoff_target;

    EXPECT_EQ(start_shell(c.start), std::vector<std::string>{"[korva-signin] start: shared session → ticket hand-off"});
    EXPECT_EQ(loads_->address_after_setup, handoff);

    // The hand-off page really is fetched, with exactly that address, and loads.
    auto session_gets = [&] {
        std::vector<RecordedRequest> gets;
        for (auto& r : server_.requests()) {
            if (r.method == "GET" && r.path.starts_with("/api/sso/session")) gets.push_back(r);
        }
        return gets;
    };
    ASSERT_TRUE(shell_->pump_until([&] { return loads_->finished > 0; }, 20s)) << "the hand-off page did not load";
    auto gets = session_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].path, handoff_target);
    ASSERT_FALSE(loads_->started.empty());
    EXPECT_EQ(loads_->started.front(), handoff);

    // The refresh and the ticket came first: the window was built after the hand-off.
    auto seen = server_.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/auth/refresh");
    EXPECT_EQ(seen[1].path, "/api/sso/ticket");

    // Evaluated in the loaded hand-off page: the injected script still names the start address.
    keel::Window main = main_window();
    auto page = shell_->eval_json(main, "return [window.__KV_PANEL_URL, location.href];");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, (keel::Json{c.start, handoff}));

    EXPECT_TRUE(connects_to_panel().empty());  // the start address itself was never loaded
    auto left = stored_record();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->refresh_token, kNewRefresh);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HandoffStart,
    ::testing::Values(HandoffCase{"BuiltInPanelAddress", kPanelUrl,
                                  ks::percent_encode(kPanelUrl.substr(std::string("https://" + kPanelHost).size()))},
                      HandoffCase{"OtherPathOnThePanelHost",
                                  "https://" + kPanelHost + "/app/tile-toggle/deep?standalone=1&k=a+b",
                                  "%2Fapp%2Ftile-toggle%2Fdeep%3Fstandalone%3D1%26k%3Da%2Bb"}),
    [](const ::testing::TestParamInfo<HandoffCase>& info) { return std::string(info.param.name); });

// ---- without a hand-off: the start address ---------------------------------------------------

TEST_F(SetupHookStart, NoRecordOpensTheStartAddress) {
    EXPECT_EQ(start_shell(kPanelUrl), std::vector<std::string>{"[korva-signin] start: own sign-in (no-record)"});
    expect_opens_start_address(kPanelUrl);
}

TEST_F(SetupHookStart, SharedSigninOffOpensTheStartAddressAndLeavesTheRecord) {
    ::setenv("KORVA_SHARED_SIGNIN", "0", 1);
    store_record("user_7");
    EXPECT_EQ(start_shell(kPanelUrl), std::vector<std::string>{"[korva-signin] start: off"});
    expect_opens_start_address(kPanelUrl);
    auto left = stored_record();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->refresh_token, kStoredToken);
}

}  // namespace
