// The one vault entry of the shared sign-in, in the desktop's Secret Service (libsecret).
// The item carries the attributes service, username, target ("default") and application, and is
// found by the first three. Every call blocks on D-Bus round trips; any thread (libsecret's sync
// calls run their own main context). Error texts are the store's messages and hold no secret.
// Where the collection or the entry's items are locked, the provider is asked to unlock them and
// the desktop shows its prompt: a dismissed prompt is an error, never "no record". A prompt is
// never dismissed from here.
//
// Each operation is bounded as a whole by `bound` (25 s unless given): a hung provider, or a user
// who has not answered the prompt by then, ends it with an error. The call in progress is
// cancelled; a prompt still showing is left to the user.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korva/signin/record.hpp"

namespace korva::signin {

inline constexpr std::string_view kVaultUser = "shared";
inline constexpr std::string_view kVaultTarget = "default";

struct VaultKey {
    std::string service;  // korva::settings::kVaultService
    std::string user;     // "shared"
    friend bool operator==(const VaultKey&, const VaultKey&) = default;
};

VaultKey vault_key();

// A handle to the entry; making one touches no item. Fails only for a key that the store cannot
// address (empty or not UTF-8).
class VaultEntry {
public:
    const VaultKey& key() const noexcept { return key_; }

private:
    friend std::expected<VaultEntry, std::string> vault_entry(const VaultKey& key);
    explicit VaultEntry(VaultKey key) : key_(std::move(key)) {}
    VaultKey key_;
};

std::expected<VaultEntry, std::string> vault_entry(const VaultKey& key);

inline constexpr std::chrono::milliseconds kDefaultVaultBound{std::chrono::seconds{25}};

// Stores `secret` as the entry's secret: the new item is stored first, then every other matching
// item is removed, whatever its application text. At every point at least one record remains;
// exactly one (service, username, target) item when all went well. Callers hold the device
// lock, which serialises writers across processes.
std::expected<void, std::string> vault_write(const VaultKey& key, std::string_view secret,
                                             std::chrono::milliseconds bound = kDefaultVaultBound);

// Deletes the entry; no entry is success.
std::expected<void, std::string> vault_delete(const VaultKey& key,
                                              std::chrono::milliseconds bound = kDefaultVaultBound);

// A valid record, nullopt (no entry, or a stored text that is not a valid record), or an error
// (no bus, no provider, unlock dismissed, no answer within the bound, a secret that is not
// UTF-8, ...). With several items (other clients), the newest.
std::expected<std::optional<SharedRecord>, std::string> vault_read_record(
    const VaultKey& key, std::chrono::milliseconds bound = kDefaultVaultBound);

}  // namespace korva::signin
