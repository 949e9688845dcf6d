/*
 * Collects what a scan scores, either the best k per query or every score at or above a threshold.
 * A group buffers runs for a few consecutive queries, and finish, called after the last offer,
 * leaves their rows in final order. Query numbers given to a group count from its first query, so
 * groups over separate queries touch separate rows.
 */
#include "index/result_sinks.h"

#include <algorithm>
#include <bit>

#include "index/allowed_positions.h"
#include "index/select_scores.h"

namespace tessaly {

BestK::Group::Group(const BestK& sink, std::size_t first, std::size_t count)
    : sink_(sink), first_(first) {
    best_.reserve(count);
    for (std::size_t q = 0; q < count; ++q) best_.emplace_back(sink.result.k);
}

void BestK::Group::offer(std::size_t q, const float* scores, std::uint64_t first,
                         std::size_t count) {
    CandidateBuffer& best = best_[q];
    const ScanSetup& setup = sink_.setup;
    // Counts the whole run, including positions the allowed set rejects below.
    offered_ += count;
    const float bar = this->bar(q);
    if (setup.allowed == nullptr) {
        select_scores_above(setup.kernels, scores, count, first, bar, best);
        return;
    }
    setup.allowed->for_each_chunk(
        first, count, [&](std::uint64_t start, std::uint64_t bits, unsigned width) {
            const float* piece = scores + (start - first);
            if (!best.is_full()) {
                // Takes set bits from the lowest up, so positions stay ascending: bits 10100 gives
                // i = 2, becomes 10000, then gives 4.
                for (; bits != 0; bits &= bits - 1) {
                    const auto i = static_cast<unsigned>(std::countr_zero(bits));
                    best.insert(piece[i], start + i);
                }
                return;
            }
            // The level's filter passes over, in bulk, the scores that cannot rank above the
            // weakest kept one (or the bar), allowed or not; insert decides on the rest.
            std::uint32_t survivors[64];
            const std::size_t found =
                setup.kernels.filter(piece, width, entry_bar(best, bar), survivors);
            for (std::size_t s = 0; s < found; ++s) {
                const std::uint32_t i = survivors[s];
                // The filter saw the whole piece, so a survivor may still be a position that is
                // not allowed.
                if ((bits >> i & 1u) != 0) best.insert(piece[i], start + i);
            }
        });
}

void BestK::Group::offer_each(std::size_t q, const float* scores, const std::uint64_t* positions,
                              std::size_t count) {
    CandidateBuffer& best = best_[q];
    const AllowedPositions* allowed = sink_.setup.allowed;
    offered_ += count;
    for (std::size_t i = 0; i < count; ++i) {
        if (allowed == nullptr || allowed->contains(positions[i]))
            best.insert(scores[i], positions[i]);
    }
}

void BestK::Group::finish() {
    sink_.exact_scored += offered_;
    SearchResult& result = sink_.result;
    for (std::size_t q = 0; q < best_.size(); ++q) {
        const auto& ranked = best_[q].finish();
        // With first_ = 4, q = 1 and k = 10 the row starts at 50; if fewer than k are ranked, its
        // tail keeps the values it had before.
        const std::size_t row = (first_ + q) * result.k;
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            result.scores[row + i] = ranked[i].score;
            result.indices[row + i] = ranked[i].position;
        }
    }
}

void WithinRange::Group::offer(std::size_t q, const float* scores, std::uint64_t first,
                               std::size_t count) {
    std::vector<Candidate>& hits = sink_.hits[first_ + q];
    const float threshold = sink_.threshold;
    for (std::size_t i = 0; i < count; ++i) {
        // A NaN score or threshold fails this comparison, so it adds no hit.
        if (scores[i] >= threshold) hits.push_back({scores[i], first + i});
    }
}

void WithinRange::Group::finish() {
    for (std::size_t q = first_; q < first_ + count_; ++q) {
        // std::sort is not stable, so equal scores need the position tie-break.
        std::sort(sink_.hits[q].begin(), sink_.hits[q].end(),
                  [](const Candidate& a, const Candidate& b) {
                      return a.score > b.score || (a.score == b.score && a.position < b.position);
                  });
    }
}

}  // namespace tessaly
