#include "korva/build_settings.hpp"
#include "korva/signin/url.hpp"

namespace korva::signin {

std::string handoff_url(std::string_view ticket, std::string_view next) {
    return handoff_url(korva::settings::kApiOrigin, ticket, next);
}

}  // namespace korva::signin
