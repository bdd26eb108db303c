// The shared record: its rules, its JSON text and the strict reader of stored texts.
#include <gtest/gtest.h>

#include <string>

#include "korva/signin/lock.hpp"
#include "korva/signin/record.hpp"

namespace ks = korva::signin;

namespace {

// Exactly 16 characters, the shortest token that is accepted.
const std::string kToken16 = "abcdefghijklmnop";

TEST(SharedRecord, MakeChecksUserIdAndToken) {
    struct Case {
        std::string user;
        std::string token;
        bool valid;
    };
    // A user id has 1 to 64 characters and a token 16 to 4096, with both ends of the token range
    // and the upper end of the id tested on either side. The dot is refused in an id but allowed
    // in a token. The rows with a bad token character are still 16 bytes long, the two-byte letter
    // included, so the character and not the length causes the refusal.
    const Case cases[] = {
        {std::string(64, 'a'), kToken16, true},
        {std::string(65, 'a'), kToken16, false},
        {"", kToken16, false},
        {"a.b", kToken16, false},
        {"a@b", kToken16, false},
        {"A-z_09", kToken16, true},
        {"u", std::string(15, 'a'), false},
        {"u", std::string(16, 'a'), true},
        {"u", std::string(4096, 'a'), true},
        {"u", std::string(4097, 'a'), false},
        {"u", "abcdefghijklmno ", false},
        {"u", "abcdefghijklmno%", false},
        {"u", "abcdefghijklmno,", false},
        {"u", "abcdefghijklmn\xC3\xA9", false},
        {"u", "AZaz09+-./=_~xyz", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks::SharedRecord::make(c.user, c.token).has_value(), c.valid) << c.user << " / " << c.token;
    }
}

TEST(SharedRecord, MakeStampsNowAndToJsonKeepsFieldOrder) {
    // The two readings bracket the call, so the stamp can be checked without knowing its exact
    // value.
    const auto before = ks::now_ms();
    const auto r = ks::SharedRecord::make("u_1", kToken16);
    const auto after = ks::now_ms();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, 1);
    EXPECT_GE(r->updated_at, before);
    EXPECT_LE(r->updated_at, after);
    // The text is compared as a whole, so the order of the members and the absence of white space
    // are part of the contract.
    EXPECT_EQ(r->to_json(), R"({"v":1,"user_id":"u_1","refresh_token":")" + kToken16 + R"(","updated_at":)" +
                                std::to_string(r->updated_at) + "}");
    // Reading back what was written must give an equal record, which ties the writer to the strict
    // reader.
    EXPECT_EQ(ks::parse_shared_record(r->to_json()), r);
}

TEST(SharedRecord, ReaderAcceptsOnlyValidRecords) {
    const std::string t = kToken16;
    struct Case {
        std::string text;
        bool valid;
    };
    // Two shapes are accepted: an object with its members in any order, or an array of exactly
    // four values in the order v, user_id, refresh_token, updated_at. A repeated known member is
    // refused even with the same value, while an unknown one may repeat. The version must be
    // written as a plain integer, so 1.0 and 1e0 fail. 257 would turn into 1 if cut to 8 bits, so
    // the range has to be checked before narrowing. The updated_at value may use the whole signed
    // 64-bit range, and one past it is refused.
    const Case cases[] = {
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", true},
        {R"({"updated_at":7,"refresh_token":")" + t + R"(","user_id":"x","v":1,"extra":[1,{"v":2}]})", true},
        {" \n\t{\"v\":1,\"user_id\":\"x\",\"refresh_token\":\"" + t + "\",\"updated_at\":7}\r\n ", true},
        {R"([1,"x",")" + t + R"(",7])", true},
        {R"([1,"x",")" + t + R"("])", false},
        {R"([1,"x",")" + t + R"(",7,8])", false},
        {R"([1,"x",")" + t + R"(",[7]])", false},
        {R"({"v":2,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":"1","user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"("})", false},
        {R"({"v":1,"user_id":"x","user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1.0,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1e0,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":257,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":-1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":9223372036854775807})", true},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":-9223372036854775808})", true},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":9223372036854775808})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7.5})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":true})", false},
        {R"({"v":1,"user_id":null,"refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"\u0078","refresh_token":")" + t + R"(","updated_at":7})", true},
        {R"({"v":1,"user_id":"x y","refresh_token":")" + t + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":"short","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7} x)", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7}{})", false},
        {R"({"a":{"b":[{"c":null}]},"a":1,"v":1,"user_id":"x","refresh_token":")" + t + R"(","updated_at":7})", true},
        {"", false},
        {"   ", false},
        {"null", false},
        {"1", false},
        {"[]", false},
        {"{}", false},
        {"{\"v\":1", false},
        {"\"v\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::parse_shared_record(c.text).has_value(), c.valid) << c.text;
}

// The reader takes JSON as it is defined, not as a lenient parser would: no byte-order mark in
// front, and members of other names skipped whatever their values.
TEST(SharedRecord, ReaderFollowsJsonExactly) {
    // The members come without braces, so each row can put its own material before or after them.
    const std::string body = R"("v":1,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7)";
    // 200000 nested arrays would be likely to exhaust the stack of a reader that recurses once per
    // level. Dropping the first character later leaves 199999 opening brackets for 200000 closing
    // ones.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{" + body + "}", false},
        {"{" + body + "}\xEF\xBB\xBF", false},
        {"\xC2\xA0{" + body + "}", false},  // Unicode white space is no JSON white space
        {"\f{" + body + "}", false},
        {R"({"big":1e999,)" + body + "}", true},
        {R"({"big":-1E+999,"tiny":1e-999,)" + body + "}", true},
        {R"({"huge":123456789012345678901234567890,)" + body + "}", true},
        {R"({"lone":"\ud800",)" + body + "}", true},
        {R"({"\ud800x":[{"a":[1,-0.5e3,"\"",true,false,null,{}]}],)" + body + "}", true},
        {R"({"deep":)" + deep + "," + body + "}", true},
        {R"({"deep":)" + deep.substr(1) + "," + body + "}", false},
        {R"({"bad":01,)" + body + "}", false},
        {R"({"bad":1.,)" + body + "}", false},
        {R"({"bad":.5,)" + body + "}", false},
        {R"({"bad":+1,)" + body + "}", false},
        {R"({"bad":[1,],)" + body + "}", false},
        {R"({"bad":{"a":1,},)" + body + "}", false},
        {R"({"bad":"\x",)" + body + "}", false},
        {R"({"bad":"\u12",)" + body + "}", false},
        {"{\"bad\":\"a\tb\"," + body + "}", false},
        {R"({"bad":nul,)" + body + "}", false},
        {R"({"bad":NaN,)" + body + "}", false},
        {"{" + body + ",}", false},
        {R"({"\u0076":1,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7})", true},
        {R"({"v":1,"user_id":"x\ud800","refresh_token":")" + kToken16 + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":-0})", true},
        {R"({"v":-0,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":7})", false},
        {R"({"v":1,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":1e3})", false},
        {R"([1,"x",")" + kToken16 + R"(",7,])", false},
        {"[1 , \"x\" ,\"" + kToken16 + "\"\n,\t-7 ]", true},
    };
    for (const auto& c : cases) {
        // The message is cut to 120 bytes because the deeply nested rows are about 400000 bytes
        // long.
        EXPECT_EQ(ks::parse_shared_record(c.text).has_value(), c.valid) << c.text.substr(0, 120);
    }
    // The table checks only whether a text is accepted; this checks the value that -0 is read as.
    const auto escaped =
        ks::parse_shared_record(R"({"v":1,"user_id":"x","refresh_token":")" + kToken16 + R"(","updated_at":-0})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->updated_at, 0);
}

TEST(SharedRecord, ReaderKeepsTheStoredFields) {
    // In the array form the position alone assigns each field. A negative time is kept as stored
    // and not replaced by the current time.
    const auto r = ks::parse_shared_record(R"([1,"x",")" + kToken16 + R"(",-7])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user_id, "x");
    EXPECT_EQ(r->refresh_token, kToken16);
    EXPECT_EQ(r->updated_at, -7);
}

TEST(SharedRecord, ForeignTokenChar) {
    EXPECT_FALSE(ks::has_foreign_token_char("AZaz09+-./=_~"));
    // Only characters are judged here, not length: an empty text has no foreign character,
    // although make refuses any token shorter than 16.
    EXPECT_FALSE(ks::has_foreign_token_char(""));
    // The accented letter is passed as its two UTF-8 bytes. The quote, the backslash and the
    // newline are characters that JSON text would have to escape, and to_json output is compared
    // with the token inserted as it is.
    for (const char* s : {" ", "%", ",", "\xC3\xA9", "\"", "\\", "\n"}) EXPECT_TRUE(ks::has_foreign_token_char(s)) << s;
}

}  // namespace
