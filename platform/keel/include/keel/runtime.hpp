// keel/runtime.hpp: the async run-time: a task pool for asynchronous commands and a separate
// blocking pool for work that waits (files, vault, HTTP). Process-wide, started on first use.
//
// Thread rules: every function here may be called from any thread and never blocks the caller.
// A task that needs blocking work hands it to spawn_blocking() with a continuation and returns;
// no task thread is held while the job runs, so a saturated blocking pool never stalls tasks.
// An exception escaping a task is logged on standard error and swallowed (the pool lives on).
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace keel {

using Task = std::move_only_function<void()>;

// Runs task on the task pool.
void spawn(Task task);

namespace detail {
void submit_blocking(Task job);
}

// Runs job on the blocking pool, then then_(result) on the task pool. result is the job's value,
// or nullopt when the job ended without one (it threw): "no result".
template <class T>
void spawn_blocking(std::move_only_function<T()> job, std::move_only_function<void(std::optional<T>)> then_) {
    static_assert(!std::is_void_v<T>, "use spawn_blocking_void for jobs without a value");
    detail::submit_blocking([job = std::move(job), then_ = std::move(then_)]() mutable {
        std::optional<T> result;
        try {
            result.emplace(job());
        } catch (...) {
            result.reset();
        }
        spawn([then_ = std::move(then_), result = std::move(result)]() mutable { then_(std::move(result)); });
    });
}

// The same for a job without a value: then_(true) when it ran to its end, then_(false) when it threw.
void spawn_blocking_void(Task job, std::move_only_function<void(bool)> then_);

// Pool sizes, for diagnostics and tests.
unsigned task_pool_threads();
unsigned blocking_pool_max_threads();

}  // namespace keel
