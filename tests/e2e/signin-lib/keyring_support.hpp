// Test support for the vault: raw Secret Service access that bypasses the library (items written
// as another client would, item counts, locking a collection), and a private session bus with an
// optional private gnome-keyring for the cases that must not touch the test desktop's keyring.
// The daemons' standard error is discarded unless KORVA_TEST_VERBOSE is set.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

// The process that owns the Secret Service name on this process's session bus, -1 when none.
pid_t secret_service_pid();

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
// throwaway password. start() and stop() may be called again to restart it on the same files;
// `extra_env` ("NAME=value") goes to every start.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const PrivateBus& bus, std::vector<std::string> extra_env = {});
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    void start();
    void stop();
    // Ends the daemon with SIGKILL, as a crash would, and waits for it.
    void kill();
    // SIGSTOP / SIGCONT: a provider that hangs, and one that comes back.
    void pause();
    void resume();
    // The login collection's password, as a user would type it into the unlock prompt.
    const std::string& password() const noexcept { return password_; }

private:
    const PrivateBus& bus_;
    std::vector<std::string> extra_env_;
    std::string password_;
    pid_t pid_ = -1;
};

// The mock prompter of the installed gcr library (libgcr-base-3), loaded at run time and
// registered on this process's session bus; gnome-keyring uses it instead of the desktop's
// when started with GNOME_KEYRING_TEST_PROMPTER set to bus_name(). Each expect_*() answers one
// prompt. One per process; throws when the library cannot be loaded.
class MockPrompter {
public:
    MockPrompter();
    ~MockPrompter();
    MockPrompter(const MockPrompter&) = delete;
    MockPrompter& operator=(const MockPrompter&) = delete;
    const std::string& bus_name() const noexcept { return bus_name_; }
    // The next password prompt is answered with `password`.
    void expect_password(const std::string& password);
    // The next password prompt is dismissed by the user.
    void expect_dismiss();
    // An expected prompt that has not come yet.
    bool is_expecting() const;
    // How long the user takes to answer each prompt.
    void set_answer_delay(std::chrono::milliseconds delay);

private:
    void* library_ = nullptr;
    std::string bus_name_;
};

}  // namespace korva::test
