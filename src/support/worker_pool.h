// A small data-parallel pool of std::threads. One process-wide pool is created on first use, sized
// from the CPU affinity mask, and recreated in a child after fork(). Exceptions thrown by work
// items are carried back to the caller.
//
// Several threads may call it at once. Every thread that runs work items, caller or worker,
// occupies one of `thread_count()` lanes, so the callers together never run more items at a time
// than the pool has lanes; a caller works on its own items while a lane is free, and idle workers
// join the call that has the fewest threads on it.
#pragma once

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

    std::size_t thread_count() const { return lanes_; }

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

    std::size_t lanes_;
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

}  // namespace tessaly
