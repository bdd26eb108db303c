// The vault entry in the test desktop's real gnome-keyring.
#include <gtest/gtest.h>

#include "keyring_support.hpp"
#include "korva/build_settings.hpp"
#include "korva/signin/vault.hpp"
#include "stored_record.hpp"

namespace ks = korva::signin;

namespace {

using korva::test::kToken16;
using korva::test::stored;

// The tests drive one real keyring entry, the one named by ks::vault_key(), through write, read
// and delete, while the keyring_support helpers plant and count items without going through the
// library. Deleting the entry in SetUp gives each test an empty start, and deleting it again in
// TearDown leaves nothing behind even when an assertion ended the test early. The keyring is
// shared state, so two runs at once on one desktop would disturb each other.
class Vault : public ::testing::Test {
protected:
    // ASSERT rather than EXPECT: a fatal failure here makes GoogleTest skip the test body, which
    // would otherwise run on an unknown entry.
    void SetUp() override { ASSERT_TRUE(ks::vault_delete(key)); }
    void TearDown() override { (void)ks::vault_delete(key); }
    const ks::VaultKey key = ks::vault_key();
};

TEST(VaultKey, IsTheBuildServiceAndTheSharedUser) {
    EXPECT_EQ(ks::vault_key().service, korva::settings::kVaultService);
    EXPECT_EQ(ks::vault_key().user, "shared");
    EXPECT_TRUE(ks::vault_entry(ks::vault_key()));
    // An entry needs a service name, and the byte 0xFF can never occur in UTF-8 text.
    EXPECT_FALSE(ks::vault_entry({"", "shared"}));
    EXPECT_FALSE(ks::vault_entry({"svc", "\xFF"}));
}

TEST_F(Vault, WriteReadReplaceDeleteTwice) {
    EXPECT_EQ(stored(key), std::nullopt);

    const auto first = ks::SharedRecord::make("u_1", kToken16);
    ASSERT_TRUE(ks::vault_write(key, first->to_json()));
    EXPECT_EQ(stored(key), first);

    // Both the user and the token (17 characters instead of 16) differ from the first record, so a
    // stale read cannot pass.
    const auto second = ks::SharedRecord::make("u_2", kToken16 + "x");
    ASSERT_TRUE(ks::vault_write(key, second->to_json()));
    EXPECT_EQ(stored(key), second);
    // Reading alone would not show an older item left beside the new one; the count does.
    EXPECT_EQ(korva::test::count_items(key.service, key.user), 1);

    EXPECT_TRUE(ks::vault_delete(key));
    EXPECT_EQ(stored(key), std::nullopt);
    // Deleting an absent entry is a success, which SetUp relies on.
    EXPECT_TRUE(ks::vault_delete(key));
    EXPECT_EQ(korva::test::count_items(key.service, key.user), 0);
}

// Another of the maker's shells may write the entry with its own application text: it is found
// by the three attributes, and a write leaves exactly one item behind.
TEST_F(Vault, ItemsOfOtherClientsAreFoundAndReplaced) {
    const auto foreign = ks::SharedRecord::make("other", kToken16);
    korva::test::store_foreign_item(key.service, key.user, "another-store", foreign->to_json());
    EXPECT_EQ(stored(key), foreign);

    const auto ours = ks::SharedRecord::make("ours", kToken16);
    ASSERT_TRUE(ks::vault_write(key, ours->to_json()));
    EXPECT_EQ(korva::test::count_items(key.service, key.user), 1);
    EXPECT_EQ(korva::test::only_item_application(key.service, key.user), "korva-shared-signin");
    EXPECT_EQ(stored(key), ours);

    korva::test::store_foreign_item(key.service, key.user, "another-store", foreign->to_json());
    ASSERT_TRUE(ks::vault_delete(key));
    EXPECT_EQ(korva::test::count_items(key.service, key.user), 0);
}

TEST_F(Vault, StoredTextsThatAreNoValidRecordReadAsNoRecord) {
    // The first four texts carry a valid token, so their refusal must come from the version, its
    // type, the missing updated_at or the repeated user_id.
    const std::string texts[] = {
        R"({"v":2,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7})",
        R"({"v":"1","user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7})",
        R"({"v":1,"user_id":"x","refresh_token":")" + kToken16 + R"("})",
        R"({"v":1,"user_id":"x","user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7})",
        R"({"v":1,"user_id":"x","refresh_token":"short","updated_at":7})",
        R"([1,"x","abc"])",
        "",
        "not json",
    };
    for (const auto& text : texts) {
        ASSERT_TRUE(ks::vault_write(key, text));
        // Two layers: the outer result says the keyring could be read, the inner optional is empty
        // when the text is no record.
        const auto read = ks::vault_read_record(key);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_FALSE(read->has_value()) << text;
    }
    // The free member order and the array form do read.
    ASSERT_TRUE(ks::vault_write(
        key, R"({"updated_at":7,"refresh_token":")" + kToken16 + R"(","user_id":"x","v":1,"extra":[1,2]})"));
    EXPECT_TRUE(ks::vault_read_record(key).value());
    ASSERT_TRUE(ks::vault_write(key, R"([1,"x",")" + kToken16 + R"(",7])"));
    EXPECT_TRUE(ks::vault_read_record(key).value());
}

TEST_F(Vault, SecretThatIsNotUtf8IsAnError) {
    // Unlike the malformed texts above, these bytes are no text at all, so the outer result fails.
    korva::test::store_foreign_item(key.service, key.user, "another-store", "\xFF\xFE", "application/octet-stream");
    const auto read = ks::vault_read_record(key);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
}

}  // namespace
