#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/worker_pool.h"

namespace tessaly {
namespace {

TEST(WorkerPool, EveryItemRunsExactlyOnce) {
    for (std::size_t threads : {1, 2, 5}) {
        WorkerPool pool(threads);
        std::vector<std::atomic<int>> hits(1000);
        for (int round = 0; round < 20; ++round) {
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
                                       if (begin == 57) throw std::runtime_error("boom");
                                   }),
                 std::runtime_error);
    // The pool keeps working afterwards.
    std::atomic<int> count{0};
    pool.parallel_for(50, 1, [&](std::size_t b, std::size_t e) { count += int(e - b); });
    EXPECT_EQ(count.load(), 50);
}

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
    WorkerPool::global().parallel_for(64, 1,
                                      [&](std::size_t b, std::size_t e) { count += int(e - b); });
    ASSERT_EQ(count.load(), 64);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> inner{0};
        WorkerPool::global().parallel_for(
            64, 1, [&](std::size_t b, std::size_t e) { inner += int(e - b); });
        _exit(inner.load() == 64 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, SizedFromTheAffinityMask) {
    EXPECT_GE(available_cpus(), 1u);
}

}  // namespace
}  // namespace tessaly
