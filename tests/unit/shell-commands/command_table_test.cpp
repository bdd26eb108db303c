// The command table's lookup and the argument reader that its rows decode with.
#include <gtest/gtest.h>

#include <string>

#include "commands/args.hpp"
#include "commands/command_table.hpp"

using namespace korva::shell;

TEST(CommandTable, EveryRowIsFoundByItsExactNameAndNothingElse) {
    for (const CommandRow& row : command_table()) {
        const CommandRow* found = find_command(row.name);
        ASSERT_NE(found, nullptr) << row.name;
        EXPECT_EQ(found->name, row.name);
    }
    const char* not_commands[] = {
        "Korva_gate_open",            // letter case
        "korva_gate_open ",           // trailing blank
        "korva_gate_ope",             // prefix
        "xorva_gate_open",            // same length and last eight bytes as a command
        "korva_gate_opeN",            // same length and first bytes as a command
        "tts",                        // shorter than every name
        "korva_signin_forget_here_",  // longer than every name
        "",
        "wemi_devtools",  // admitted by the access table, no handler
        "wemi_private_window",
        "wemi_set_options",
        "korva_tile_toggle",  // the package name, not a command
    };
    for (const char* name : not_commands) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(find_command(std::string_view("tts_stop\0", 9)), nullptr);
}

TEST(ArgReader, KeepsTheFirstErrorAndStopsLooking) {
    const keel::Args args(keel::Json::parse(R"({"total":-1,"lang":5,"rate":"fast"})"));
    ArgReader r("korva_update_begin", args);
    EXPECT_EQ(r.optional_text("missing"), std::nullopt);  // absent is not an error
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.optional_u64("total"), std::nullopt);
    ASSERT_TRUE(r.failed());
    // Later reads neither look nor replace the first error.
    EXPECT_EQ(r.text("filename"), "");
    EXPECT_EQ(r.optional_text("lang"), std::nullopt);
    EXPECT_EQ(r.rate("rate"), 0.0f);
    EXPECT_EQ(r.take_error(),
              "invalid args `total` for command `korva_update_begin`: invalid value: integer `-1`, expected u64");
}

TEST(ArgReader, GivesEveryValueWhenAllDecode) {
    const keel::Args args(keel::Json::parse(R"({"text":"hi","lang":null,"rate":2,"w":1.5,"n":7})"));
    ArgReader r("tts_speak", args);
    EXPECT_EQ(r.text("text"), "hi");
    EXPECT_EQ(r.optional_text("lang"), std::nullopt);
    EXPECT_EQ(r.rate("rate"), 2.0f);
    EXPECT_EQ(r.rate("absent"), 1.0f);
    EXPECT_EQ(r.optional_f64("w"), 1.5);
    EXPECT_EQ(r.optional_u64("n"), 7u);
    EXPECT_FALSE(r.failed());
}
