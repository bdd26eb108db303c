// base/result.hpp: a value or an error that a caller cannot drop unread.
//
// Result<T, E> is a std::expected<T, E> marked [[nodiscard]]; it converts to and from the plain
// std::expected, so a function that returns one can hand on the other. Any thread; a value type.
#pragma once

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Result(std::expected<T, E> e) : std::expected<T, E>(std::move(e)) {}
};

}  // namespace base
