// One sign-out in a process of its own, for the test of sign-outs at once.
// argv[1]: the shared sign-in folder; argv[2]: an origin for the client. Exit 0 on success.
#include <cstdio>

#include "korva/signin/signout.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    korva::signin::HttpClientOptions options;
    options.origin = argv[2];
    options.total_timeout = std::chrono::seconds(2);
    auto context = korva::signin::make_signin_context(argv[1], options);
    const auto result = korva::signin::sign_out_everywhere(context);
    if (!result) {
        std::fprintf(stderr, "sign-out failed (%s)\n", std::string(result.error().word()).c_str());
        return 2;
    }
    return 0;
}
