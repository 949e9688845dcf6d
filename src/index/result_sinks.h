// Where a scan's scores go. A sink serves the queries of a work item through a Group:
//   Group(sink, first, count)          queries first .. first + count - 1 of the batch
//   offer(q, scores, first, count)     scores of positions first .. first + count - 1, ascending
//   finish()                           the group's results written into the sink's
// Scores reach a group in position order, so that equal scores keep the lower position.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "index/candidate_buffer.h"
#include "index/index_core.h"
#include "index/scan_setup.h"
#include "index/select_scores.h"

namespace tessaly {

// Top-k selection: a candidate buffer per query of a work item, fed in position order (through
// select_scores without a filter; with one, only the allowed positions).
struct BestK {
    const ScanSetup& setup;
    SearchResult& result;
    std::atomic<std::uint64_t>& exact_scored;  // positions offered, summed over the queries
    // Per query of the batch, a key at or below which no score matters once k are kept
    // (IndexCore::search_above); null for none.
    const float* bars = nullptr;

    class Group {
      public:
        Group(const BestK& sink, std::size_t first, std::size_t count);

        // The score a candidate must beat to enter, or the query's bar where that ranks above it;
        // -infinity while the buffer is not full.
        float threshold(std::size_t q) const { return entry_bar(best_[q], bar(q)); }

        void offer(std::size_t q, const float* scores, std::uint64_t first, std::size_t count);

        // Scores of the given positions, which ascend.
        void offer_each(std::size_t q, const float* scores, const std::uint64_t* positions,
                        std::size_t count);

        void finish();

      private:
        float bar(std::size_t q) const {
            return sink_.bars != nullptr ? sink_.bars[first_ + q]
                                         : -std::numeric_limits<float>::infinity();
        }

        const BestK& sink_;
        std::size_t first_;
        std::vector<CandidateBuffer> best_;
        std::uint64_t offered_ = 0;
    };
};

// Range selection: every score at least the threshold, best first, equal scores in position
// order.
struct WithinRange {
    float threshold;
    std::vector<std::vector<Candidate>>& hits;  // one row per query

    class Group {
      public:
        Group(const WithinRange& sink, std::size_t first, std::size_t count)
            : sink_(sink), first_(first), count_(count) {}

        void offer(std::size_t q, const float* scores, std::uint64_t first, std::size_t count);

        // No NaN is ever kept, so this is a strict weak order.
        void finish();

      private:
        const WithinRange& sink_;
        std::size_t first_;
        std::size_t count_;
    };
};

}  // namespace tessaly
