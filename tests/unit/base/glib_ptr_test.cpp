// The GLib owners: each reference is released exactly once, adopting takes none, ref takes one.
#include <gtest/gtest.h>

#include "base/glib_ptr.hpp"

#include <gio/gio.h>

namespace {

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }

TEST(GObjectPtr, AdoptTakesNoReferenceAndRefTakesOne) {
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer watch = raw;
    g_object_add_weak_pointer(raw, &watch);
    {
        auto owner = base::GObjectPtr<GObject>::adopt(raw);
        EXPECT_EQ(refs(raw), 1u);
        {
            auto second = base::GObjectPtr<GObject>::ref(raw);
            auto copy = second;
            EXPECT_EQ(refs(raw), 3u);
            auto moved = std::move(copy);
            EXPECT_FALSE(copy);
            EXPECT_EQ(refs(raw), 3u);
        }
        EXPECT_EQ(refs(raw), 1u);
        owner = nullptr;
        EXPECT_EQ(watch, nullptr) << "the last owner frees the object";
    }
}

TEST(GObjectPtr, RefSinksAFloatingReference) {
    // A GInitiallyUnowned starts floating: ref() must sink it, not add to it, or it leaks.
    GObject* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    gpointer watch = floating;
    g_object_add_weak_pointer(floating, &watch);
    {
        auto owner = base::GObjectPtr<GObject>::ref(floating);
        EXPECT_FALSE(g_object_is_floating(floating));
        EXPECT_EQ(refs(floating), 1u);
    }
    EXPECT_EQ(watch, nullptr);
}

TEST(GObjectPtr, ReleaseHandsTheReferenceOn) {
    auto owner = base::GObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    GObject* raw = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(refs(raw), 1u);
    g_object_unref(raw);
}

TEST(GRefPtr, CountsBoxedReferences) {
    GBytes* raw = g_bytes_new("abc", 3);
    auto owner = base::GBytesPtr::adopt(raw);
    {
        auto again = base::GBytesPtr::ref(raw);
        auto copy = again;
        EXPECT_EQ(g_bytes_get_size(copy.get()), 3u);
    }
    // One reference left: taking and dropping one more leaves the owner's intact.
    g_bytes_unref(g_bytes_ref(raw));
    EXPECT_EQ(g_bytes_get_size(owner.get()), 3u);
    auto loop = base::GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
    EXPECT_FALSE(g_main_loop_is_running(loop.get()));
}

TEST(OutParam, TheOwnerAdoptsWhatTheCallWrote) {
    base::GErrorPtr error;
    base::GCharPtr text;
    gsize length = 0;
    const gboolean read =
        g_file_get_contents("/nonexistent/korva-base-test", base::out(text), &length, base::out(error));
    EXPECT_FALSE(read);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    EXPECT_FALSE(text);

    // A second call through the same owner replaces (and frees) the first value.
    EXPECT_TRUE(g_file_get_contents("/proc/self/comm", base::out(text), &length, base::out(error)));
    EXPECT_FALSE(error);
    ASSERT_TRUE(text);
    EXPECT_GT(length, 0u);

    base::GStrvPtr parts(g_strsplit("a:b:c", ":", -1));
    EXPECT_EQ(g_strv_length(parts.get()), 3u);
}

}  // namespace
