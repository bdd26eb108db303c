// The shared sign-in switch, read from KORVA_SHARED_SIGNIN on every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "signin/shell_signin.hpp"

namespace {

TEST(SharedSigninSwitch, OnlyATrimmedZeroTurnsItOff) {
    struct Case {
        std::optional<std::string> value;  // nullopt: unset
        bool enabled;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"0", false},
        {" 0\n", false},
        {"\u2003\t0\u00a0", false},
        {"", true},
        {"00", true},
        {"0 0", true},
        {"no", true},
        {"false", true},
        {"off", true},
        {"1", true},
        {"\xff"
         "0",
         true},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value)
            ::setenv("KORVA_SHARED_SIGNIN", c.value->c_str(), 1);
        else
            ::unsetenv("KORVA_SHARED_SIGNIN");
        EXPECT_EQ(korva::signin_shell::shared_signin_enabled(), c.enabled);
    }
    ::unsetenv("KORVA_SHARED_SIGNIN");
}

}  // namespace
