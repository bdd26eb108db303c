// The task pool and the blocking pool. Two independent sets of threads: a blocking job never
// occupies a task thread, so blocking work, however much of it, cannot starve the tasks.
#include "keel/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace keel {

namespace {

class Pool {
public:
    Pool(const char* name, unsigned min_threads, unsigned max_threads)
        : name_(name), min_(min_threads), max_(max_threads) {}

    void submit(Task t) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(t));
        if (idle_ == 0 && threads_ < max_) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

    unsigned max_threads() const { return max_; }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // Threads above the minimum end after a while without work.
            bool got = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                if (threads_ > min_) {
                    --threads_;
                    return;
                }
                continue;
            }
            Task t = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                t();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "keel: a %s job ended with an exception: %s\n", name_, e.what());
            } catch (...) {
                std::fprintf(stderr, "keel: a %s job ended with an exception\n", name_);
            }
            t = nullptr;  // destroy captures outside the lock
            lock.lock();
        }
    }

    const char* name_;
    const unsigned min_;
    const unsigned max_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

// Never destroyed: detached workers may still run while the process ends.
Pool& task_pool() {
    static Pool* p = [] {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        return new Pool("task", n, n);
    }();
    return *p;
}

Pool& blocking_pool() {
    static Pool* p = new Pool("blocking", 0, 512);
    return *p;
}

}  // namespace

void spawn(Task task) { task_pool().submit(std::move(task)); }

void detail::submit_blocking(Task job) { blocking_pool().submit(std::move(job)); }

void spawn_blocking_void(Task job, std::move_only_function<void(bool)> then_) {
    detail::submit_blocking([job = std::move(job), then_ = std::move(then_)]() mutable {
        bool ok = true;
        try {
            job();
        } catch (...) {
            ok = false;
        }
        spawn([then_ = std::move(then_), ok]() mutable { then_(ok); });
    });
}

unsigned task_pool_threads() { return task_pool().max_threads(); }
unsigned blocking_pool_max_threads() { return blocking_pool().max_threads(); }

}  // namespace keel
