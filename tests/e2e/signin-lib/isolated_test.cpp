// Vaults that cannot be used: no session bus, no provider on the bus, a locked collection, and a
// provider that restarted. Each case runs in a process of its own (ctest runs one test per
// process) on a private bus, never on the test desktop's keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "keyring_support.hpp"
#include "korva/signin/signout.hpp"

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

const std::string token16 = "abcdefghijklmnop";

// The record read back, failing the test on a vault error.
std::optional<ks::SharedRecord> stored(const ks::VaultKey& key) {
    auto r = ks::vault_read_record(key);
    EXPECT_TRUE(r) << (r ? std::string() : r.error());
    return r ? *r : std::nullopt;
}

template <typename F> Ms timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
}

fs::path temp_folder() {
    std::string tmpl = (fs::temp_directory_path() / "vault-iso-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

ks::SigninContext offline_context(const fs::path& dir) {
    ks::HttpClientOptions o;
    o.origin = "https://127.0.0.1:9";  // never reached: these vaults hold no record to revoke
    o.total_timeout = 1s;
    return ks::make_signin_context(dir, o);
}

// Every vault operation fails with a message, quickly, and sign-out leaves the stamp alone.
void expect_unusable_vault() {
    const auto key = ks::vault_key();
    const Ms took = timed([&] {
        const auto read = ks::vault_read_record(key);
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().empty());
        const auto write = ks::vault_write(key, "x");
        ASSERT_FALSE(write);
        EXPECT_FALSE(write.error().empty());
        EXPECT_FALSE(ks::vault_delete(key));
    });
    EXPECT_LT(took, 3000ms);

    const fs::path dir = temp_folder();
    const auto result = ks::sign_out_everywhere(offline_context(dir));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ks::SharedSigninError::no_vault());
    EXPECT_FALSE(fs::exists(dir / "signed-out-at"));
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
    fs::remove_all(dir);
}

TEST(VaultUnusable, NoSessionBus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korva-bus", 1);
    expect_unusable_vault();
}

TEST(VaultUnusable, NoProviderOnTheBus) {
    korva::test::PrivateBus bus;
    expect_unusable_vault();
}

// A lookup in a locked collection finds nothing without an error; that must not read as
// "no record", and nothing may prompt.
TEST(VaultUnusable, LockedCollection) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    const auto key = ks::vault_key();
    const auto record = ks::SharedRecord::make("u_1", token16);
    ASSERT_TRUE(ks::vault_write(key, record->to_json()));
    ASSERT_EQ(stored(key), record);
    korva::test::lock_default_collection();
    expect_unusable_vault();
}

TEST(VaultUnusable, LockedEmptyCollectionIsAnErrorToo) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    korva::test::lock_default_collection();
    const auto read = ks::vault_read_record(ks::vault_key());
    EXPECT_FALSE(read);
}

// A provider that restarted is reached again on a fresh connection.
TEST(VaultRecovers, AfterTheProviderRestarted) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    const auto key = ks::vault_key();
    const auto record = ks::SharedRecord::make("u_1", token16);
    ASSERT_TRUE(ks::vault_write(key, record->to_json()));
    keyring.stop();
    EXPECT_FALSE(ks::vault_read_record(key));
    keyring.start();
    const auto read = ks::vault_read_record(key);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
}

}  // namespace
