// The parallel loop: every index once, cancellation within a poll interval,
// and no abort when a thread cannot start or a body throws.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace {

using rodvolt::ParallelOptions;
using rodvolt::StopFlag;
using Clock = std::chrono::steady_clock;

#ifdef __linux__
// Threads 0 is one per core the process may run on, not one per core of
// the machine: under taskset or a cpuset the rest would only take turns.
TEST(ParallelFor, ZeroThreadsFollowTheAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(rodvolt::resolve_threads(0), static_cast<unsigned>(CPU_COUNT(&saved)));
    EXPECT_EQ(rodvolt::resolve_threads(3), 3u);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned resolved = rodvolt::resolve_threads(0);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(resolved, 1u);
}
#endif

TEST(ParallelFor, RunsEveryIndexOnceForAnyThreadsAndGrain) {
    struct Case {
        unsigned threads;
        std::size_t grain;
        std::size_t n;
    };
    for (const Case& c : {Case{1, 1, 0}, Case{1, 7, 1000}, Case{2, 1, 1000}, Case{3, 64, 1000},
                         Case{8, 5, 3}, Case{0, 1000, 1001}}) {
        std::vector<std::atomic<int>> hits(c.n);
        ASSERT_TRUE(rodvolt::parallel_for(c.n, ParallelOptions::on(c.threads, c.grain),
                                          [&](std::size_t i, const StopFlag&) { ++hits[i]; }));
        for (std::size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(hits[i].load(), 1) << "index " << i << " threads " << c.threads;
        }
    }
}

// A poll that cancels after a while: the loop stops within about one poll
// interval, with the long bodies watching the stop flag.
TEST(ParallelFor, PollCancelsPromptly) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        ParallelOptions options = ParallelOptions::on(threads);
        options.poll_interval = std::chrono::milliseconds(20);
        const auto start = Clock::now();
        options.poll = [&](std::size_t) { return Clock::now() - start > std::chrono::milliseconds(100); };
        std::atomic<std::size_t> started{0};
        const bool completed = rodvolt::parallel_for(1000, options, [&](std::size_t, const StopFlag& stop) {
            ++started;
            // Each index would run for a second unless stopped.
            const auto until = Clock::now() + std::chrono::seconds(1);
            while (Clock::now() < until && !stop.requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto took = Clock::now() - start;
        EXPECT_FALSE(completed);
        EXPECT_LT(took, std::chrono::milliseconds(600)) << threads << " threads";
        EXPECT_LT(started.load(), 1000u);
    }
}

// The thread starter fails on the third thread, as std::thread does when the
// address space is exhausted: a runtime_error, the two started joined, no abort.
TEST(ParallelFor, AThreadThatCannotStartIsAnErrorNotAnAbort) {
    ParallelOptions options = ParallelOptions::on(4);
    int starts = 0;
    std::atomic<bool> failed{false};
    options.start_thread = [&](std::function<void()> work) {
        if (++starts == 3) {
            failed = true;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::jthread(std::move(work));
    };
    std::atomic<std::size_t> ran{0};
    try {
        // The started threads must not finish the loop before the third
        // start fails (they would on a loaded machine, with bodies that cost
        // nothing): each body waits for the failure and then takes 100 us,
        // so only the stop the failure raises can end the loop early.
        rodvolt::parallel_for(100000, options, [&](std::size_t, const StopFlag&) {
            while (!failed) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++ran;
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot start worker thread 3 of 4"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(ran.load(), 100000u);
}

TEST(ParallelFor, ABodyThatThrowsStopsTheLoopAndTheErrorReachesTheCaller) {
    for (const unsigned threads : {1u, 3u}) {
        std::atomic<std::size_t> ran{0};
        // Every other index takes a little time: with empty bodies the other
        // threads ran all 100,000 while the one with index 10 waited to be
        // scheduled on a loaded machine.
        EXPECT_THROW(rodvolt::parallel_for(100000, ParallelOptions::on(threads),
                                           [&](std::size_t i, const StopFlag&) {
                                               ++ran;
                                               if (i == 10) {
                                                   throw std::invalid_argument("index 10");
                                               }
                                               std::this_thread::sleep_for(
                                                   std::chrono::microseconds(10));
                                           }),
                     std::invalid_argument);
        EXPECT_LT(ran.load(), 100000u);
    }
}

TEST(ParallelFor, PollSeesProgress) {
    ParallelOptions options = ParallelOptions::on(2);
    options.poll_interval = std::chrono::milliseconds(5);
    std::size_t last = 0;
    bool increasing = true;
    options.poll = [&](std::size_t done) {
        increasing = increasing && done >= last;
        last = done;
        return false;
    };
    ASSERT_TRUE(rodvolt::parallel_for(40, options, [](std::size_t, const StopFlag&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }));
    EXPECT_TRUE(increasing);
    EXPECT_GT(last, 0u);
}

}  // namespace
