// The one vault entry of the shared sign-in, in the desktop's Secret Service (libsecret).
// The item carries the attributes service, username, target ("default") and application, and is
// found by the first three. Every call blocks on D-Bus round trips; any thread (libsecret's sync
// calls run their own main context). Error texts are the store's messages and hold no secret.
// A locked collection reads as an error, never as "no record", and nothing here ever prompts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korva/signin/record.hpp"

namespace korva::signin {

inline constexpr std::string_view vault_user = "shared";
inline constexpr std::string_view vault_target = "default";

struct VaultKey {
    std::string service;  // korva::settings::vault_service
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

// Stores `secret` as the entry's secret. Leaves exactly one item for (service, username, target):
// every matching item is cleared first, whatever its application text. Callers hold the device
// lock, which serialises writers across processes.
std::expected<void, std::string> vault_write(const VaultKey& key, std::string_view secret);

// Deletes the entry; no entry is success.
std::expected<void, std::string> vault_delete(const VaultKey& key);

// A valid record, nullopt (no entry, or a stored text that is not a valid record), or an error
// (no bus, no provider, locked collection, a secret that is not UTF-8, ...).
std::expected<std::optional<SharedRecord>, std::string> vault_read_record(const VaultKey& key);

}  // namespace korva::signin
