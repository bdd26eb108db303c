/*
 * Runs a keel application whose pages call the shell's commands, and brings each answer back to
 * the waiting test. open_page loads a small page that announces itself through test_report; call
 * then evaluates script in it, the page invokes the command and reports the result or error, and
 * handle files that under the caller's id. The waiting methods pump the application until the
 * entry they need appears, so answers_ and loads_ fill up during the wait and are reached under
 * mutex_. A page must be open before call is used, since call runs a function the page defines.
 */
#include "panel_fixture.hpp"

#include <korva/build_settings.hpp>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "commands/dispatch.hpp"
#include "signin/shell_signin.hpp"

#include <thread>

namespace korva::test {

// ---- PanelApp ----------------------------------------------------------------------------

namespace {

// Both outcomes of a command end in a test_report with the caller's id, so a rejected command
// reaches the test as ok=false with its error text rather than as a timeout. The last script line
// reports the page's own address, which open_page waits for.
const char* const kPageHtml = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><p>panel</p><script>
function call(id, cmd, args) {
  window.__KEEL__.core.invoke(cmd, args).then(
    function (v) { window.__KEEL__.core.invoke('test_report', {id: id, ok: true, value: v}); },
    function (e) { window.__KEEL__.core.invoke('test_report', {id: id, ok: false, error: String(e)}); });
}
window.__KEEL__.core.invoke('test_report', {id: 'ready:' + location.href, ok: true, value: null});
</script></body></html>)";

keel::Context test_context() {
    keel::Context context;
    context.config.product_name = "shell-signin-test";
    context.config.version = "1.0.0";
    context.config.identifier = "example.korva.shell-signin-test";
    context.package_info.name = "shell-signin-test";
    context.global_scripts = std::vector<std::string>{std::string(keel::global_page_script())};
    keel::ResolvedEntry entry;
    entry.context = keel::ExecutionContext::remote(
        keel::UrlPattern::compile("https://" + std::string(korva::settings::kPanelHost)).value());
    entry.windows.push_back(keel::Glob::compile("*").value());
    // Each command gets the same entry: https pages of the panel host, in a window of whatever
    // label. test_report is listed too because the pages' reports are themselves commands.
    for (const char* key : {"test_report", "korva_signin_state", "korva_signin_mint", "korva_signin_share",
                            "korva_signin_forget", "korva_signin_forget_here"}) {
        context.runtime_authority.allowed_commands[key].push_back(entry);
    }
    return context;
}

}  // namespace

// The command handler keeps this pointer, so the object has to stay where it was built; its mutex
// member already rules out copying and moving.
PanelApp::PanelApp(korva::signin_shell::SigninSettings settings) {
    keel::Builder builder(
        test_context(),
        [settings = std::move(settings)](keel::App& app) -> keel::Status {
            app.manage(settings);
            return {};
        },
        [this](keel::Invocation& call) { return handle(call); });
    builder.ephemeral_storage(true);
    auto built = std::move(builder).build();
    if (!built) throw std::runtime_error("keel: " + built.error());
    application_.emplace(std::move(*built));
    if (auto started = application_->start(); !started) throw std::runtime_error("keel start: " + started.error());
}

// Members are destroyed in reverse order of declaration, so loads_, answers_ and mutex_ go before
// application_. Calling shutdown here in the body happens while they still exist for handle and
// the load watch.
PanelApp::~PanelApp() {
    if (application_) application_->shutdown();
    // The watcher's tick (1.5 s) and its check on the gone window.
    if (watcher_armed_) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
}

void PanelApp::arm_signed_out_watcher(const keel::Window& window, const std::string& start_address) {
    // Set before arming, so that the destructor waits even if the call below throws.
    watcher_armed_ = true;
    korva::signin_shell::arm_signed_out_watcher(window, start_address);
}

bool PanelApp::handle(keel::Invocation& call) {
    const std::string& name = call.command;
    if (name == "test_report") {
        const keel::Json& a = *call.args.json();
        PageAnswer answer;
        answer.ok = a.value("ok", false);
        // A failure report has no value member; answer.value then stays as PageAnswer made it.
        if (a.contains("value")) answer.value = a["value"];
        answer.error = a.value("error", "");
        {
            // The inner block releases the mutex before the reply is resolved, so nothing that
            // resolve sets off runs with it held.
            std::lock_guard lock(mutex_);
            answers_[a.value("id", "")] = std::move(answer);
        }
        call.reply.resolve(nullptr);
        return true;
    }
    // Everything else goes through the shell's own dispatcher, own-page gate included.
    return korva::shell::dispatch_command(call);
}

keel::Window PanelApp::open_page(const std::string& label, const std::string& base_url) {
    const std::string base = base_url.empty() ? std::string(korva::settings::kPanelUrl) : base_url;
    auto window = app().window_builder(label, keel::WebviewUrl::from_html(kPageHtml, base)).title(label).build();
    if (!window) throw std::runtime_error("window: " + window.error());
    struct LoadWatch {
        PanelApp* app;
        std::string label;
    };
    (void)window->with_webview([watch = new LoadWatch{this, label}](WebKitWebView* view) {
        // The signal passes a single data pointer, so the app and the label travel together in a
        // heap LoadWatch. The destroy notify deletes it when GLib drops the closure, which ties
        // its life to the handler and not to open_page.
        g_signal_connect_data(
            view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                // WebKit emits load-changed several times per load; keeping only the start gives
                // one entry for each load.
                if (event != WEBKIT_LOAD_STARTED) return;
                auto* w = static_cast<LoadWatch*>(data);
                const char* uri = webkit_web_view_get_uri(v);
                std::lock_guard lock(w->app->mutex_);
                w->app->loads_[w->label].emplace_back(uri ? uri : "");
            }),
            watch, +[](gpointer data, GClosure*) { delete static_cast<LoadWatch*>(data); }, GConnectFlags{});
    });
    // The proxy belongs to the website data manager, not to a single view, so setting it once
    // counts on later windows sharing that manager.
    if (!proxy_set_) {
        // Every load of these web views goes to the loopback proxy, never to the network.
        const std::string proxy = proxy_.url();
        (void)window->with_webview([proxy](WebKitWebView* view) {
            WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                                   WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
            // The setter does not take ownership of the settings, so they are freed here.
            webkit_network_proxy_settings_free(settings);
        });
        proxy_set_ = true;
    }
    const std::string ready = "ready:" + base;
    if (!pump_until(
            [&] {
                std::lock_guard lock(mutex_);
                return answers_.contains(ready);
            },
            std::chrono::seconds(20))) {
        throw std::runtime_error("page " + label + " did not load");
    }
    return *window;
}

PageAnswer PanelApp::call(keel::Window& window, const std::string& command, const keel::Json& args,
                          std::chrono::milliseconds timeout) {
    const std::string id = "call-" + std::to_string(next_id_++);
    // dump() quotes and escapes the strings, so they become valid script literals. The first state
    // query reads call("call-0","korva_signin_state",{}).
    auto sent =
        window.eval("call(" + keel::Json(id).dump() + "," + keel::Json(command).dump() + "," + args.dump() + ")");
    if (!sent) throw std::runtime_error("eval: " + sent.error());
    if (!pump_until(
            [&] {
                std::lock_guard lock(mutex_);
                return answers_.contains(id);
            },
            timeout)) {
        throw std::runtime_error(command + " gave no answer in time");
    }
    // The predicate's lock ended with its return, so the map is locked again while the answer is
    // copied out.
    std::lock_guard lock(mutex_);
    return answers_[id];
}

std::vector<std::string> PanelApp::loads_started(const std::string& label) {
    std::lock_guard lock(mutex_);
    // An unknown label gives an empty list, because operator[] creates the entry.
    return loads_[label];
}

bool PanelApp::wait_for_load(const std::string& label, const std::string& url, std::chrono::milliseconds timeout) {
    return pump_until(
        [&] {
            std::lock_guard lock(mutex_);
            const auto& loads = loads_[label];
            // Only the latest load counts: if another address has started since, an earlier match
            // is not enough. The empty test must come first, as back() needs an element.
            return !loads.empty() && loads.back() == url;
        },
        timeout);
}

void PanelApp::set_page_cookie(keel::Window& window, const std::string& cookie) {
    (void)window.eval("document.cookie = " + keel::Json(cookie).dump() + ";");
}

std::vector<std::string> PanelApp::cookies_for(keel::Window& window, const std::string& url) {
    struct Wait {
        bool done = false;
        std::vector<std::string> names;
    };
    // Shared with the callback, because the answer may come after the wait below has thrown; a
    // plain local would be gone by then.
    auto wait = std::make_shared<Wait>();
    (void)window.with_webview([wait, url](WebKitWebView* view) {
        WebKitCookieManager* cookies =
            webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
        webkit_cookie_manager_get_cookies(
            cookies, url.c_str(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* holder = static_cast<std::shared_ptr<Wait>*>(data);
                // A failed query gives a null list, so names stays empty while done is still set
                // and the wait ends.
                GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                for (GList* l = list; l; l = l->next) {
                    (*holder)->names.emplace_back(soup_cookie_get_name(static_cast<SoupCookie*>(l->data)));
                }
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*holder)->done = true;
                // Frees the heap-held shared_ptr made for this one callback; the Wait itself lives
                // on while cookies_for still holds its share.
                delete holder;
            },
            new std::shared_ptr<Wait>(wait));
    });
    if (!pump_until([&] { return wait->done; }, std::chrono::seconds(10))) throw std::runtime_error("no cookie answer");
    return wait->names;
}

}  // namespace korva::test
