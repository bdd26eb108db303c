// The command-line sign-in mode's two operations, in-process, against the real vault.
#include <cstdio>

#include <korva/signin/context.hpp>

#include "main/signin_cli.hpp"
#include "signin_support.hpp"

namespace korva::test {
namespace {

// A stream to hand the mode and read back afterwards.
class Capture {
public:
    // The temporary file has no name to clean up: the system deletes it when the destructor closes
    // it.
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    std::FILE* get() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        // The character is kept as an int so that a 0xFF byte is not mistaken for EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
        return out;
    }

private:
    std::FILE* file_;
};

class SigninCli : public SigninTest {
protected:
    // Built anew for each operation, so successive calls are linked only by what lies outside the
    // context, such as the vault and the folder.
    ks::SigninContext context() {
        auto http = settings().http;
        return ks::make_signin_context(dir(), http);
    }
};

TEST_F(SigninCli, StateQueryReadsOnlyTheVault) {
    struct Case {
        const char* name;
        std::optional<std::string> secret;
        std::string line;
    };
    // A stored entry alone is not enough to read as signed in. The third text is well-formed JSON
    // with a token of 15 letters, and it still reads as signed out.
    const Case cases[] = {
        {"no entry", std::nullopt, "shared sign-in: signed out\n"},
        {"valid record", sample_record().to_json(), "shared sign-in: signed in\n"},
        {"refresh token of 15 bytes", R"({"v":1,"user_id":"x","refresh_token":"abcdefghijklmno","updated_at":1})",
         "shared sign-in: signed out\n"},
        {"not JSON", "garbage", "shared sign-in: signed out\n"},
    };
    for (const Case& c : cases) {
        // Removes what the previous case stored, so that a case without a secret really starts
        // from an empty vault.
        SCOPED_TRACE(c.name);
        (void)ks::vault_delete(ks::vault_key());
        if (c.secret) {
            ASSERT_TRUE(ks::vault_write(ks::vault_key(), *c.secret));
        }
        hold_device_lock();  // the query takes no lock, so a held one does not slow it down
        Capture out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(korva::shell::cli_signin_state(context(), out.get()), 0);
        // A sign-in command that meets a held lock takes about three seconds to answer busy, so a
        // limit of two seconds would expose a query that waits for it.
        EXPECT_LT(since(t0), std::chrono::milliseconds(2000));
        EXPECT_EQ(out.text(), c.line);
        std::filesystem::remove(dir() / "device.lock");
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "signed-out-at"));
    EXPECT_TRUE(requests().empty());
}

// The steps build on one another in a single vault and folder. One request in total after the
// second sign-out also shows that the first, which found no record, sent no logout.
TEST_F(SigninCli, SignOutLinesAndStatuses) {
    Capture out1, err1;
    EXPECT_EQ(korva::shell::cli_signout(context(), out1.get(), err1.get()), 0);
    EXPECT_EQ(out1.text(), "shared sign-in: signed out (no record)\n");
    EXPECT_EQ(err1.text(), "");
    EXPECT_GT(ks::read_signed_out_at(dir()), 0);  // running shells still hear of it

    store_record(sample_record());
    Capture out2, err2;
    EXPECT_EQ(korva::shell::cli_signout(context(), out2.get(), err2.get()), 0);
    EXPECT_EQ(out2.text(), "shared sign-in: signed out (record removed)\n");
    EXPECT_FALSE(stored_record());
    EXPECT_EQ(requests().size(), 1u);  // the logout

    // A stored text that is no valid record is deleted, but counts as none.
    ASSERT_TRUE(ks::vault_write(ks::vault_key(),
                                R"({"v":2,"user_id":"x","refresh_token":")" + kGoodToken + R"(","updated_at":1})"));
    Capture out3, err3;
    EXPECT_EQ(korva::shell::cli_signout(context(), out3.get(), err3.get()), 0);
    EXPECT_EQ(out3.text(), "shared sign-in: signed out (no record)\n");
    // value() throws if there is nothing to unwrap, so a failed read cannot pass for an absent
    // record.
    EXPECT_TRUE(ks::vault_read_record(ks::vault_key()).value() == std::nullopt);

    store_record(sample_record());
    // Taken last, because it makes a sign-out fail. The record stored just before must survive
    // that failure.
    hold_device_lock();
    Capture out4, err4;
    EXPECT_EQ(korva::shell::cli_signout(context(), out4.get(), err4.get()), 2);
    EXPECT_EQ(out4.text(), "");
    EXPECT_EQ(err4.text(), "shared sign-in: sign-out failed (busy)\n");
    EXPECT_TRUE(stored_record());
}

}  // namespace
}  // namespace korva::test
