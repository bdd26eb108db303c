// base/callback_box.hpp: the one way a C++ value rides through a C callback's gpointer. The box
// is made by box(); the C side frees it with delete_box<T> (its GDestroyNotify), or a one-shot
// callback without a destroy notify takes it back with adopt_box<T>. No hand-written new/delete
// pairs around a gpointer anywhere else. Any thread; the box belongs to whoever holds it.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace base {

template <class T>
[[nodiscard]] gpointer box(T value) {
    return new T(std::move(value));
}

// The value in a box the callback does not own (one with a destroy notify).
template <class T>
T& unbox(gpointer data) noexcept {
    return *static_cast<T*>(data);
}

// A GDestroyNotify for box<T>().
template <class T>
void delete_box(gpointer data) noexcept {
    delete static_cast<T*>(data);
}

// Takes the box back in a one-shot callback that has no destroy notify.
template <class T>
[[nodiscard]] std::unique_ptr<T> adopt_box(gpointer data) noexcept {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

}  // namespace base
