// The selection pre-test, written once for every level (see traits.h for the traits type L):
// the offsets of the scores that are not less than or equal to a bar, L::LANES at a time. Baseline
// code offers only those to the candidate buffer; anything skipped could not have entered it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/traits.h"

namespace tessaly::kernel_body {

template <ScanTraits L>
std::size_t filter(const float* scores, std::size_t count, float bar, std::uint32_t* survivors) {
    const typename L::F bars = L::set1(bar);
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + L::LANES <= count; i += L::LANES) {
        for (unsigned mask = L::not_at_most(L::load(scores + i), bars); mask != 0;
             mask &= mask - 1) {
            survivors[found++] = static_cast<std::uint32_t>(i + __builtin_ctz(mask));
        }
    }
    for (; i < count; ++i) {
        if (!(scores[i] <= bar)) survivors[found++] = static_cast<std::uint32_t>(i);
    }
    return found;
}

}  // namespace tessaly::kernel_body
