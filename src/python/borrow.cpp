#include "python/borrow.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

namespace tessaly::python {

namespace {

// The borrows the calling thread holds, innermost last.
thread_local std::vector<std::pair<const BorrowLock*, bool>> held_by_this_thread;

// Counts the fork() calls on the way from the first process to this one.
std::atomic<std::uint64_t> fork_generation{0};

void count_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const bool counted_in_child =
    pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;

std::uint64_t current_fork_generation() {
    return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

BorrowLock::BorrowLock() : fork_generation_(current_fork_generation()) {}

BorrowLock::~BorrowLock() {
    forget_threads_lost_in_fork();  // never destroy primitives that a lost thread left busy
}

// After fork() only the forking thread exists: borrows and waits of the others are gone, and the
// mutex may have been held by one of them. Rebuild the state from this thread's own borrows.
// Runs with the interpreter lock held, like every acquisition, so one thread does it.
void BorrowLock::forget_threads_lost_in_fork() {
    const std::uint64_t generation = current_fork_generation();
    if (fork_generation_ == generation) return;
    fork_generation_ = generation;
    new (&mutex_) std::mutex();
    new (&changed_) std::condition_variable();
    writers_waiting_ = 0;
    state_ = 0;
    for (const auto& [lock, exclusive] : held_by_this_thread) {
        if (lock != this) continue;
        state_ = exclusive ? -1 : state_ + 1;
    }
}

bool BorrowLock::can_take(Mode mode, bool reentrant) const {
    if (mode == Mode::exclusive) return state_ == 0;
    // A thread that already holds a borrow must not queue behind a waiting writer: the writer may
    // be waiting for that very borrow.
    return state_ >= 0 && (reentrant || writers_waiting_ == 0);
}

void BorrowLock::take(Mode mode) {
    state_ = mode == Mode::exclusive ? -1 : state_ + 1;
    held_by_this_thread.emplace_back(this, mode == Mode::exclusive);
}

bool BorrowLock::acquire(Mode mode) {
    forget_threads_lost_in_fork();
    const bool reentrant = !held_by_this_thread.empty();
    {
        std::lock_guard lock(mutex_);
        if (can_take(mode, reentrant)) {
            take(mode);
            return true;
        }
    }
    if (reentrant) {
        PyErr_SetString(PyExc_RuntimeError,
                        mode == Mode::exclusive ? "Already borrowed" : "Already mutably borrowed");
        return false;
    }
    PyThreadState* thread_state = PyEval_SaveThread();
    {
        std::unique_lock lock(mutex_);
        if (mode == Mode::exclusive) ++writers_waiting_;
        changed_.wait(lock, [&] { return can_take(mode, false); });
        if (mode == Mode::exclusive) --writers_waiting_;
        take(mode);
    }
    PyEval_RestoreThread(thread_state);
    return true;
}

void BorrowLock::release(Mode mode) {
    auto held = std::find(held_by_this_thread.rbegin(), held_by_this_thread.rend(),
                          std::pair<const BorrowLock*, bool>(this, mode == Mode::exclusive));
    if (held != held_by_this_thread.rend()) held_by_this_thread.erase(std::next(held).base());
    bool now_free = false;
    {
        std::lock_guard lock(mutex_);
        state_ = mode == Mode::exclusive ? 0 : state_ - 1;
        now_free = state_ == 0;
    }
    // Only a free instance can admit a waiting thread: readers wait only for a writer, which
    // holds or wants the instance alone.
    if (now_free) changed_.notify_all();
}

bool BorrowLock::lock_shared() {
    return acquire(Mode::shared);
}
bool BorrowLock::lock_exclusive() {
    return acquire(Mode::exclusive);
}
void BorrowLock::unlock_shared() {
    release(Mode::shared);
}
void BorrowLock::unlock_exclusive() {
    release(Mode::exclusive);
}

}  // namespace tessaly::python
