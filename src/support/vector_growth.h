// Capacity growth for buffers that grow by batches: geometric, so that many small batches cost
// linear time overall, while one large batch reserves exactly what it needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessaly {

template <typename T>
void reserve_growing(std::vector<T>& buffer, std::size_t needed) {
    if (needed <= buffer.capacity()) return;
    buffer.reserve(std::max(needed, buffer.capacity() + buffer.capacity() / 2));
}

}  // namespace tessaly
