// A small data-parallel pool of std::threads. One process-wide pool is created on first use, sized
// from the CPU affinity mask, and recreated in a child after fork(). Exceptions thrown by work
// items are carried back to the caller.
//
// Several threads may call it at once. Every thread that runs work items, caller or worker,
// occupies one of `thread_count()` lanes, so the callers together never run more items at a time
// than the pool has lanes; a caller works on its own items while a lane is free, and idle workers
// join the call that has the fewest threads on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly {

class WorkerPool {
  public:
    // `threads` counts the caller too: a pool of 1 runs everything on the calling thread.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t thread_count() const { return lanes_.load(std::memory_order_relaxed); }

    // Sets the number of lanes, starting workers if there are fewer than it needs (workers
    // beyond it stay idle). Calls under way keep the split they chose.
    void set_thread_count(std::size_t threads);

    // Calls body(begin, end) over disjoint ranges covering [0, count), in chunks of at most
    // `chunk` items. Returns when every item is done; rethrows the first exception of a work item.
    // A call from inside a work item runs on that item's thread alone.
    void parallel_for(std::size_t count, std::size_t chunk,
                      const std::function<void(std::size_t, std::size_t)>& body);

    // The process-wide pool.
    static WorkerPool& global();

  private:
    struct Job;
    void worker_loop();
    Job* job_for_worker() const;
    void run_chunk(Job& job, std::unique_lock<std::mutex>& lock);

    std::atomic<std::size_t> lanes_;  // changed under mutex_
    std::vector<std::thread> workers_;
    std::mutex mutex_;              // guards everything below and the hand-out state of every job
    std::condition_variable work_;  // workers: a lane and an item may be free
    std::condition_variable progress_;  // callers: a lane came free or an item finished
    std::vector<Job*> jobs_;            // calls with items not yet handed out, oldest first
    std::size_t busy_lanes_ = 0;
    bool stopping_ = false;
};

// Number of CPUs this process may run on.
std::size_t available_cpus();

// The largest number of threads the process-wide pool takes.
inline constexpr std::size_t MAX_THREADS = 1024;

// Lanes of the process-wide pool: the count last set by set_global_thread_count, else the
// environment variable TESSALY_NUM_THREADS when it holds a whole number from 1 to MAX_THREADS,
// else available_cpus(). A child forked later keeps the count.
std::size_t global_thread_count();

// Sets the lanes of the process-wide pool, 1 to MAX_THREADS (std::invalid_argument otherwise).
void set_global_thread_count(std::size_t threads);

}  // namespace tessaly
