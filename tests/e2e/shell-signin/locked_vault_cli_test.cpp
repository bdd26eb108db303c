// The real program's command-line mode against a locked login collection: a private bus and
// gnome-keyring whose unlock prompts go to gcr's mock prompter, which accepts or dismisses them as
// a user would. Nothing here touches the test desktop's keyring.
#include <gtest/gtest.h>

#include <korva/signin/vault.hpp>

#include "keyring_support.hpp"
#include "program_process.hpp"

namespace {

namespace ks = korva::signin;
using namespace std::chrono_literals;

const std::string kToken16 = "abcdefghijklmnop";

class LockedVaultProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ks::vault_write(ks::vault_key(), record->to_json()));
        korva::test::lock_default_collection();
    }
    // Runs the command-line mode to its end; its exit status goes to status_.
    korva::test::Program run(const std::string& flag) {
        // The logout call goes to a port where nothing listens: refused at once.
        const std::string proxy = "http://127.0.0.1:" + std::to_string(korva::test::closed_loopback_port());
        korva::test::Program p({flag}, {{"KORVA_SIGNIN_DIR", (tmp.path() / "signin").string()},
                                        {"https_proxy", proxy},
                                        {"HTTPS_PROXY", proxy},
                                        {"no_proxy", std::nullopt},
                                        {"NO_PROXY", std::nullopt}});
        status_ = p.wait(20s);
        return p;
    }

    korva::test::TempDir tmp{"locked-vault-cli"};
    korva::test::PrivateBus bus;
    korva::test::MockPrompter prompter;
    korva::test::PrivateKeyring keyring{bus, {"GNOME_KEYRING_TEST_PROMPTER=" + prompter.bus_name()}};
    const std::optional<ks::SharedRecord> record = ks::SharedRecord::make("u_1", kToken16);
    std::optional<int> status_;
};

// The user is asked to unlock; accepting lets the state read and the sign-out go on.
TEST_F(LockedVaultProgram, AcceptedUnlockReadsAndSignsOut) {
    prompter.expect_password(keyring.password());
    const auto state = run("--korva-signin-state");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(state.out_text, "shared sign-in: signed in\n");
    EXPECT_FALSE(prompter.is_expecting()) << "no prompt was shown";

    korva::test::lock_default_collection();
    prompter.expect_password(keyring.password());
    const auto out = run("--korva-signout");
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(out.out_text, "shared sign-in: signed out (record removed)\n");
    EXPECT_EQ(korva::test::count_items(ks::vault_key().service, ks::vault_key().user), 0);
}

// Dismissing the prompt is the vault error the sign-out reports; the record stays.
TEST_F(LockedVaultProgram, DismissedUnlockFailsTheSignOutAndKeepsTheRecord) {
    prompter.expect_dismiss();
    const auto out = run("--korva-signout");
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(out.out_text, "");
    EXPECT_EQ(out.err_text, "shared sign-in: sign-out failed (no-vault)\n");
    EXPECT_FALSE(prompter.is_expecting()) << "no prompt was shown";

    prompter.expect_password(keyring.password());
    const auto read = ks::vault_read_record(ks::vault_key());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, record);
}

}  // namespace
