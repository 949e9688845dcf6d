// Per-query top-k selection. The exact rules (append while filling, sort once full, replace the
// weakest and bubble it up, final descending sort) decide which of several equal scores survive
// and in which order, so results are reproducible to the position.
//
// Scores are ranked by ranks_above: a NaN ranks below every number (-inf included) and NaNs tie
// among themselves, so one NaN score can never hold a number out of the buffer; between two
// numbers it is the plain float comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly {

// a > b in that order. A NaN never ranks above anything; a number ranks above a NaN.
inline bool ranks_above(float a, float b) {
    return a > b || (b != b && a == a);
}

struct Candidate {
    float score;
    std::uint64_t position;
};

class CandidateBuffer {
  public:
    explicit CandidateBuffer(std::size_t k) : k_(k) { entries_.reserve(k); }

    // The weakest kept score once full; a candidate must rank strictly above it to enter.
    bool is_full() const { return entries_.size() == k_; }
    float threshold() const { return entries_.front().score; }

    void insert(float score, std::uint64_t position) {
        if (entries_.size() < k_) {
            entries_.push_back({score, position});
            if (entries_.size() == k_ && k_ >= 2) sort_ascending();
            return;
        }
        if (ranks_above(score, entries_[0].score)) replace_weakest(score, position);
    }

    // Best first. Leaves the buffer sorted descending.
    const std::vector<Candidate>& finish();

  private:
    void sort_ascending();
    void replace_weakest(float score, std::uint64_t position);

    std::size_t k_;
    std::vector<Candidate> entries_;
};

}  // namespace tessaly
