#include "korva/signin/vault.hpp"

#include "base/result.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <libsecret/secret.h>

#include "base/glib_ptr.hpp"
#include "base/text.hpp"
#include "korva/build_settings.hpp"

namespace korva::signin {

namespace {

// The application text every item of this store carries; other clients may write another one,
// which is why lookups ignore it and writes clear every other item of the entry afterwards.
constexpr const char* kApplicationText = "korva-shared-signin";
constexpr const char* kContentType = "text/plain";
constexpr const char* kCollectionAlias = "default";

constexpr std::string_view kMsgBadKey = "the vault entry needs a non-empty UTF-8 service and user";
constexpr std::string_view kMsgLocked = "the vault collection is locked";
constexpr std::string_view kMsgNoCollection = "the vault has no default collection";
constexpr std::string_view kMsgNoSecret = "the vault item holds no readable secret";
constexpr std::string_view kMsgNotUtf8 = "the stored secret is not UTF-8 text";
constexpr std::string_view kMsgUnknown = "the vault failed without a message";
constexpr std::string_view kMsgTimedOut = "the vault did not answer in time";
constexpr std::string_view kMsgDismissed = "the vault unlock was dismissed";

constexpr const char* kSecretBusPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kNoPrompt = "/";

// Items written by other clients carry another xdg:schema, so the schema name is not matched.
const SecretSchema kSchema = {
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
using GObj = base::GObjectPtr<T>;
// libsecret's unref takes a gpointer; the owner wants the typed form.
void unref_value(SecretValue* v) noexcept { secret_value_unref(v); }
using Value = base::GRefPtr<SecretValue, secret_value_ref, unref_value>;

// A GError out-parameter and what the vault makes of it.
class Error {
public:
    auto out() noexcept { return base::out(e_); }
    explicit operator bool() const noexcept { return e_ != nullptr; }
    std::string text() const {
        if (e_ && g_error_matches(e_.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return std::string(kMsgTimedOut);
        return (e_ && e_->message) ? std::string(e_->message) : std::string(kMsgUnknown);
    }
    // The provider went away or was replaced: the cached service proxy must be dropped.
    bool provider_gone() const noexcept {
        const GError* e = e_.get();
        return e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                     g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                     g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED));
    }

private:
    base::GErrorPtr e_;
};

// Items of a search, each owned.
class Items {
public:
    explicit Items(GList* list) noexcept {
        for (GList* l = list; l; l = l->next) items_.push_back(GObj<SecretItem>::adopt(SECRET_ITEM(l->data)));
        g_list_free(list);
    }
    const std::vector<GObj<SecretItem>>& all() const noexcept { return items_; }

private:
    std::vector<GObj<SecretItem>> items_;
};

base::GHashTablePtr lookup_attributes(const VaultKey& key) {
    auto a = base::GHashTablePtr::adopt(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(a.get(), g_strdup("service"), g_strndup(key.service.data(), key.service.size()));
    g_hash_table_insert(a.get(), g_strdup("username"), g_strndup(key.user.data(), key.user.size()));
    g_hash_table_insert(a.get(), g_strdup("target"), g_strdup(kVaultTarget.data()));
    return a;
}

template <typename T>
using Outcome = base::Result<T, std::string>;

// An outcome together with whether it failed because the provider was gone.
template <typename T>
struct Attempt {
    Outcome<T> outcome;
    bool provider_gone = false;
};

template <typename T>
Attempt<T> fail(const Error& e) {
    return {std::unexpected(e.text()), e.provider_gone()};
}
template <typename T>
Attempt<T> fail(std::string_view text) {
    return {std::unexpected(std::string(text)), false};
}
// The failure of an attempt of another type, passed on.
template <typename T, typename U>
Attempt<T> pass_on(Attempt<U>& failed) {
    return {std::unexpected(std::move(failed.outcome.error())), failed.provider_gone};
}

// The bound of one vault operation: a watchdog thread cancels the operation's GCancellable when
// it passes, which ends the libsecret call in progress and every later one at once. A hung
// provider thus costs the bound, not the bus time-out of each call.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds bound)
        : cancellable_(GObj<GCancellable>::adopt(g_cancellable_new())), end_(std::chrono::steady_clock::now() + bound) {
        try {
            watchdog_ = std::thread([this] {
                std::unique_lock lock(mutex_);
                if (!cv_.wait_until(lock, end_, [this] { return finished_; })) g_cancellable_cancel(cancellable_.get());
            });
        } catch (...) {
            // No thread to be had: the calls keep only the bus's own time-out.
        }
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        cv_.notify_one();
        if (watchdog_.joinable()) watchdog_.join();
    }

    GCancellable* cancellable() const noexcept { return cancellable_.get(); }
    // What is left, in whole milliseconds and at least 1, for calls that take a time-out.
    int remaining_ms() const noexcept {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 1, 1 << 30));
    }

private:
    GObj<GCancellable> cancellable_;
    std::chrono::steady_clock::time_point end_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::thread watchdog_;
};

const char* object_path(gpointer proxy) noexcept { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy)); }

// Runs `op` against the service; a provider that restarted answers with a dead name until the
// cached proxy is dropped, so that case gets one more try on a fresh connection.
template <typename T, typename Op>
Outcome<T> with_service(const Deadline& deadline, Op op) {
    for (int round = 0;; ++round) {
        Error e;
        auto service = GObj<SecretService>::adopt(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), e.out()));
        Attempt<T> attempt = service ? op(service.get()) : fail<T>(e);
        if (!service && !e) attempt = fail<T>(kMsgUnknown);
        if (attempt.outcome || !attempt.provider_gone || round > 0) return std::move(attempt.outcome);
        service.reset();
        secret_service_disconnect();
    }
}

Attempt<Items> search_all(SecretService* service, const VaultKey& key, SecretSearchFlags extra,
                          const Deadline& deadline) {
    Error e;
    const auto attrs = lookup_attributes(key);
    // SECRET_SEARCH_ALL without SECRET_SEARCH_UNLOCK: locked items come back, and libsecret does
    // not prompt (unlocking is done below, where the wait on the user is ours to bound).
    GList* list = secret_service_search_sync(service, &kSchema, attrs.get(),
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra),
                                             deadline.cancellable(), e.out());
    if (e) {
        Items dropped(list);
        return fail<Items>(e);
    }
    return {Items(list), false};
}

enum class Collection { Unlocked, Locked, Missing };

struct DefaultCollection {
    Collection state = Collection::Missing;
    GObj<SecretCollection> object;
};

// The default collection and its state, asked without unlocking it.
Attempt<DefaultCollection> default_collection(SecretService* service, const Deadline& deadline) {
    Error e;
    auto collection = GObj<SecretCollection>::adopt(secret_collection_for_alias_sync(
        service, kCollectionAlias, SECRET_COLLECTION_NONE, deadline.cancellable(), e.out()));
    if (e) return fail<DefaultCollection>(e);
    if (!collection) return {DefaultCollection{}, false};
    const Collection state = secret_collection_get_locked(collection.get()) ? Collection::Locked : Collection::Unlocked;
    return {DefaultCollection{state, std::move(collection)}, false};
}

std::vector<std::string> locked_paths(const Items& items) {
    std::vector<std::string> paths;
    for (const auto& item : items.all()) {
        if (secret_item_get_locked(item.get())) paths.emplace_back(object_path(item.get()));
    }
    return paths;
}

struct PromptWait {
    bool completed = false;
    bool dismissed = false;
};

void on_prompt_completed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                         gpointer data) {
    auto* wait = static_cast<PromptWait*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    (void)base::GVariantPtr::adopt(result);  // the result is not needed
    wait->completed = true;
    wait->dismissed = dismissed != FALSE;
}

gboolean on_deadline(GCancellable*, gpointer) { return G_SOURCE_REMOVE; }

// Shows the provider's prompt and waits for the user's answer, at most until the deadline. The
// prompt is never dismissed from here: when the wait ends first it stays with the user (the
// provider aborts on a prompt that its client dismisses).
Attempt<std::monostate> await_prompt(GDBusConnection* bus, const char* provider, const char* prompt,
                                     const Deadline& deadline) {
    struct Context {
        base::GMainContextPtr owner = base::GMainContextPtr::adopt(g_main_context_new());
        GMainContext* context = owner.get();
        Context() { g_main_context_push_thread_default(context); }
        ~Context() { g_main_context_pop_thread_default(context); }
    } own;
    PromptWait wait;
    // Signals are delivered in the main context that is the thread's default here: our own.
    const guint subscription =
        g_dbus_connection_signal_subscribe(bus, provider, kPromptInterface, "Completed", prompt, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &wait, nullptr);
    Error e;
    // The reply carries nothing; only whether the prompt was shown.
    (void)base::GVariantPtr::adopt(g_dbus_connection_call_sync(
        bus, provider, prompt, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        deadline.remaining_ms(), deadline.cancellable(), e.out()));
    if (!e) {
        const auto stop = base::GSourcePtr::adopt(g_cancellable_source_new(deadline.cancellable()));
        g_source_set_callback(stop.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&on_deadline)),
                              nullptr, nullptr);
        g_source_attach(stop.get(), own.context);
        while (!wait.completed && !g_cancellable_is_cancelled(deadline.cancellable())) {
            g_main_context_iteration(own.context, TRUE);
        }
        g_source_destroy(stop.get());
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(own.context, FALSE)) {}
    if (e) return fail<std::monostate>(e);
    if (!wait.completed) return fail<std::monostate>(kMsgTimedOut);
    if (wait.dismissed) return fail<std::monostate>(kMsgDismissed);
    return {std::monostate{}, false};
}

// Asks the provider to unlock these objects (a collection or items). Where it needs the user, the
// desktop shows its prompt; a dismissed prompt is an error.
Attempt<std::monostate> unlock(SecretService* service, const std::vector<std::string>& paths,
                               const Deadline& deadline) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const char* provider = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
    Error e;
    const auto reply = base::GVariantPtr::adopt(g_dbus_connection_call_sync(
        bus, provider, kSecretBusPath, kServiceInterface, "Unlock", g_variant_new("(ao)", &objects),
        G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, deadline.remaining_ms(), deadline.cancellable(), e.out()));
    if (!reply) return e ? fail<std::monostate>(e) : fail<std::monostate>(kMsgUnknown);
    GVariant* unlocked_raw = nullptr;
    const char* prompt = nullptr;
    g_variant_get(reply.get(), "(@ao&o)", &unlocked_raw, &prompt);
    const auto unlocked = base::GVariantPtr::adopt(unlocked_raw);
    const std::string prompt_path = prompt ? prompt : kNoPrompt;
    const gsize done = unlocked ? g_variant_n_children(unlocked.get()) : 0;
    if (prompt_path != kNoPrompt) return await_prompt(bus, provider, prompt_path.c_str(), deadline);
    if (done < paths.size()) return fail<std::monostate>(kMsgLocked);
    return {std::monostate{}, false};
}

// The items of the entry, all unlocked: a locked collection or locked items are unlocked first.
Attempt<Items> unlocked_items(SecretService* service, const VaultKey& key, SecretSearchFlags extra,
                              const Deadline& deadline) {
    auto found = search_all(service, key, extra, deadline);
    if (!found.outcome) return found;
    std::vector<std::string> paths = locked_paths(*found.outcome);
    if (paths.empty()) {
        // A locked collection may hide its items from a lookup: that is no "no record".
        auto collection = default_collection(service, deadline);
        if (!collection.outcome) return pass_on<Items>(collection);
        if (collection.outcome->state != Collection::Locked) return found;
        paths.emplace_back(object_path(collection.outcome->object.get()));
    }
    auto opened = unlock(service, paths, deadline);
    if (!opened.outcome) return pass_on<Items>(opened);
    found = search_all(service, key, extra, deadline);
    if (found.outcome && !locked_paths(*found.outcome).empty()) return fail<Items>(kMsgLocked);
    return found;
}

// Deletes every item of `items` but the one at `keep` (none when empty).
Attempt<std::monostate> delete_others(const Items& items, std::string_view keep, const Deadline& deadline) {
    for (const auto& item : items.all()) {
        if (!keep.empty() && keep == object_path(item.get())) continue;
        Error e;
        if (!secret_item_delete_sync(item.get(), deadline.cancellable(), e.out())) {
            return e ? fail<std::monostate>(e) : fail<std::monostate>(kMsgUnknown);
        }
    }
    return {std::monostate{}, false};
}

std::expected<void, std::string> to_void(Outcome<std::monostate> o) {
    if (!o) return std::unexpected(std::move(o.error()));
    return {};
}

}  // namespace

VaultKey vault_key() { return VaultKey{std::string(korva::settings::kVaultService), std::string(kVaultUser)}; }

std::expected<VaultEntry, std::string> vault_entry(const VaultKey& key) {
    // libsecret takes attribute values as UTF-8 strings; anything else would be a critical.
    if (key.service.empty() || key.user.empty() || !base::is_valid_utf8(key.service) ||
        !base::is_valid_utf8(key.user) || key.service.find('\0') != std::string::npos ||
        key.user.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kMsgBadKey));
    }
    return VaultEntry(key);
}

std::expected<void, std::string> vault_write(const VaultKey& key, std::string_view secret,
                                             std::chrono::milliseconds bound) {
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const Deadline deadline(bound);
    return to_void(with_service<std::monostate>(deadline, [&](SecretService* service) -> Attempt<std::monostate> {
        // (Making a default collection would prompt for a new password: it is not done here.)
        auto collection = default_collection(service, deadline);
        if (!collection.outcome) return pass_on<std::monostate>(collection);
        if (collection.outcome->state == Collection::Missing) return fail<std::monostate>(kMsgNoCollection);
        if (collection.outcome->state == Collection::Locked) {
            auto opened = unlock(service, {object_path(collection.outcome->object.get())}, deadline);
            if (!opened.outcome) return opened;
        }
        // Items of other clients may be locked on their own; they are removed below.
        auto before = unlocked_items(service, entry->key(), SECRET_SEARCH_NONE, deadline);
        if (!before.outcome) return pass_on<std::monostate>(before);

        // The new item first, then the others: whatever happens in between, a record remains.
        // The provider replaces an item only when it has every new attribute, so items of the
        // entry written with another application text survive the store and are removed after it.
        auto attrs = lookup_attributes(entry->key());
        g_hash_table_insert(attrs.get(), g_strdup("application"), g_strdup(kApplicationText));
        const std::string label = entry->key().user + "@" + entry->key().service + ":" + std::string(kVaultTarget);
        const auto value =
            Value::adopt(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
        Error e;
        const auto stored = GObj<SecretItem>::adopt(
            secret_item_create_sync(collection.outcome->object.get(), &kSchema, attrs.get(), label.c_str(), value.get(),
                                    SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), e.out()));
        if (!stored) return e ? fail<std::monostate>(e) : fail<std::monostate>(kMsgUnknown);
        const std::string kept = object_path(stored.get());

        auto after = search_all(service, entry->key(), SECRET_SEARCH_NONE, deadline);
        if (!after.outcome) return pass_on<std::monostate>(after);
        return delete_others(*after.outcome, kept, deadline);
    }));
}

std::expected<void, std::string> vault_delete(const VaultKey& key, std::chrono::milliseconds bound) {
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const Deadline deadline(bound);
    return to_void(with_service<std::monostate>(deadline, [&](SecretService* service) -> Attempt<std::monostate> {
        auto found = unlocked_items(service, entry->key(), SECRET_SEARCH_NONE, deadline);
        if (!found.outcome) return pass_on<std::monostate>(found);
        return delete_others(*found.outcome, {}, deadline);
    }));
}

std::expected<std::optional<SharedRecord>, std::string> vault_read_record(const VaultKey& key,
                                                                          std::chrono::milliseconds bound) {
    using Read = std::optional<SharedRecord>;
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const Deadline deadline(bound);
    return with_service<Read>(deadline, [&](SecretService* service) -> Attempt<Read> {
        auto found = unlocked_items(service, entry->key(), SECRET_SEARCH_LOAD_SECRETS, deadline);
        if (!found.outcome) return pass_on<Read>(found);

        // The newest item, should another client have left more than one.
        SecretItem* chosen = nullptr;
        for (const auto& item : found.outcome->all()) {
            if (!chosen || secret_item_get_modified(item.get()) > secret_item_get_modified(chosen)) chosen = item.get();
        }
        if (!chosen) return {Read{}, false};

        auto value = Value::adopt(secret_item_get_secret(chosen));
        if (!value) {
            Error e;
            if (!secret_item_load_secret_sync(chosen, deadline.cancellable(), e.out())) {
                return e ? fail<Read>(e) : fail<Read>(kMsgNoSecret);
            }
            value = Value::adopt(secret_item_get_secret(chosen));
            if (!value) return fail<Read>(kMsgNoSecret);
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        const std::string_view text(bytes ? bytes : "", bytes ? length : 0);
        if (!base::is_valid_utf8(text)) return fail<Read>(kMsgNotUtf8);
        return {parse_shared_record(text), false};
    });
}

}  // namespace korva::signin
