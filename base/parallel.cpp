#include "parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace rodvolt {

unsigned resolve_threads(unsigned threads) {
    if (threads != 0) {
        return threads;
    }
#ifdef __linux__
    // The cores this process may run on (taskset, a container's cpuset):
    // hardware_concurrency counts the machine's, and a thread a core more
    // than those only takes turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// What the workers share with the calling thread.
struct Shared {
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    StopFlag stop;
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    std::exception_ptr error;

    // Runs grains until the indices run out or the loop is stopped.
    void work(const std::function<void(std::size_t, const StopFlag&)>& body) {
        try {
            for (;;) {
                if (stop.requested()) {
                    return;
                }
                const std::size_t begin = next.fetch_add(grain);
                if (begin >= n) {
                    return;
                }
                const std::size_t end = std::min(n, begin + grain);
                for (std::size_t i = begin; i < end && !stop.requested(); ++i) {
                    body(i, stop);
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!error) {
                error = std::current_exception();
            }
            stop.request();
        }
    }
};

bool polled_stop(const ParallelOptions& options, Shared& shared) {
    if (options.poll && options.poll(shared.done.load(std::memory_order_relaxed))) {
        shared.stop.request();
        return true;
    }
    return false;
}

// One thread and no poll: the calling thread does the work itself.
bool run_inline(Shared& shared, const std::function<void(std::size_t, const StopFlag&)>& body) {
    for (std::size_t i = 0; i < shared.n; ++i) {
        body(i, shared.stop);
    }
    return true;
}

}  // namespace

bool parallel_for(std::size_t n, const ParallelOptions& options,
                  const std::function<void(std::size_t i, const StopFlag& stop)>& body) {
    Shared shared;
    shared.n = n;
    shared.grain = std::max<std::size_t>(1, options.grain);
    if (n == 0) {
        return true;
    }
    const std::size_t grains = (n + shared.grain - 1) / shared.grain;
    const auto threads =
        static_cast<unsigned>(std::min<std::size_t>(resolve_threads(options.threads), grains));
    // Without a poll nobody waits on the workers, so one thread's work is
    // done on the calling thread. With one, the calling thread must stay
    // free to poll even while a single long index runs.
    if (threads <= 1 && !options.poll) {
        return run_inline(shared, body);
    }

    const auto worker = [&shared, &body] {
        shared.work(body);
        const std::lock_guard lock(shared.mutex);
        --shared.running;
        shared.finished.notify_all();
    };
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    std::string start_failure;
    for (unsigned t = 0; t < threads; ++t) {
        {
            const std::lock_guard lock(shared.mutex);
            ++shared.running;
        }
        try {
            pool.push_back(options.start_thread ? options.start_thread(worker)
                                                : std::jthread(worker));
        } catch (const std::exception& e) {
            {
                const std::lock_guard lock(shared.mutex);
                --shared.running;
            }
            shared.stop.request();
            start_failure = "cannot start worker thread " + std::to_string(t + 1) + " of " +
                            std::to_string(threads) + ": " + e.what() +
                            "; ask for fewer threads";
            break;
        }
    }

    bool cancelled = false;
    {
        std::unique_lock lock(shared.mutex);
        while (shared.running > 0) {
            if (shared.finished.wait_for(lock, options.poll_interval,
                                         [&] { return shared.running == 0; })) {
                break;
            }
            if (!cancelled && start_failure.empty()) {
                lock.unlock();
                cancelled = polled_stop(options, shared);
                lock.lock();
            }
        }
    }
    pool.clear();  // joins
    if (!start_failure.empty()) {
        throw std::runtime_error(start_failure);
    }
    if (shared.error) {
        std::rethrow_exception(shared.error);
    }
    return !cancelled;
}

}  // namespace rodvolt
