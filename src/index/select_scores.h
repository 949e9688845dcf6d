// Offering a run of scores to a candidate buffer, with a level's bulk pre-test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/candidate_buffer.h"
#include "kernels/dispatch.h"

namespace tessaly {

// Offers scores[0 .. count) with positions first, first + 1, ... to `best`, in order: the same as
// calling best.insert for each one. Once the buffer is full, the level's filter skips, in bulk,
// the scores that cannot rank above its weakest entry.
void select_scores(const Kernels& kernels, const float* scores, std::size_t count,
                   std::uint64_t first, CandidateBuffer& best);

}  // namespace tessaly
