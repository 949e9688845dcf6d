// What a level file includes: the bodies, and level_kernels, which fills a level's record with
// them, instantiated with the level's traits type (traits.h states what that type supplies).
#pragma once

#include "kernels/bound_body.h"
#include "kernels/centroid_body.h"
#include "kernels/dispatch.h"
#include "kernels/encode_body.h"
#include "kernels/filter_body.h"
#include "kernels/lane_score_body.h"
#include "kernels/score_body.h"
#include "kernels/traits.h"

namespace tessaly {

// What a level offers beyond score, score_lanes, filter and the centroid kernels, which every level
// has.
struct LevelParts {
    bool block_encoder = false;  // needs EncodeTraits
    bool bound = false;          // the filter phase; needs BoundTraits
};

// The filter phase of level L.
template <BoundTraits L>
BoundKernel level_bound_kernel() {
    return {&kernel_body::bound_blocks<L>, L::BOUND_BITS, L::BOUND_ONE_QUERY};
}

// The record of level L, with the parts it offers; lane_bits as in Kernels::lane_bits.
template <CentroidTraits L, LevelParts PARTS>
Kernels level_kernels(KernelLevel level, unsigned lane_bits) {
    Kernels kernels{.level = level,
                    .score = &kernel_body::score<L>,
                    .score_lanes = &kernel_body::score_lanes<L>,
                    .lane_bits = lane_bits,
                    .filter = &kernel_body::filter<L>,
                    .encode_block = nullptr,
                    .bound = {nullptr, 0, false},
                    .centroid_block = &kernel_body::centroid_block<L>,
                    .centroid_distances = &kernel_body::centroid_distances<L>};
    if constexpr (PARTS.block_encoder) {
        static_assert(EncodeTraits<L>, "a level with a block encoder meets EncodeTraits");
        kernels.encode_block = &kernel_body::encode_block<L>;
    }
    if constexpr (PARTS.bound) {
        static_assert(BoundTraits<L>, "a level with the filter phase meets BoundTraits");
        kernels.bound = level_bound_kernel<L>();
    }
    return kernels;
}

// The record of each level, defined in the level's file (built only for its architecture). Only
// dispatch.cpp calls these, after checking the CPU: even fetching a record runs code compiled for
// the level's instruction set.
Kernels scalar_kernels();
Kernels avx2_kernels();
// Without the filter phase, which needs VBMI and VNNI as well (byte permutes and byte dot
// products) and lives in a file of its own; dispatch.cpp adds it, or on a CPU without them the
// AVX2 one.
Kernels avx512_kernels();
BoundKernel avx512vbmi_bound_kernel();
Kernels neon_kernels();

}  // namespace tessaly
