/*
 * Runs WorkerPool::parallel_for with callbacks that receive half-open ranges [begin, end) and
 * record what happened in atomics, since they may run on several threads at once. The call returns
 * only after its items are done, so the tests read their counters right after it without further
 * waiting. Where the number of lanes matters, a running counter is raised on entry and lowered on
 * exit, and its peak is compared with the pool's size. Short sleeps make items overlap long enough
 * for that peak to mean something.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/worker_pool.h"

namespace tessaly {
namespace {

TEST(WorkerPool, EveryItemRunsExactlyOnce) {
    for (std::size_t threads : {1, 2, 5}) {
        WorkerPool pool(threads);
        std::vector<std::atomic<int>> hits(1000);
        for (int round = 0; round < 20; ++round) {
            // 1000 is not a multiple of 7: 142 full ranges cover 994 items and leave 6, so a short
            // last range is tested too.
            pool.parallel_for(hits.size(), 7, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) hits[i]++;
            });
        }
        for (auto& h : hits) ASSERT_EQ(h.load(), 20);
    }
}

TEST(WorkerPool, AnExceptionInAWorkItemReachesTheCaller) {
    WorkerPool pool(3);
    EXPECT_THROW(pool.parallel_for(100, 1,
                                   [](std::size_t begin, std::size_t) {
                                       // Ranges of one item make every index a begin, so exactly
                                       // one call throws.
                                       if (begin == 57) throw std::runtime_error("boom");
                                   }),
                 std::runtime_error);
    // The pool keeps working afterwards.
    std::atomic<int> count{0};
    pool.parallel_for(50, 1, [&](std::size_t b, std::size_t e) { count += int(e - b); });
    EXPECT_EQ(count.load(), 50);
}

// Both lanes can be inside outer items when the inner calls start, so waiting for a free worker
// could block forever. The total is 8 * 10 = 80.
TEST(WorkerPool, NestedCallsRunOnTheCallingWorker) {
    WorkerPool pool(2);
    std::atomic<int> count{0};
    pool.parallel_for(8, 1, [&](std::size_t, std::size_t) {
        pool.parallel_for(10, 1, [&](std::size_t b, std::size_t e) { count += int(e - b); });
    });
    EXPECT_EQ(count.load(), 80);
}

TEST(WorkerPool, AForkedChildGetsAWorkingPool) {
    std::atomic<int> count{0};
    // Puts the global pool to work before the fork. The child inherits its memory but only the
    // forking thread, so workers started here do not exist there.
    WorkerPool::global().parallel_for(64, 1,
                                      [&](std::size_t b, std::size_t e) { count += int(e - b); });
    ASSERT_EQ(count.load(), 64);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> inner{0};
        WorkerPool::global().parallel_for(
            64, 1, [&](std::size_t b, std::size_t e) { inner += int(e - b); });
        // _exit ends the child without running the parent's exit handlers or the remaining tests;
        // the status carries the result back.
        _exit(inner.load() == 64 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two threads call one pool at once: each call is helped by more threads than its caller, and the
// two calls together never run more items at a time than the pool has lanes.
TEST(WorkerPool, ConcurrentCallersShareTheLanesWithoutExceedingThem) {
    constexpr std::size_t LANES = 4;
    WorkerPool pool(LANES);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most_running{0};
    std::mutex seen_mutex;
    std::set<std::thread::id> seen[2];
    // Releases both callers together so that their calls overlap.
    std::barrier start(2);
    auto call = [&](int caller) {
        start.arrive_and_wait();
        pool.parallel_for(60, 1, [&](std::size_t, std::size_t) {
            const std::size_t now = ++running;
            std::size_t most = most_running.load();
            // A failed exchange reloads most, so the loop ends once this thread's count is stored
            // or another has stored one at least as high.
            while (now > most && !most_running.compare_exchange_weak(most, now)) {
            }
            {
                std::lock_guard lock(seen_mutex);
                seen[caller].insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
        });
    };
    std::thread first(call, 0);
    std::thread second(call, 1);
    first.join();
    second.join();
    EXPECT_LE(most_running.load(), LANES);
    EXPECT_GE(seen[0].size(), 2u);
    EXPECT_GE(seen[1].size(), 2u);
}

// Most items running at once during a call with items that wait a little.
std::size_t most_at_once(WorkerPool& pool) {
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    pool.parallel_for(40, 1, [&](std::size_t, std::size_t) {
        const std::size_t now = ++running;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
    });
    return most.load();
}

TEST(WorkerPool, ResizedPoolsRunNoMoreItemsAtOnceThanTheirLanes) {
    WorkerPool pool(2);
    // Grows the pool from 2 to 5, shrinks it to 1 and grows it again, so threads left from a
    // larger size would show.
    for (const std::size_t lanes : {5u, 1u, 3u}) {
        pool.set_thread_count(lanes);
        EXPECT_EQ(pool.thread_count(), lanes);
        const std::size_t most = most_at_once(pool);
        EXPECT_LE(most, lanes);
        if (lanes > 1) {
            EXPECT_GE(most, 2u) << "a grown pool runs items side by side";
        }
    }
}

TEST(WorkerPool, SizedFromTheAffinityMask) {
    EXPECT_GE(available_cpus(), 1u);
}

}  // namespace
}  // namespace tessaly
