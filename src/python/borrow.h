// The borrow state of an index instance: readers share it, writers take it exclusively. A call
// that conflicts with a call on another thread waits for it, with the interpreter lock released,
// and writers are served before readers that arrive after them. A conflict that waiting could
// not resolve fails at once with RuntimeError instead: when the calling thread already holds a
// borrow (of any instance), for example because converting an argument calls back into an index,
// it never waits. So a thread that waits holds no borrow, and no cycle of waiting threads exists.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaly::python {

class BorrowLock {
  public:
    BorrowLock();
    ~BorrowLock();
    BorrowLock(const BorrowLock&) = delete;
    BorrowLock& operator=(const BorrowLock&) = delete;

    // The caller holds the interpreter lock. False with RuntimeError set when refused.
    bool lock_shared();
    bool lock_exclusive();
    void unlock_shared();
    void unlock_exclusive();

  private:
    enum class Mode { shared, exclusive };
    bool acquire(Mode mode);
    void release(Mode mode);
    bool can_take(Mode mode, bool reentrant) const;
    void take(Mode mode);
    void forget_threads_lost_in_fork();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t state_ = 0;  // 0 free, k > 0 k shared borrows, -1 one exclusive borrow
    std::uint64_t writers_waiting_ = 0;
    std::uint64_t fork_generation_;  // read and written with the interpreter lock held
};

// Holds a borrow of one mode for its lifetime. Test it after construction: false means the
// borrow was refused and RuntimeError is set.
template <bool Exclusive>
class Borrow {
  public:
    explicit Borrow(BorrowLock& lock)
        : lock_((Exclusive ? lock.lock_exclusive() : lock.lock_shared()) ? &lock : nullptr) {}
    ~Borrow() {
        if (lock_ == nullptr) return;
        if constexpr (Exclusive) {
            lock_->unlock_exclusive();
        } else {
            lock_->unlock_shared();
        }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    explicit operator bool() const { return lock_ != nullptr; }

  private:
    BorrowLock* lock_;
};

using SharedBorrow = Borrow<false>;
using ExclusiveBorrow = Borrow<true>;

}  // namespace tessaly::python
