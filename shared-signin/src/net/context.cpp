#include "korva/signin/context.hpp"

namespace korva::signin {

SigninContext make_signin_context(std::filesystem::path dir, HttpClientOptions options) {
    return SigninContext{vault_key(), std::move(dir), kDefaultLockWait, signin_http_client(std::move(options))};
}

}  // namespace korva::signin
