// A small data-parallel pool of std::threads. One process-wide pool is created on first use, sized
// from the CPU affinity mask, and recreated in a child after fork(). Exceptions thrown by work
// items are carried back to the caller.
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

    std::size_t thread_count() const { return workers_.size() + 1; }

    // Calls body(begin, end) over disjoint ranges covering [0, count), in chunks of at most
    // `chunk` items. Returns when every item is done; rethrows the first exception of a work item.
    // A call from inside a work item, or while another call is running, runs on the caller alone.
    void parallel_for(std::size_t count, std::size_t chunk,
                      const std::function<void(std::size_t, std::size_t)>& body);

    // The process-wide pool.
    static WorkerPool& global();

  private:
    struct Job;
    void worker_loop();
    static void run_chunks(Job& job);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::mutex submit_;
    Job* job_ = nullptr;
    std::size_t generation_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
};

// Number of CPUs this process may run on.
std::size_t available_cpus();

}  // namespace tessaly
