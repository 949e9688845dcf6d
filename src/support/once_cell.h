// A lazily built value: concurrent first users wait for the one build; a build that throws leaves
// the cell empty so that the next access builds again. A child of fork() made during a build
// builds the value again.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "support/fork_safety.h"

namespace tessaly {

template <typename T>
class OnceCell {
  public:
    OnceCell() = default;
    // Moving is for handing over a record before anyone else can see it.
    OnceCell(OnceCell&& other) noexcept : value_(std::move(other.value_)) {
        ready_.store(value_.has_value(), std::memory_order_release);
    }
    OnceCell& operator=(OnceCell&&) = delete;

    template <typename Build>
    const T& get_or_build(Build&& build) const {
        if (ready_.load(std::memory_order_acquire)) return *value_;
        const UnlockedInForkedChild builder_may_be_lost(mutex_);
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(build());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

    // Only valid once built.
    const T& get() const { return *value_; }

  private:
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable std::optional<T> value_;
};

}  // namespace tessaly
