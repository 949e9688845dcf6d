// The borrow counter of an index instance: readers share it, writers take it exclusively, and a
// conflicting borrow fails at once with RuntimeError instead of blocking.
//
// Counter values: 0 not borrowed, k > 0 k shared borrows, -1 one exclusive borrow.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace tessaly::python {

using BorrowCounter = std::atomic<std::int64_t>;

inline constexpr std::int64_t EXCLUSIVELY_BORROWED = -1;

// Holds a shared borrow for its lifetime. Test it after construction: false means the borrow was
// refused and RuntimeError is set.
class SharedBorrow {
  public:
    explicit SharedBorrow(BorrowCounter& counter) {
        std::int64_t seen = counter.load(std::memory_order_relaxed);
        do {
            if (seen == EXCLUSIVELY_BORROWED) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return;
            }
        } while (!counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed));
        counter_ = &counter;
    }
    ~SharedBorrow() {
        if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_release);
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

    explicit operator bool() const { return counter_ != nullptr; }

  private:
    BorrowCounter* counter_ = nullptr;
};

// Holds the exclusive borrow for its lifetime. Test it after construction: false means the borrow
// was refused and RuntimeError is set.
class ExclusiveBorrow {
  public:
    explicit ExclusiveBorrow(BorrowCounter& counter) {
        std::int64_t expected = 0;
        if (!counter.compare_exchange_strong(expected, EXCLUSIVELY_BORROWED,
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        counter_ = &counter;
    }
    ~ExclusiveBorrow() {
        if (counter_ != nullptr) counter_->store(0, std::memory_order_release);
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

    explicit operator bool() const { return counter_ != nullptr; }

  private:
    BorrowCounter* counter_ = nullptr;
};

}  // namespace tessaly::python
