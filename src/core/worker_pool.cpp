/*
 * Runs a loop body over an index range in chunks, shared between the calling thread and a fixed
 * set of sleeping workers. parallel_for publishes a Job from its own stack and bumps generation_
 * under mutex_; woken workers register in busy_, and they and the caller draw chunks from the
 * job's counter in run_chunks. The caller then withdraws the job, waits for busy_ to reach zero
 * and rethrows the first exception caught, if there was one.
 */
#include "core/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tessaly {

namespace {

thread_local bool inside_work_item = false;

std::atomic<WorkerPool*> global_pool{nullptr};
std::mutex global_mutex;

// The child of fork() has only the forking thread: the parent's workers do not exist there and
// their locks may be held forever. Forget that pool (deliberately leaked) so the child builds its
// own.
void forget_pool_in_child() {
    global_pool.store(nullptr, std::memory_order_relaxed);
    // Another thread may have held this mutex at the moment of the fork, and no thread in the
    // child could unlock it, so a fresh one is built in place.
    new (&global_mutex) std::mutex();
}

}  // namespace

struct WorkerPool::Job {
    const std::function<void(std::size_t, std::size_t)>* body;
    std::size_t count;
    std::size_t chunk;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
};

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

WorkerPool::WorkerPool(std::size_t threads) {
    // The thread that calls parallel_for works too, so N threads need N - 1 workers; with 1 there
    // are none and the caller runs every chunk.
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::global() {
    static std::once_flag atfork_registered;
    std::call_once(atfork_registered,
                   [] { pthread_atfork(nullptr, nullptr, &forget_pool_in_child); });
    WorkerPool* pool = global_pool.load(std::memory_order_acquire);
    if (pool) return *pool;
    std::lock_guard lock(global_mutex);
    pool = global_pool.load(std::memory_order_relaxed);
    if (!pool) {
        pool = new WorkerPool(available_cpus());  // lives for the rest of the process
        global_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

void WorkerPool::run_chunks(Job& job) {
    const bool was_inside = inside_work_item;
    inside_work_item = true;
    for (;;) {
        // With count 10 and chunk 4 the draws give 0-4, 4-8 and 8-10, ends exclusive; the next
        // returns 12 and ends the loop.
        std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.count) break;
        std::size_t end = std::min(job.count, begin + job.chunk);
        try {
            (*job.body)(begin, end);
        } catch (...) {
            std::lock_guard lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
            job.next.store(job.count, std::memory_order_relaxed);  // stop handing out work
        }
    }
    inside_work_item = was_inside;
}

void WorkerPool::worker_loop() {
    std::size_t seen = 0;
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
            if (!job) continue;
            // Counted under the same lock as the read of job_, so parallel_for can't see busy_ at
            // 0 while this thread is about to use the job.
            ++busy_;
        }
        run_chunks(*job);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_all();
    }
}

void WorkerPool::parallel_for(std::size_t count, std::size_t chunk,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    chunk = std::max<std::size_t>(chunk, 1);
    Job job;
    job.body = &body;
    job.count = count;
    job.chunk = chunk;

    std::unique_lock submit(submit_, std::defer_lock);
    // A nested call, or one that finds another thread's job in progress, runs all its chunks
    // itself instead of waiting for the workers.
    const bool share = !workers_.empty() && count > chunk && !inside_work_item && submit.try_lock();
    if (share) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            ++generation_;
        }
        wake_.notify_all();
    }
    run_chunks(job);
    if (share) {
        std::unique_lock lock(mutex_);
        job_ = nullptr;  // latecomers see no job
        // The job dies with this stack frame, so no worker may still be using it on return.
        done_.wait(lock, [&] { return busy_ == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tessaly
