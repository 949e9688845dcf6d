#include "support/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessaly {

namespace {

thread_local bool inside_work_item = false;

std::atomic<WorkerPool*> global_pool{nullptr};
std::mutex global_mutex;
std::atomic<std::size_t> chosen_threads{0};  // 0: none set; survives fork()

// TESSALY_NUM_THREADS when it is a whole number of threads the pool takes, else 0.
std::size_t threads_from_environment() {
    const char* text = std::getenv("TESSALY_NUM_THREADS");
    if (text == nullptr) return 0;
    const char* end = text + std::strlen(text);
    std::size_t threads = 0;
    const auto [stop, error] = std::from_chars(text, end, threads);
    if (error != std::errc{} || stop != end || threads == 0 || threads > MAX_THREADS) return 0;
    return threads;
}

// The child of fork() has only the forking thread: the parent's workers do not exist there and
// their locks may be held forever. Forget that pool (deliberately leaked) so the child builds its
// own.
void forget_pool_in_child() {
    global_pool.store(nullptr, std::memory_order_relaxed);
    new (&global_mutex) std::mutex();
}

// Registered when the library loads: a registration on first use could itself be under way in
// another thread when the process forks.
[[maybe_unused]] const bool pool_forgotten_in_child =
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child) == 0;

}  // namespace

struct WorkerPool::Job {
    const std::function<void(std::size_t, std::size_t)>* body;
    std::size_t count;
    std::size_t chunk;
    std::size_t next = 0;     // first item not handed out yet
    std::size_t running = 0;  // threads running its items now
    std::exception_ptr error;

    bool has_items() const { return next < count; }
    bool finished() const { return !has_items() && running == 0; }
};

std::size_t available_cpus() {
#if defined(__linux__)
    // The CPUs this process may run on, which a container or taskset can make fewer than online.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

WorkerPool::WorkerPool(std::size_t threads) : lanes_(std::max<std::size_t>(threads, 1)) {
    const std::size_t lanes = thread_count();
    workers_.reserve(lanes - 1);
    for (std::size_t i = 1; i < lanes; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void WorkerPool::set_thread_count(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    {
        std::lock_guard lock(mutex_);
        while (workers_.size() + 1 < threads) workers_.emplace_back([this] { worker_loop(); });
        lanes_.store(threads, std::memory_order_relaxed);
    }
    work_.notify_all();
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::global() {
    WorkerPool* pool = global_pool.load(std::memory_order_acquire);
    if (pool) return *pool;
    std::lock_guard lock(global_mutex);
    pool = global_pool.load(std::memory_order_relaxed);
    if (!pool) {
        std::size_t threads = chosen_threads.load(std::memory_order_relaxed);
        if (threads == 0) threads = threads_from_environment();
        if (threads == 0) threads = available_cpus();
        pool = new WorkerPool(threads);  // lives for the rest of the process
        global_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

// The call with items left and the fewest threads on it, the oldest on a tie; nullptr if none.
WorkerPool::Job* WorkerPool::job_for_worker() const {
    Job* chosen = nullptr;
    for (Job* job : jobs_) {
        if (job->has_items() && (chosen == nullptr || job->running < chosen->running)) chosen = job;
    }
    return chosen;
}

// Hands out the next chunk of `job` and runs it in a lane, without the pool's lock. The first
// exception of a job stops the hand-out of its other items.
void WorkerPool::run_chunk(Job& job, std::unique_lock<std::mutex>& lock) {
    const std::size_t begin = job.next;
    const std::size_t end = std::min(job.count, begin + job.chunk);
    job.next = end;
    if (!job.has_items()) std::erase(jobs_, &job);
    ++job.running;
    ++busy_lanes_;
    lock.unlock();
    std::exception_ptr error;
    const bool was_inside = inside_work_item;
    inside_work_item = true;
    try {
        (*job.body)(begin, end);
    } catch (...) {
        error = std::current_exception();
    }
    inside_work_item = was_inside;
    lock.lock();
    --busy_lanes_;
    --job.running;
    if (error && !job.error) {
        job.error = error;
        job.next = job.count;
        std::erase(jobs_, &job);
    }
    // A lane came free, and perhaps a caller's last item finished.
    work_.notify_one();
    progress_.notify_all();
}

void WorkerPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] {
            return stopping_ || (busy_lanes_ < lanes_ && job_for_worker() != nullptr);
        });
        if (stopping_) return;
        run_chunk(*job_for_worker(), lock);
    }
}

void WorkerPool::parallel_for(std::size_t count, std::size_t chunk,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    chunk = std::max<std::size_t>(chunk, 1);
    if (inside_work_item) {  // this thread already occupies a lane
        for (std::size_t begin = 0; begin < count; begin += chunk) {
            body(begin, std::min(count, begin + chunk));
        }
        return;
    }
    Job job{.body = &body, .count = count, .chunk = chunk, .next = 0, .running = 0, .error = {}};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    if (count > chunk) work_.notify_all();
    for (;;) {
        if (job.has_items() && busy_lanes_ < lanes_) {
            run_chunk(job, lock);
        } else if (job.finished()) {
            break;
        } else {
            progress_.wait(lock);
        }
    }
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
}

std::size_t global_thread_count() {
    return WorkerPool::global().thread_count();
}

void set_global_thread_count(std::size_t threads) {
    if (threads == 0 || threads > MAX_THREADS) {
        throw std::invalid_argument("the number of threads must be from 1 to " +
                                    std::to_string(MAX_THREADS) + ", got " +
                                    std::to_string(threads));
    }
    std::lock_guard lock(global_mutex);
    chosen_threads.store(threads, std::memory_order_relaxed);
    if (WorkerPool* pool = global_pool.load(std::memory_order_acquire))
        pool->set_thread_count(threads);
}

}  // namespace tessaly
