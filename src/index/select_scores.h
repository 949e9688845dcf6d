// Offering a run of scores to a candidate buffer, with a level's bulk pre-test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "index/candidate_buffer.h"
#include "kernels/dispatch.h"

namespace tessaly {

// Offers scores[0 .. count) with positions first, first + 1, ... to `best`, in order: the same as
// calling best.insert for each one. Once the buffer is full, the level's filter skips, in bulk,
// the scores that cannot rank above its weakest entry.
void select_scores(const Kernels& kernels, const float* scores, std::size_t count,
                   std::uint64_t first, CandidateBuffer& best);

// What a score must not be at most to be offered to `best` once it is full: its weakest entry,
// or `bar` where that ranks above it (a bar of -infinity is none); -infinity before, as every
// score enters until the buffer is full. The bar applies only once full: equal scores order by
// when they entered, so the first k must enter as they would without it. From then on a score at
// most the bar can only ever displace another such score, so skipping it leaves every entry above
// the bar in its place.
inline float entry_bar(const CandidateBuffer& best, float bar) {
    if (!best.is_full()) return -std::numeric_limits<float>::infinity();
    const float weakest = best.threshold();
    return bar == -std::numeric_limits<float>::infinity() || ranks_above(weakest, bar) ? weakest
                                                                                       : bar;
}

// select_scores for a caller that needs only the scores above `bar` (none when -infinity): once
// the buffer is full the others are skipped too, so `best` ends with the entries above the bar
// that select_scores gives, in the same places, and perhaps others at most the bar.
void select_scores_above(const Kernels& kernels, const float* scores, std::size_t count,
                         std::uint64_t first, float bar, CandidateBuffer& best);

}  // namespace tessaly
