// What the vault tests share: a refresh token of the shortest accepted length and the record the
// library reads back. Header only; the tests that include it link shared_signin and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korva/signin/record.hpp"
#include "korva/signin/vault.hpp"

namespace korva::test {

inline const std::string kToken16 = "abcdefghijklmnop";

// The record read back, failing the test on a vault error.
inline std::optional<korva::signin::SharedRecord> stored(const korva::signin::VaultKey& key) {
    auto r = korva::signin::vault_read_record(key);
    EXPECT_TRUE(r) << (r ? std::string() : r.error());
    return r ? *r : std::nullopt;
}

}  // namespace korva::test
