// A process-wide value that is initialised once, on first need, by code that runs Python.
//
// A thread never blocks on the cell's mutex while it holds the interpreter lock: it releases the
// lock, takes the mutex, and only then takes the lock back to run the initialiser. Otherwise a
// thread holding the mutex and waiting for the lock (the initialiser may run Python code that
// switches threads) and a thread holding the lock and waiting for the mutex would deadlock.
//
// The initialiser may release the interpreter lock (an import does), so another thread can fork()
// while it runs: the child re-creates the mutex unlocked and runs the initialiser itself, since
// the thread that held the mutex does not exist there.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "support/fork_safety.h"

namespace tessaly::python {

template <typename T>
class GilOnceCell {
  public:
    // Returns the value, running `init` first if the cell is still empty. `init` returns the value
    // or nullopt with a Python exception set; a failure leaves the cell empty so that the next
    // call tries again. The caller holds the interpreter lock.
    template <typename Init>
    const T* get_or_init(Init&& init) {
        if (ready_.load(std::memory_order_acquire)) return &*value_;
        PyThreadState* thread_state = PyEval_SaveThread();
        const UnlockedInForkedChild initialiser_may_be_lost(mutex_);
        std::unique_lock lock(mutex_);
        PyEval_RestoreThread(thread_state);
        if (!ready_.load(std::memory_order_relaxed)) {
            std::optional<T> made = init();
            if (!made) return nullptr;
            value_ = std::move(made);
            ready_.store(true, std::memory_order_release);
        }
        return &*value_;
    }

  private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace tessaly::python
