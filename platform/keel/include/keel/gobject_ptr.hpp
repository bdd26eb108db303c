// keel/gobject_ptr.hpp: RAII owners for GLib memory. Every GObject keel holds sits in a GObjectPtr,
// every g_free'd block in a GCharPtr / GFreePtr; nobody writes an unref path by hand.
//
// GObjectPtr<T>::adopt(p) takes over a reference the caller already owns (the result of a
// "_new" / transfer-full call). GObjectPtr<T>::ref(p) takes a new reference (for a borrowed,
// transfer-none pointer). A floating reference is sunk by ref(). Any thread, like g_object_ref.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace keel {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() noexcept = default;
    GObjectPtr(std::nullptr_t) noexcept {}

    [[nodiscard]] static GObjectPtr adopt(T* owned) noexcept { return GObjectPtr(owned); }
    [[nodiscard]] static GObjectPtr ref(T* borrowed) noexcept {
        if (borrowed) g_object_ref_sink(G_OBJECT(borrowed));
        return GObjectPtr(borrowed);
    }

    GObjectPtr(const GObjectPtr& other) noexcept : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(G_OBJECT(ptr_));
    }
    GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GObjectPtr() {
        if (ptr_) g_object_unref(G_OBJECT(ptr_));
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller (for transfer-full parameters).
    [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept { GObjectPtr().swap(*this); }
    void swap(GObjectPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    explicit GObjectPtr(T* p) noexcept : ptr_(p) {}
    T* ptr_ = nullptr;
};

// Boxed and other ref-counted GLib types with their own ref/unref pair (GBytes, GError is unique).
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
class GRefPtr {
public:
    GRefPtr() noexcept = default;
    [[nodiscard]] static GRefPtr adopt(T* owned) noexcept { return GRefPtr(owned); }
    [[nodiscard]] static GRefPtr ref(T* borrowed) noexcept { return GRefPtr(borrowed ? Ref(borrowed) : nullptr); }
    GRefPtr(const GRefPtr& o) noexcept : ptr_(o.ptr_ ? Ref(o.ptr_) : nullptr) {}
    GRefPtr(GRefPtr&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    GRefPtr& operator=(GRefPtr o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }
    ~GRefPtr() {
        if (ptr_) Unref(ptr_);
    }
    T* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }

private:
    explicit GRefPtr(T* p) noexcept : ptr_(p) {}
    T* ptr_ = nullptr;
};

using GBytesPtr = GRefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
using GSourcePtr = GRefPtr<GSource, g_source_ref, g_source_unref>;
using GUriPtr = GRefPtr<GUri, g_uri_ref, g_uri_unref>;

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
// Unique owner of memory released with g_free (gchar* results and the like).
template <class T>
using GFreePtr = std::unique_ptr<T, GFreeDeleter>;
using GCharPtr = GFreePtr<char>;

struct GStrvDeleter {
    void operator()(gchar** v) const noexcept { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace keel
