// The query and fragment states: the input's tail, percent-encoded as each component asks.
#include "parser_run.hpp"
#include "parser_state.hpp"

namespace weburl {

using namespace detail;

bool Parser::query() {
    p = url.special_ ? append_run(out, s, p, n, run_hash, run_special_query_encode, special_query)
                     : append_run(out, s, p, n, run_hash, run_query_encode, detail::query);
    if (p == n) return true;
    begin_fragment();
    ++p;
    return fragment();
}

bool Parser::fragment() {
    append_encoded(out, std::string_view(s + p, n - p), detail::fragment);
    p = n;
    return true;
}

}  // namespace weburl
