#include "index/select_scores.h"

namespace tessaly {

namespace {

// Scores filtered against one bar. The bar only rises while the survivors are inserted, so a
// score skipped against the older bar would be dropped by insert anyway; a short span keeps the
// bar fresh.
constexpr std::size_t FILTER_SPAN = 256;

}  // namespace

void select_scores(const Kernels& kernels, const float* scores, std::size_t count,
                   std::uint64_t first, CandidateBuffer& best) {
    select_scores_above(kernels, scores, count, first, -std::numeric_limits<float>::infinity(),
                        best);
}

void select_scores_above(const Kernels& kernels, const float* scores, std::size_t count,
                         std::uint64_t first, float bar, CandidateBuffer& best) {
    std::size_t i = 0;
    for (; i < count && !best.is_full(); ++i) best.insert(scores[i], first + i);
    std::uint32_t survivors[FILTER_SPAN];
    for (; i < count; i += FILTER_SPAN) {
        const std::size_t span = count - i < FILTER_SPAN ? count - i : FILTER_SPAN;
        const std::size_t found = kernels.filter(scores + i, span, entry_bar(best, bar), survivors);
        for (std::size_t s = 0; s < found; ++s) {
            best.insert(scores[i + survivors[s]], first + i + survivors[s]);
        }
    }
}

}  // namespace tessaly
