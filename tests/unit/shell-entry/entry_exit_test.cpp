// The entry's fatal exits (status 101 and their texts), the context-creation thread, and the
// WebKit flags.
#include "main/entry.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using korva::shell::entry_detail::build_and_run;
using korva::shell::entry_detail::create_context_on_thread;
using testing::ExitedWithCode;

class EntryExit : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

keel::Context empty_context() {
    keel::Context context;
    context.config.product_name = "probe";
    return context;
}

TEST_F(EntryExit, ThreadThatCannotStartEndsWithTheSystemsReason) {
    EXPECT_EXIT(create_context_on_thread([] { return std::expected<keel::Context, std::string>(empty_context()); },
                                         &refuse_thread),
                ExitedWithCode(101), "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

TEST_F(EntryExit, ContextCreationThatStopsEndsWithThePanicText) {
    EXPECT_EXIT(create_context_on_thread(
                    []() -> std::expected<keel::Context, std::string> { throw std::runtime_error("out of patience"); }),
                ExitedWithCode(101), "the generated `Context` panicked during creation\n$");
    EXPECT_EXIT(create_context_on_thread([]() -> std::expected<keel::Context, std::string> {
                    return std::unexpected("pattern does not compile");
                }),
                ExitedWithCode(101), "pattern does not compile\nthe generated `Context` panicked during creation\n$");
}

TEST_F(EntryExit, BuildFailureEndsWithTheFrameworksError) {
    EXPECT_EXIT(build_and_run(empty_context(),
                              [](keel::Context) -> std::expected<keel::Application, std::string> {
                                  return std::unexpected("no display");
                              }),
                ExitedWithCode(101), "^error while running korva desktop shell: no display\n$");
}

TEST_F(EntryExit, RealBuilderWithoutADisplayFailsTheSameWay) {
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            build_and_run(empty_context(), [](keel::Context context) {
                return keel::Builder(
                           std::move(context), [](keel::App&) { return keel::Status{}; },
                           [](keel::Invocation&) { return false; })
                    .build();
            });
        },
        ExitedWithCode(101), "error while running korva desktop shell: ");
}

TEST_F(EntryExit, RefusedEnvironmentFlagNamesTheVariable) {
    EXPECT_EXIT(korva::shell::set_env_flag("NOT=A_NAME"), ExitedWithCode(101), "NOT=A_NAME");
}

// Sets the default stack of new threads for the life of the object, restoring the old one after.
class DefaultThreadStack {
public:
    explicit DefaultThreadStack(std::size_t bytes) {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, bytes);
        set_ = pthread_setattr_default_np(&small) == 0;
        pthread_attr_destroy(&small);
    }
    ~DefaultThreadStack() {
        if (set_) pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool set() const { return set_; }

private:
    pthread_attr_t saved_;
    bool set_ = false;
};

TEST(ContextThread, HasAnEightMebibyteStackAndItsNameAndIsJoined) {
    // A default stack (ulimit -s) of 8 MiB would hide a thread that takes the default: make it small.
    DefaultThreadStack small_default(1024 * 1024);
    ASSERT_TRUE(small_default.set());
    std::size_t stack = 0;
    char name[16] = {};
    pthread_t caller = pthread_self();
    bool other_thread = false;
    keel::Context context = create_context_on_thread([&]() -> std::expected<keel::Context, std::string> {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = !pthread_equal(caller, pthread_self());
        return empty_context();
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, korva::shell::kContextStackBytes);
    // The kernel keeps the first 15 bytes of "generated context creation".
    EXPECT_STREQ(name, "generated conte");
    EXPECT_EQ(context.config.product_name, "probe");
}

TEST(WebkitFlags, AreSetOnlyWhenAbsent) {
    const char* dmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
    const char* compositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
    struct Case {
        const char* dmabuf_before;  // nullptr: absent
        const char* compositing_before;
        const char* dmabuf_after;
        const char* compositing_after;
    } cases[] = {
        {nullptr, nullptr, "1", "1"},
        {nullptr, "", "1", ""},
        {"0", nullptr, "0", "1"},
        {"\xff\xfe", "yes", "\xff\xfe", "yes"},
    };
    for (const auto& c : cases) {
        c.dmabuf_before ? ::setenv(dmabuf, c.dmabuf_before, 1) : ::unsetenv(dmabuf);
        c.compositing_before ? ::setenv(compositing, c.compositing_before, 1) : ::unsetenv(compositing);
        korva::shell::apply_webkit_flags();
        ASSERT_NE(std::getenv(dmabuf), nullptr);
        ASSERT_NE(std::getenv(compositing), nullptr);
        EXPECT_STREQ(std::getenv(dmabuf), c.dmabuf_after);
        EXPECT_STREQ(std::getenv(compositing), c.compositing_after);
    }
    ::unsetenv(dmabuf);
    ::unsetenv(compositing);
}

}  // namespace
