#include "korva/signin/vault.hpp"

#include <memory>
#include <variant>
#include <vector>

#include <libsecret/secret.h>

#include "korva/build_settings.hpp"
#include "korva/signin/text.hpp"

namespace korva::signin {

namespace {

// The application text every item of this store carries; other clients may write another one,
// which is why lookups ignore it and writes clear every item of the entry first.
constexpr const char* application_text = "korva-shared-signin";
constexpr const char* content_type = "text/plain";
constexpr const char* collection_alias = "default";

constexpr std::string_view msg_bad_key = "the vault entry needs a non-empty UTF-8 service and user";
constexpr std::string_view msg_locked = "the vault collection is locked";
constexpr std::string_view msg_no_collection = "the vault has no default collection";
constexpr std::string_view msg_no_secret = "the vault item holds no readable secret";
constexpr std::string_view msg_not_utf8 = "the stored secret is not UTF-8 text";
constexpr std::string_view msg_unknown = "the vault failed without a message";

// Items written by other clients carry another xdg:schema, so the schema name is not matched.
const SecretSchema schema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GObjectUnref { void operator()(gpointer p) const noexcept { if (p) g_object_unref(p); } };
template <typename T> using GObj = std::unique_ptr<T, GObjectUnref>;
struct HashUnref { void operator()(GHashTable* t) const noexcept { if (t) g_hash_table_unref(t); } };
using Attrs = std::unique_ptr<GHashTable, HashUnref>;
struct ValueUnref { void operator()(SecretValue* v) const noexcept { if (v) secret_value_unref(v); } };
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Owns a GError out-parameter.
class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { if (e_) g_error_free(e_); }
    GError** out() noexcept { return &e_; }
    explicit operator bool() const noexcept { return e_ != nullptr; }
    std::string text() const { return (e_ && e_->message) ? std::string(e_->message) : std::string(msg_unknown); }
    // The provider went away or was replaced: the cached service proxy must be dropped.
    bool provider_gone() const noexcept {
        return e_ && (g_error_matches(e_, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(e_, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(e_, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      g_error_matches(e_, G_IO_ERROR, G_IO_ERROR_CLOSED));
    }

private:
    GError* e_ = nullptr;
};

// Items of a search, each owned.
class Items {
public:
    explicit Items(GList* list) noexcept {
        for (GList* l = list; l; l = l->next) items_.emplace_back(SECRET_ITEM(l->data));
        g_list_free(list);
    }
    const std::vector<GObj<SecretItem>>& all() const noexcept { return items_; }

private:
    std::vector<GObj<SecretItem>> items_;
};

Attrs lookup_attributes(const VaultKey& key) {
    Attrs a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(a.get(), g_strdup("service"), g_strndup(key.service.data(), key.service.size()));
    g_hash_table_insert(a.get(), g_strdup("username"), g_strndup(key.user.data(), key.user.size()));
    g_hash_table_insert(a.get(), g_strdup("target"), g_strdup(vault_target.data()));
    return a;
}

template <typename T> using Outcome = std::expected<T, std::string>;

// An outcome together with whether it failed because the provider was gone.
template <typename T> struct Attempt {
    Outcome<T> outcome;
    bool provider_gone = false;
};

template <typename T> Attempt<T> fail(const Error& e) { return {std::unexpected(e.text()), e.provider_gone()}; }
template <typename T> Attempt<T> fail(std::string_view text) { return {std::unexpected(std::string(text)), false}; }

// Runs `op` against the service; a provider that restarted answers with a dead name until the
// cached proxy is dropped, so that case gets one more try on a fresh connection.
template <typename T, typename Op> Outcome<T> with_service(Op op) {
    for (int round = 0;; ++round) {
        Error e;
        GObj<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out()));
        Attempt<T> attempt = service ? op(service.get()) : fail<T>(e);
        if (!service && !e) attempt = fail<T>(msg_unknown);
        if (attempt.outcome || !attempt.provider_gone || round > 0) return std::move(attempt.outcome);
        service.reset();
        secret_service_disconnect();
    }
}

Attempt<Items> search_all(SecretService* service, const VaultKey& key, SecretSearchFlags extra) {
    Error e;
    const Attrs attrs = lookup_attributes(key);
    // SECRET_SEARCH_ALL without SECRET_SEARCH_UNLOCK: locked items come back, and nothing prompts.
    GList* list = secret_service_search_sync(service, &schema, attrs.get(),
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra), nullptr,
                                             e.out());
    if (e) {
        Items dropped(list);
        return fail<Items>(e);
    }
    return {Items(list), false};
}

enum class Collection { Unlocked, Locked, Missing };

// The state of the default collection, asked without unlocking it.
Attempt<Collection> default_collection(SecretService* service) {
    Error e;
    GObj<SecretCollection> collection(
        secret_collection_for_alias_sync(service, collection_alias, SECRET_COLLECTION_NONE, nullptr, e.out()));
    if (e) return fail<Collection>(e);
    if (!collection) return {Collection::Missing, false};
    return {secret_collection_get_locked(collection.get()) ? Collection::Locked : Collection::Unlocked, false};
}

bool any_locked(const Items& items) {
    for (const auto& item : items.all()) {
        if (secret_item_get_locked(item.get())) return true;
    }
    return false;
}

Attempt<std::monostate> delete_all(const Items& items) {
    for (const auto& item : items.all()) {
        Error e;
        if (!secret_item_delete_sync(item.get(), nullptr, e.out())) return e ? fail<std::monostate>(e) : fail<std::monostate>(msg_unknown);
    }
    return {std::monostate{}, false};
}

std::expected<void, std::string> to_void(Outcome<std::monostate> o) {
    if (!o) return std::unexpected(std::move(o.error()));
    return {};
}

}  // namespace

VaultKey vault_key() { return VaultKey{std::string(korva::settings::vault_service), std::string(vault_user)}; }

std::expected<VaultEntry, std::string> vault_entry(const VaultKey& key) {
    // libsecret takes attribute values as UTF-8 strings; anything else would be a critical.
    if (key.service.empty() || key.user.empty() || !is_valid_utf8(key.service) || !is_valid_utf8(key.user) ||
        key.service.find('\0') != std::string::npos || key.user.find('\0') != std::string::npos) {
        return std::unexpected(std::string(msg_bad_key));
    }
    return VaultEntry(key);
}

std::expected<void, std::string> vault_write(const VaultKey& key, std::string_view secret) {
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return to_void(with_service<std::monostate>([&](SecretService* service) -> Attempt<std::monostate> {
        // A store into a locked collection would prompt; refuse it instead.
        // (Making a default collection would prompt for a password too.)
        auto state = default_collection(service);
        if (!state.outcome) return {std::unexpected(std::move(state.outcome.error())), state.provider_gone};
        if (*state.outcome == Collection::Locked) return fail<std::monostate>(msg_locked);
        if (*state.outcome == Collection::Missing) return fail<std::monostate>(msg_no_collection);

        // The provider replaces an item only when it has every new attribute, so items of the
        // entry written with another application text would otherwise survive beside ours.
        auto found = search_all(service, entry->key(), SECRET_SEARCH_NONE);
        if (!found.outcome) return {std::unexpected(std::move(found.outcome.error())), found.provider_gone};
        if (any_locked(*found.outcome)) return fail<std::monostate>(msg_locked);
        auto cleared = delete_all(*found.outcome);
        if (!cleared.outcome) return cleared;

        Attrs attrs = lookup_attributes(entry->key());
        g_hash_table_insert(attrs.get(), g_strdup("application"), g_strdup(application_text));
        const std::string label = entry->key().user + "@" + entry->key().service + ":" + std::string(vault_target);
        Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type));
        Error e;
        if (!secret_service_store_sync(service, &schema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.get(), nullptr, e.out())) {
            return e ? fail<std::monostate>(e) : fail<std::monostate>(msg_unknown);
        }
        return {std::monostate{}, false};
    }));
}

std::expected<void, std::string> vault_delete(const VaultKey& key) {
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return to_void(with_service<std::monostate>([&](SecretService* service) -> Attempt<std::monostate> {
        auto found = search_all(service, entry->key(), SECRET_SEARCH_NONE);
        if (!found.outcome) return {std::unexpected(std::move(found.outcome.error())), found.provider_gone};
        // Locked items cannot be removed without an unlock prompt.
        if (any_locked(*found.outcome)) return fail<std::monostate>(msg_locked);
        return delete_all(*found.outcome);
    }));
}

std::expected<std::optional<SharedRecord>, std::string> vault_read_record(const VaultKey& key) {
    using Read = std::optional<SharedRecord>;
    auto entry = vault_entry(key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return with_service<Read>([&](SecretService* service) -> Attempt<Read> {
        auto found = search_all(service, entry->key(), SECRET_SEARCH_LOAD_SECRETS);
        if (!found.outcome) return {std::unexpected(std::move(found.outcome.error())), found.provider_gone};

        // The newest unlocked item, should another client have left more than one.
        SecretItem* chosen = nullptr;
        for (const auto& item : found.outcome->all()) {
            if (secret_item_get_locked(item.get())) continue;
            if (!chosen || secret_item_get_modified(item.get()) > secret_item_get_modified(chosen)) chosen = item.get();
        }
        if (!chosen) {
            if (!found.outcome->all().empty()) return fail<Read>(msg_locked);
            // A locked collection hides its items from a lookup; that is no "no record".
            auto state = default_collection(service);
            if (!state.outcome) return {std::unexpected(std::move(state.outcome.error())), state.provider_gone};
            if (*state.outcome == Collection::Locked) return fail<Read>(msg_locked);
            return {Read{}, false};
        }

        Value value(secret_item_get_secret(chosen));
        if (!value) {
            Error e;
            if (!secret_item_load_secret_sync(chosen, nullptr, e.out())) return e ? fail<Read>(e) : fail<Read>(msg_no_secret);
            value.reset(secret_item_get_secret(chosen));
            if (!value) return fail<Read>(msg_no_secret);
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        const std::string_view text(bytes ? bytes : "", bytes ? length : 0);
        if (!is_valid_utf8(text)) return fail<Read>(msg_not_utf8);
        return {parse_shared_record(text), false};
    });
}

}  // namespace korva::signin
