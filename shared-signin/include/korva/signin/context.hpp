// What every shared sign-in operation is given; built per operation and dropped after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "korva/signin/lock.hpp"
#include "korva/signin/sso.hpp"
#include "korva/signin/vault.hpp"

namespace korva::signin {

struct SigninContext {
    VaultKey vault;
    std::filesystem::path dir;
    std::chrono::nanoseconds lock_wait{kDefaultLockWait};
    std::shared_ptr<SigninHttpClient> client;
};

// The context as every caller builds it: `dir`, vault_key(), a 3 s lock wait and
// signin_http_client(options).
SigninContext make_signin_context(std::filesystem::path dir, HttpClientOptions options = {});

}  // namespace korva::signin
