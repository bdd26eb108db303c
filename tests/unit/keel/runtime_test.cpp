// The task pool and the blocking pool.
#include <keel/runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Checks that a blocking job reports back through a continuation on another thread, and that
// neither exceptions nor a crowd of blocking jobs hold up other tasks. Results come back through
// promises or a counter, and each wait has a time limit, so a lost callback fails the test and
// does not hang it.
TEST(Runtime, BlockingJobsAnswerTheirWaitersOnTheTaskPool) {
    std::promise<std::pair<std::optional<int>, std::thread::id>> got;
    std::thread::id job_thread;
    keel::spawn_blocking<int>(
        [&] {
            // A plain variable is enough: the job ends before its continuation sets the promise,
            // and the test reads this only once the future is ready.
            job_thread = std::this_thread::get_id();
            return 42;
        },
        [&](std::optional<int> r) {
            got.set_value({r, std::this_thread::get_id()});
        });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [value, cont_thread] = f.get();
    EXPECT_EQ(value, 42);
    EXPECT_NE(cont_thread, job_thread);  // the continuation runs on a task thread
}

TEST(Runtime, AThrowingJobReportsNoResult) {
    std::promise<std::optional<std::string>> got;
    keel::spawn_blocking<std::string>([]() -> std::string { throw std::runtime_error("x"); },
                                      [&](std::optional<std::string> r) { got.set_value(r); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);

    std::promise<bool> ok;
    // An int is thrown to show that exceptions outside std::exception are caught as well.
    keel::spawn_blocking_void([] { throw 1; }, [&](bool r) { ok.set_value(r); });
    auto g = ok.get_future();
    ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(g.get());
}

TEST(Runtime, ThrowingTasksDoNotStopThePool) {
    // Many throws, so a pool that lost a thread with each would soon have none left for the task
    // below.
    for (int i = 0; i < 64; ++i) keel::spawn([] { throw std::runtime_error("task fails"); });
    std::promise<void> done;
    keel::spawn([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, ASaturatedBlockingPoolNeverStallsTasks) {
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    const int jobs = 300;
    // Tasks that each hand a long blocking job over and return: no task thread is held.
    for (int i = 0; i < jobs; ++i)
        keel::spawn([&] {
            keel::spawn_blocking_void(
                [&] {
                    while (!release.load()) std::this_thread::sleep_for(5ms);
                },
                [&](bool) { ++finished; });
        });
    // Gives the jobs time to pile up, so the timed task starts while they are still blocking.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    std::promise<void> ran;
    keel::spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // The jobs loop until this is set; without it, finished would never reach 300.
    release.store(true);
    // Jobs and continuations use this test's locals by reference, so it waits for them before it
    // returns.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < jobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), jobs);
}

}  // namespace
