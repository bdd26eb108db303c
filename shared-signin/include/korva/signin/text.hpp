// The sign-in library's names for the shared text rules of base/text.hpp, for the callers that
// still spell them korva::signin::. New code spells base:: and includes base/text.hpp.
#pragma once

#include "base/text.hpp"

namespace korva::signin {

using base::is_unicode_white_space;
using base::is_valid_utf8;
using base::trim_unicode_white_space;

}  // namespace korva::signin
