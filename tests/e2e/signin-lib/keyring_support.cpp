/*
 * Talks to the Secret Service through libsecret and plain D-Bus calls, and runs dbus-daemon and
 * gnome-keyring-daemon as child processes for tests. The item helpers share service(), attrs() and
 * search(), and check() turns a GLib error into an exception. The bus has to come first: its
 * constructor points DBUS_SESSION_BUS_ADDRESS at the new socket, and the keyring is then started
 * on that address. Both wait by polling, since a forked child does not report when it is ready.
 * The mock prompter's function pointers sit in one process-wide table that its constructor fills.
 */
#include "keyring_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include "base/glib_ptr.hpp"
#include "base/unique_fd.hpp"

namespace korva::test {

namespace {

// The schema name takes no part in matching, so items that other clients wrote under another
// schema are found too. The null entry ends the attribute list.
const SecretSchema kAnySchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

template <typename T>
using Obj = base::GObjectPtr<T>;
// libsecret's unref takes a gpointer; the owner wants the typed form.
void unref_value(SecretValue* v) noexcept { secret_value_unref(v); }
using Value = base::GRefPtr<SecretValue, secret_value_ref, unref_value>;

// Call this right after the GLib call that may have filled e. An empty e means success; otherwise
// the exception text is the step and GLib's message, as in "search: ...".
void check(const base::GErrorPtr& e, const char* what) {
    if (!e) return;
    throw std::runtime_error(std::string(what) + ": " + e->message);
}

// libsecret keeps one service proxy per process and returns a new reference to it, which adopt()
// takes over. The session is opened here because secrets are transferred through one.
Obj<SecretService> service() {
    base::GErrorPtr e;
    auto s = Obj<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, base::out(e)));
    check(e, "secret service");
    return s;
}

// Builds a table that owns its keys and values and frees both with g_free, so everything inserted,
// here or by a caller, must be a GLib-allocated copy. The values use g_strndup because a
// string_view need not end in a null byte.
base::GHashTablePtr attrs(std::string_view service, std::string_view user, std::string_view target) {
    auto a = base::GHashTablePtr::adopt(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(a.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(a.get(), g_strdup("username"), g_strndup(user.data(), user.size()));
    g_hash_table_insert(a.get(), g_strdup("target"), g_strndup(target.data(), target.size()));
    return a;
}

std::vector<Obj<SecretItem>> search(std::string_view svc, std::string_view user, std::string_view target) {
    auto s = service();
    const auto a = attrs(svc, user, target);
    base::GErrorPtr e;
    // Without SECRET_SEARCH_ALL at most one match would come back. No unlock flag is given, so
    // locked items are listed as they are and no prompt is raised.
    GList* list = secret_service_search_sync(s.get(), &kAnySchema, a.get(), SECRET_SEARCH_ALL, nullptr, base::out(e));
    std::vector<Obj<SecretItem>> items;
    // The caller owns each item in the list, so the reference moves into the vector and
    // g_list_free() below releases the list cells alone.
    for (GList* l = list; l; l = l->next) items.push_back(Obj<SecretItem>::adopt(SECRET_ITEM(l->data)));
    g_list_free(list);
    // Checked only after the list has been taken over and freed, so that throwing here leaks
    // nothing.
    check(e, "search");
    return items;
}

// Starts args[0], looked up on PATH, and returns the child's pid, which the caller has to reap. A
// descriptor of -1 is not handed over. A failed exec shows only as exit status 127, so callers
// must find out in another way whether the daemon came up.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdin_fd, int extra_fd) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The copy made by dup2 lacks the close-on-exec flag, so it survives exec even when the
        // pipe was created with O_CLOEXEC.
        if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
        if (extra_fd >= 0 && extra_fd != 3) ::dup2(extra_fd, 3);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            // Looked up before env is applied below, so the variable counts when set for the test
            // process, not when passed in env.
            if (!std::getenv("KORVA_TEST_VERBOSE")) ::dup2(null, STDERR_FILENO);
        }
        // putenv keeps the pointer instead of copying, which works because env stays alive until
        // exec replaces the process. Of two entries with the same name the later one wins.
        for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Asks with SIGTERM first, then forces the end with SIGKILL, reaping the child either way. Setting
// pid to -1 makes a second call do nothing; the guard also matters because kill() with 0 or -1
// would signal whole groups of processes.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // 100 tries 20 ms apart give the process about 2 seconds. One stopped by SIGSTOP does not act
    // on SIGTERM, so it uses up the whole wait and is ended by SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(20'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Whether the name has an owner on the bus at `address`, asked on a private connection.
bool name_has_owner(const std::string& address, const char* name) {
    const auto c = Obj<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    // No connection counts as no owner, which lets callers poll without handling errors. A call
    // that fails or takes over 2 seconds gives the same answer.
    if (!c) return false;
    const auto r = base::GVariantPtr::adopt(g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small to
    // receive it.
    gboolean owned = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &owned);
    g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
    return owned != FALSE;
}

}  // namespace

pid_t secret_service_pid() {
    const auto bus = base::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return -1;
    const auto r = base::GVariantPtr::adopt(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    // The bus answers with an error when nobody owns the name, so this also covers a session
    // without a keyring.
    if (!r) return -1;
    guint32 pid = 0;
    g_variant_get(r.get(), "(u)", &pid);
    return pid_t(pid);
}

int count_items(std::string_view svc, std::string_view user, std::string_view target) {
    return static_cast<int>(search(svc, user, target).size());
}

// An item without the attribute gives "" as well, so an empty result does not tell the cases
// apart. The text belongs to the attribute table and is copied into the returned string before the
// table is released.
std::string only_item_application(std::string_view svc, std::string_view user) {
    const auto items = search(svc, user, "default");
    if (items.size() != 1) return "";
    const auto a = base::GHashTablePtr::adopt(secret_item_get_attributes(items[0].get()));
    const char* app = static_cast<const char*>(g_hash_table_lookup(a.get(), "application"));
    return app ? app : "";
}

// The item carries the attributes that search() looks for plus `application`, which search() does
// not filter on. It is therefore counted whatever application text it has.
void store_foreign_item(std::string_view svc, std::string_view user, std::string_view application,
                        std::string_view secret, const char* content_type) {
    auto s = service();
    const auto a = attrs(svc, user, "default");
    g_hash_table_insert(a.get(), g_strdup("application"), g_strndup(application.data(), application.size()));
    const auto v = Value::adopt(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type));
    base::GErrorPtr e;
    secret_service_store_sync(s.get(), &kAnySchema, a.get(), SECRET_COLLECTION_DEFAULT, "foreign", v.get(), nullptr,
                              base::out(e));
    check(e, "store");
}

void lock_default_collection() {
    auto s = service();
    base::GErrorPtr e;
    const auto c = Obj<SecretCollection>::adopt(
        secret_collection_for_alias_sync(s.get(), "default", SECRET_COLLECTION_NONE, nullptr, base::out(e)));
    check(e, "default collection");
    if (!c) throw std::runtime_error("no default collection");
    // The path and the connection are borrowed from the proxies c and s, which stay in scope until
    // the function returns.
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c.get()));
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(s.get()));
    GVariantBuilder b;
    // Lock takes an array of object paths, here with one element. g_variant_new() below consumes
    // the builder, so it needs no clearing.
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&b, "o", path);
    (void)base::GVariantPtr::adopt(g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(ao)", &b), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, base::out(e)));
    check(e, "lock");
    // Let the proxies of later calls see the new state.
    for (int i = 0; i < 100; ++i) {
        const auto again = Obj<SecretCollection>::adopt(
            secret_collection_for_alias_sync(s.get(), "default", SECRET_COLLECTION_NONE, nullptr, nullptr));
        // A failed lookup counts as not locked yet and is tried again, for about 2 seconds in all
        // (100 times 20 ms).
        if (again && secret_collection_get_locked(again.get())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the collection did not lock");
}

PrivateBus::PrivateBus() {
    std::filesystem::create_directory(dir_ / "services");  // empty: nothing can be activated
    const auto socket = dir_ / "bus";
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // daemon is started to read it.
        std::ofstream conf(dir_ / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path="
             << socket.string() << "</listen><servicedir>" << (dir_ / "services").string()
             << "</servicedir><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                "</policy></busconfig>\n";
    }
    // With --nofork the daemon stays the direct child, so pid_ is the process that the destructor
    // has to end.
    pid_ =
        spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"}, {}, -1, -1);
    address_ = "unix:path=" + socket.string();
    // The daemon creates the socket once it listens. The wait lasts up to about 5 seconds (500
    // times 10 ms), and the process's bus address changes only after the socket is there.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
    if (!std::filesystem::exists(socket)) throw std::runtime_error("private bus did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() { end_process(pid_); }

PrivateKeyring::PrivateKeyring(const PrivateBus& bus, std::vector<std::string> extra_env)
    : bus_(bus), extra_env_(std::move(extra_env)) {
    std::random_device rd;
    // Made once per object, not per start, so that a restarted daemon can unlock the login
    // collection it wrote earlier.
    password_ = "throwaway-" + std::to_string(rd()) + std::to_string(rd());
    std::filesystem::create_directories(bus_.dir() / "home");
    std::filesystem::create_directories(bus_.dir() / "run");
    ::chmod((bus_.dir() / "run").c_str(), 0700);
    start();
}

PrivateKeyring::~PrivateKeyring() { stop(); }

// Does nothing while a daemon is running. Otherwise it returns only when the Secret Service name
// has an owner on the private bus, or throws after 500 tries.
void PrivateKeyring::start() {
    if (pid_ > 0) return;
    int fds[2];
    // O_CLOEXEC keeps the write end out of the daemon. If the child inherited it, its standard
    // input would never reach end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    base::UniqueFd in[2] = {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
    std::vector<std::string> env = {
        "HOME=" + (bus_.dir() / "home").string(),
        "XDG_RUNTIME_DIR=" + (bus_.dir() / "run").string(),
        "XDG_DATA_HOME=" + (bus_.dir() / "home" / "data").string(),
        "XDG_CONFIG_HOME=" + (bus_.dir() / "home" / "config").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
    };
    // Appended last, so an entry here overrides a setting above with the same name.
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0].get(), -1);
    in[0].reset();
    (void)!::write(in[1].get(), password_.data(), password_.size());
    // Closing the write end marks the end of the password for the daemon, which reads it from
    // standard input because of --unlock.
    in[1].reset();
    for (int i = 0; i < 500; ++i) {
        if (name_has_owner(bus_.address(), "org.freedesktop.secrets")) return;
        ::usleep(10'000);
    }
    throw std::runtime_error("private keyring did not start");
}

void PrivateKeyring::stop() {
    end_process(pid_);
    // Waits up to about 2 seconds for the bus to drop the name. Otherwise a start() that follows
    // could take the old owner for the new daemon and return too early.
    for (int i = 0; i < 200 && name_has_owner(bus_.address(), "org.freedesktop.secrets"); ++i) ::usleep(10'000);
}

void PrivateKeyring::kill() {
    // The global ::kill has to be spelled out, since plain kill would name this method. Unlike
    // stop(), the daemon gets no chance to finish its work.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    for (int i = 0; i < 200 && name_has_owner(bus_.address(), "org.freedesktop.secrets"); ++i) ::usleep(10'000);
}

void PrivateKeyring::pause() {
    // A stopped daemon keeps its bus connection and so still owns the name; callers see requests
    // that get no answer, not a missing service.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateKeyring::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

namespace {

// The mock prompter's entry points in libgcr-base-3.
struct MockPrompterApi {
    const char* (*start)() = nullptr;
    void (*stop)() = nullptr;
    void (*expect_password_ok)(const char* password, const char* first_property, ...) = nullptr;
    void (*expect_password_cancel)() = nullptr;
    gboolean (*is_expecting)() = nullptr;
    void (*set_delay_msec)(guint delay) = nullptr;
};

// Shared by the whole process and null until a MockPrompter has been constructed.
MockPrompterApi mock_api;

// F is deduced from the table's field, so each symbol gets the signature declared there. A missing
// symbol throws here instead of leaving a null pointer to be called later.
template <typename F>
void bind(void* library, const char* name, F& out) {
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw std::runtime_error(std::string("mock prompter: no ") + name);
    out = reinterpret_cast<F>(symbol);
}

}  // namespace

MockPrompter::MockPrompter() {
    // RTLD_NOW resolves the library's symbols at load time, so a broken installation fails here
    // and not in the middle of a test.
    library_ = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library_) throw std::runtime_error("mock prompter: libgcr-base-3.so.1 cannot be loaded");
    bind(library_, "gcr_mock_prompter_start", mock_api.start);
    bind(library_, "gcr_mock_prompter_stop", mock_api.stop);
    bind(library_, "gcr_mock_prompter_expect_password_ok", mock_api.expect_password_ok);
    bind(library_, "gcr_mock_prompter_expect_password_cancel", mock_api.expect_password_cancel);
    bind(library_, "gcr_mock_prompter_is_expecting", mock_api.is_expecting);
    bind(library_, "gcr_mock_prompter_set_delay_msec", mock_api.set_delay_msec);
    const char* name = mock_api.start();
    if (!name) throw std::runtime_error("mock prompter: did not start");
    bus_name_ = name;
}

MockPrompter::~MockPrompter() {
    // The library stays loaded: its thread and types may outlive the stop.
    if (mock_api.stop) mock_api.stop();
}

void MockPrompter::expect_password(const std::string& password) {
    // The null ends the variable argument list at once, so no properties of the prompt are
    // compared.
    mock_api.expect_password_ok(password.c_str(), nullptr);
}

void MockPrompter::expect_dismiss() { mock_api.expect_password_cancel(); }

bool MockPrompter::is_expecting() const { return mock_api.is_expecting() != FALSE; }

void MockPrompter::set_answer_delay(std::chrono::milliseconds delay) {
    // The delay must not be negative, because the cast to an unsigned type would turn it into a
    // very long one.
    mock_api.set_delay_msec(static_cast<guint>(delay.count()));
}

}  // namespace korva::test
