// Vaults that cannot be used: no session bus, no provider on the bus, a locked collection, and a
// provider that restarted. Each case runs in a process of its own (ctest runs one test per
// process) on a private bus, never on the test desktop's keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "keyring_support.hpp"
#include "korva/signin/signout.hpp"
#include "temp_dir.hpp"
#include "stored_record.hpp"

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

using korva::test::kToken16;
using korva::test::stored;

template <typename F>
Ms timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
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

    korva::test::TempDir tmp("vault-iso");
    const fs::path dir = tmp.path();
    const auto result = ks::sign_out_everywhere(offline_context(dir));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ks::SharedSigninError::no_vault());
    EXPECT_FALSE(fs::exists(dir / "signed-out-at"));
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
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
// "no record". Here no prompter can be reached, so the unlock the vault asks for fails.
TEST(VaultUnusable, LockedCollection) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    const auto key = ks::vault_key();
    const auto record = ks::SharedRecord::make("u_1", kToken16);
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
    const auto record = ks::SharedRecord::make("u_1", kToken16);
    ASSERT_TRUE(ks::vault_write(key, record->to_json()));
    keyring.stop();
    EXPECT_FALSE(ks::vault_read_record(key));
    keyring.start();
    const auto read = ks::vault_read_record(key);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
}

}  // namespace

namespace {

// A private keyring whose unlock prompts go to gcr's mock prompter, holding one record in a
// locked login collection.
class LockedVault : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ks::vault_write(key, record->to_json()));
        korva::test::lock_default_collection();
    }
    // Unlocks through an accepted prompt and gives the record read then.
    std::optional<ks::SharedRecord> read_after_accepting() {
        prompter.expect_password(keyring.password());
        auto r = ks::vault_read_record(key);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : std::nullopt;
    }

    korva::test::PrivateBus bus;
    korva::test::MockPrompter prompter;
    korva::test::PrivateKeyring keyring{bus, {"GNOME_KEYRING_TEST_PROMPTER=" + prompter.bus_name()}};
    const ks::VaultKey key = ks::vault_key();
    const std::optional<ks::SharedRecord> record = ks::SharedRecord::make("u_1", kToken16);
};

// Accepted prompts: each operation asks for the unlock and then goes on.
TEST_F(LockedVault, AcceptedUnlockLetsEveryOperationGoOn) {
    EXPECT_EQ(read_after_accepting(), record);
    EXPECT_FALSE(prompter.is_expecting()) << "no prompt was shown";

    korva::test::lock_default_collection();
    prompter.expect_password(keyring.password());
    const auto next = ks::SharedRecord::make("u_2", kToken16);
    ASSERT_TRUE(ks::vault_write(key, next->to_json()));
    EXPECT_FALSE(prompter.is_expecting());
    EXPECT_EQ(stored(key), next);
    EXPECT_EQ(korva::test::count_items(key.service, key.user), 1);

    korva::test::lock_default_collection();
    prompter.expect_password(keyring.password());
    korva::test::TempDir tmp("vault-iso");
    const fs::path dir = tmp.path();
    const auto out = ks::sign_out_everywhere(offline_context(dir));
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
    EXPECT_FALSE(prompter.is_expecting());
    EXPECT_EQ(stored(key), std::nullopt);
    EXPECT_GT(ks::read_signed_out_at(dir), 0);
}

// A dismissed prompt is an error for every operation, and the record stays as it was.
TEST_F(LockedVault, DismissedUnlockIsAnErrorAndChangesNothing) {
    prompter.expect_dismiss();
    const auto read = ks::vault_read_record(key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the vault unlock was dismissed");
    EXPECT_FALSE(prompter.is_expecting()) << "no prompt was shown";

    prompter.expect_dismiss();
    EXPECT_FALSE(ks::vault_write(key, ks::SharedRecord::make("u_2", kToken16)->to_json()));
    prompter.expect_dismiss();
    EXPECT_FALSE(ks::vault_delete(key));

    prompter.expect_dismiss();
    korva::test::TempDir tmp("vault-iso");
    const fs::path dir = tmp.path();
    const auto out = ks::sign_out_everywhere(offline_context(dir));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ks::SharedSigninError::no_vault());
    EXPECT_FALSE(fs::exists(dir / "signed-out-at"));

    EXPECT_EQ(read_after_accepting(), record);
}

// A user slower than the bound: the operation ends with an error, but the prompt is not
// dismissed; it stays with the user, whose later answer still unlocks the collection.
TEST_F(LockedVault, SlowAnswerEndsTheWaitButLeavesThePromptToTheUser) {
    prompter.set_answer_delay(2500ms);
    prompter.expect_password(keyring.password());
    Ms took{};
    std::optional<std::expected<std::optional<ks::SharedRecord>, std::string>> read;
    took = timed([&] { read = ks::vault_read_record(key, 1000ms); });
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), "the vault did not answer in time");
    EXPECT_LT(took, 2000ms);
    for (int i = 0; i < 100 && prompter.is_expecting(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(prompter.is_expecting()) << "the prompt went away unanswered";
    prompter.set_answer_delay(0ms);
    // Unlocked by the late answer: no further prompt is needed.
    std::optional<ks::SharedRecord> after;
    for (int i = 0; i < 40; ++i) {
        auto r = ks::vault_read_record(key, 1000ms);
        if (r && *r) {
            after = *r;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after, record);
}

}  // namespace

namespace {

// A provider that hangs costs each operation its bound, not the bus time-out of every call, and
// is used again once it answers.
TEST(VaultBound, HungProviderEndsEachOperationAtItsBound) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    const auto key = ks::vault_key();
    const auto record = ks::SharedRecord::make("u_1", kToken16);
    ASSERT_TRUE(ks::vault_write(key, record->to_json()));
    keyring.pause();
    const Ms bound = 1500ms;
    const auto expect_timed_out = [&](const char* what, auto op) {
        std::string error;
        const Ms took = timed([&] { error = op(); });
        EXPECT_EQ(error, "the vault did not answer in time") << what;
        EXPECT_GE(took, bound) << what;
        EXPECT_LT(took, bound + 1500ms) << what;
    };
    expect_timed_out("read", [&] {
        auto r = ks::vault_read_record(key, bound);
        return r ? std::string("answered") : r.error();
    });
    expect_timed_out("delete", [&] {
        auto r = ks::vault_delete(key, bound);
        return r ? std::string("answered") : r.error();
    });
    keyring.resume();
    const auto read = ks::vault_read_record(key);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
}

// The provider dies in the middle of a large write (as when it is killed): the old record or the
// new one is there afterwards, never none.
TEST(VaultWrite, ProviderKilledDuringALargeWriteLeavesARecord) {
    korva::test::PrivateBus bus;
    korva::test::PrivateKeyring keyring(bus);
    const auto key = ks::vault_key();
    const auto old_record = ks::SharedRecord::make("old", kToken16);
    // A valid record made large by a member that readers skip.
    const std::string large = R"({"pad":")" + std::string(24u << 20, 'x') +
                              R"(","v":1,"user_id":"new","refresh_token":")" + kToken16 + R"(","updated_at":7})";
    for (const Ms delay : {150ms, 400ms}) {
        ASSERT_TRUE(ks::vault_write(key, old_record->to_json()));
        std::thread writer([&] { (void)ks::vault_write(key, large); });
        std::this_thread::sleep_for(delay);
        keyring.kill();
        writer.join();
        keyring.start();
        const auto read = ks::vault_read_record(key);
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value()) << "no record left after a kill " << delay.count() << " ms into the write";
        EXPECT_TRUE((*read)->user_id == "old" || (*read)->user_id == "new") << (*read)->user_id;
    }
}

}  // namespace
