// One parallel loop for everything in rodvolt that runs long: arrays of
// operating points and simulated peaks.
//
// parallel_for(n, options, body) calls body(i, stop) once for every i in
// [0, n), on worker threads (std::jthread) that take the indices in order, a
// grain at a time, while the calling thread waits and polls.
//
// - Results: each index is computed by one call of body, whatever thread runs
//   it, so results written per index are the same bits for any number of
//   threads.
// - Cancellation: the calling thread calls options.poll(done) every
//   options.poll_interval; when it returns true, the stop flag is raised, no
//   further index is started, and parallel_for returns false once every
//   worker has finished the index it is in. A body that may run long checks
//   stop.requested() now and then and returns early.
// - Failure: a thread that cannot start (std::system_error, for example
//   under a tight address-space limit) stops the loop: the workers already
//   started finish their index and are joined, and parallel_for throws
//   std::runtime_error saying so. An exception thrown by body stops the loop
//   in the same way and is rethrown on the calling thread. Nothing aborts.
//
// With one thread and no poll, the calling thread runs the loop itself; with
// a poll there is always at least one worker, so that the calling thread is
// free to poll while an index runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace rodvolt {

class StopFlag {
  public:
    bool requested() const { return stop_.load(std::memory_order_relaxed); }
    void request() { stop_.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<bool> stop_{false};
};

struct ParallelOptions {
    // Worker threads; 0 means one per core the process may run on (its
    // affinity on Linux, else std::thread::hardware_concurrency).
    unsigned threads = 0;
    // Indices a worker takes at a time. Cheap bodies want large grains.
    std::size_t grain = 1;
    // How often the calling thread polls.
    std::chrono::milliseconds poll_interval{50};
    // Called on the calling thread with the number of indices finished so
    // far; true cancels the loop. Empty: never cancelled.
    std::function<bool(std::size_t done)> poll;
    // Starts one worker. Empty: std::jthread. Tests inject failures here.
    std::function<std::jthread(std::function<void()>)> start_thread;

    static ParallelOptions on(unsigned thread_count, std::size_t grain_size = 1) {
        ParallelOptions o;
        o.threads = thread_count;
        o.grain = grain_size;
        return o;
    }
};

// The number of worker threads that `threads` asks for: 0 is one per core
// the process may run on.
unsigned resolve_threads(unsigned threads);

// True when every index ran; false when poll cancelled the loop.
bool parallel_for(std::size_t n, const ParallelOptions& options,
                  const std::function<void(std::size_t i, const StopFlag& stop)>& body);

}  // namespace rodvolt
