#include "core/candidate_buffer.h"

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

void CandidateBuffer::replace_weakest(float score, std::uint64_t position) {
    entries_[0] = {score, position};
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
        if (!ranks_above(entries_[i].score, entries_[i + 1].score)) break;
        std::swap(entries_[i], entries_[i + 1]);
    }
}

const std::vector<Candidate>& CandidateBuffer::finish() {
    sort_entries(entries_, [](const Candidate& a, const Candidate& b) {
        return ranks_above(a.score, b.score);
    });
    return entries_;
}

}  // namespace tessaly
