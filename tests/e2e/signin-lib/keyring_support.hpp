// Test support for the vault: raw Secret Service access that bypasses the library (items written
// as another client would, item counts, locking a collection), and a private session bus with an
// optional private gnome-keyring for the cases that must not touch the test desktop's keyring.
// The daemons' standard error is discarded unless KORVA_TEST_VERBOSE is set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korva::test {

// Items matching (service, username, target) in any collection, locked ones too.
int count_items(std::string_view service, std::string_view user, std::string_view target = "default");

// The `application` attribute of the only matching item ("" when not exactly one).
std::string only_item_application(std::string_view service, std::string_view user);

// Stores an item as another client would: its own application text and content type.
void store_foreign_item(std::string_view service, std::string_view user, std::string_view application,
                        std::string_view secret, const char* content_type = "text/plain");

// Locks the default collection through org.freedesktop.Secret.Service.Lock (never prompts).
void lock_default_collection();

// A dbus-daemon of its own (no activatable services) that this process's session bus address
// points at from construction on. Must be made before anything in the process touches D-Bus.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const noexcept { return address_; }
    const std::filesystem::path& dir() const noexcept { return dir_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// gnome-keyring on a PrivateBus, with its own HOME and a login collection unlocked by a
// throwaway password. start() and stop() may be called again to restart it on the same files.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const PrivateBus& bus);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    void start();
    void stop();

private:
    const PrivateBus& bus_;
    std::string password_;
    pid_t pid_ = -1;
};

}  // namespace korva::test
