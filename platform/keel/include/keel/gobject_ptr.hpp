// keel/gobject_ptr.hpp: keel's names for the GLib owners of base/glib_ptr.hpp, for the files that
// still spell them keel::. New code spells base:: and includes base/glib_ptr.hpp.
#pragma once

#include "base/glib_ptr.hpp"

namespace keel {

using base::GObjectPtr;
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
using GRefPtr = base::GRefPtr<T, Ref, Unref>;
using base::GBytesPtr;
using base::GCharPtr;
using base::GErrorPtr;
using base::GSourcePtr;
using base::GStrvPtr;
using base::GUriPtr;

}  // namespace keel
