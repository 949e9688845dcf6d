#include "index/candidate_buffer.h"

#include <algorithm>
#include <utility>

namespace tessaly {

namespace {

// Up to this many entries the sorts are stable insertion sorts, which fixes the order of ties.
constexpr std::size_t INSERTION_SORT_LIMIT = 20;

template <typename Before>
void insertion_sort(std::vector<Candidate>& entries, Before before) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        Candidate moving = entries[i];
        std::size_t j = i;
        while (j > 0 && before(moving, entries[j - 1])) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = moving;
    }
}

// Larger buffers use a stable merge sort, deterministic whatever the input.
template <typename Before>
void sort_entries(std::vector<Candidate>& entries, Before before) {
    if (entries.size() <= INSERTION_SORT_LIMIT) {
        insertion_sort(entries, before);
    } else {
        std::stable_sort(entries.begin(), entries.end(), before);
    }
}

}  // namespace

void CandidateBuffer::sort_ascending() {
    sort_entries(entries_, [](const Candidate& a, const Candidate& b) {
        return ranks_above(b.score, a.score);
    });
}

// The new entry bubbles up from the weakest place past every entry it ranks above. The buffer is
// sorted ascending, so those entries form a prefix of the rest and a binary search finds where the
// bubbling would stop; the entries it would have passed move down by one, as the swaps would have
// moved them.
void CandidateBuffer::replace_weakest(float score, std::uint64_t position) {
    const auto stop =
        std::partition_point(entries_.begin() + 1, entries_.end(),
                             [score](const Candidate& e) { return ranks_above(score, e.score); });
    std::move(entries_.begin() + 1, stop, entries_.begin());
    *(stop - 1) = {score, position};
}

const std::vector<Candidate>& CandidateBuffer::finish() {
    sort_entries(entries_, [](const Candidate& a, const Candidate& b) {
        return ranks_above(a.score, b.score);
    });
    return entries_;
}

}  // namespace tessaly
