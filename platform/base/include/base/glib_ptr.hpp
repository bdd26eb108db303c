// base/glib_ptr.hpp: the owners of GLib memory. Every GObject sits in a GObjectPtr, every other
// ref-counted GLib value in a GRefPtr, every block freed by one call in a GUniquePtr; nobody
// writes an unref path by hand.
//
// Taking over a reference is a named act: GObjectPtr<T>::adopt(p) / GRefPtr::adopt(p) take a
// reference the caller already owns (a "_new" or transfer-full result); ::ref(p) takes a new one
// for a borrowed (transfer-none) pointer, and sinks a floating GObject reference. out(owner) hands
// a C out-parameter (GError**, gchar**) whose result the owner adopts when the call returns.
// Any thread, like g_object_ref; one owner is not shared between threads without a lock.
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace base {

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
        swap(other);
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

// Boxed and other ref-counted GLib types with their own ref/unref pair.
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
class GRefPtr {
public:
    GRefPtr() noexcept = default;
    GRefPtr(std::nullptr_t) noexcept {}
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
    void reset() noexcept { GRefPtr().swap(*this); }
    void swap(GRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    explicit GRefPtr(T* p) noexcept : ptr_(p) {}
    T* ptr_ = nullptr;
};

using GBytesPtr = GRefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
using GSourcePtr = GRefPtr<GSource, g_source_ref, g_source_unref>;
using GUriPtr = GRefPtr<GUri, g_uri_ref, g_uri_unref>;
using GMainLoopPtr = GRefPtr<GMainLoop, g_main_loop_ref, g_main_loop_unref>;
using GMainContextPtr = GRefPtr<GMainContext, g_main_context_ref, g_main_context_unref>;
using GHashTablePtr = GRefPtr<GHashTable, g_hash_table_ref, g_hash_table_unref>;
// adopt() for a transfer-full GVariant (a D-Bus reply); a floating one is sunk by ref().
using GVariantPtr = GRefPtr<GVariant, g_variant_ref_sink, g_variant_unref>;

// Values released by one call and never shared: one deleter per type (a type without one in
// this table does not compile), one owner template.
template <class T>
struct GDeleter;
template <>
struct GDeleter<char> {
    void operator()(char* s) const noexcept { g_free(s); }
};
template <>
struct GDeleter<GError> {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
template <>
struct GDeleter<gchar*> {
    void operator()(gchar** v) const noexcept { g_strfreev(v); }
};

template <class T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;
using GCharPtr = GUniquePtr<char>;
using GStrvPtr = GUniquePtr<gchar*>;
using GErrorPtr = GUniquePtr<GError>;

// An out-parameter for a unique owner: `g_file_get_contents(path, out(text), &n, out(error))`.
// The owner adopts what the call wrote when the full expression ends (before the next statement).
template <class Owner>
class OutParam {
public:
    using pointer = typename Owner::pointer;
    explicit OutParam(Owner& owner) noexcept : owner_(owner) {}
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam() { owner_.reset(raw_); }
    operator pointer*() noexcept { return &raw_; }

private:
    Owner& owner_;
    pointer raw_ = nullptr;
};

template <class T, class D>
[[nodiscard]] OutParam<std::unique_ptr<T, D>> out(std::unique_ptr<T, D>& owner) noexcept {
    return OutParam<std::unique_ptr<T, D>>(owner);
}

}  // namespace base
