// A float buffer whose data starts on a 64-byte boundary, so that a 16-float row is one cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/checked_math.h"

namespace tessaly {

class AlignedFloats {
  public:
    explicit AlignedFloats(std::size_t count) : storage_(add_or_bad_alloc(count, 16)) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(float);
    }
    float* data() { return data_; }

  private:
    std::vector<float> storage_;
    float* data_;
};

}  // namespace tessaly
