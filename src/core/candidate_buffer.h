// Per-query top-k selection. The exact rules (append while filling, sort once full, replace the
// weakest and bubble it up, final descending sort) decide which of several equal scores survive
// and in which order, so results are reproducible to the position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly {

struct Candidate {
    float score;
    std::uint64_t position;
};

class CandidateBuffer {
  public:
    explicit CandidateBuffer(std::size_t k) : k_(k) { entries_.reserve(k); }

    // The weakest kept score once full; a candidate must beat it strictly to enter.
    bool is_full() const { return entries_.size() == k_; }
    float threshold() const { return entries_.front().score; }

    void insert(float score, std::uint64_t position) {
        if (entries_.size() < k_) {
            entries_.push_back({score, position});
            if (entries_.size() == k_ && k_ >= 2) sort_ascending();
            return;
        }
        if (score > entries_[0].score) replace_weakest(score, position);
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
