// The tests' reference scan, which every kernel level must reproduce bit for bit: scoring every
// stored vector against one prepared query, in the plainest order, and keeping the best k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "index/candidate_buffer.h"

namespace tessaly {

struct StoredVectors {
    const std::uint8_t* codes;
    const float* norms;
    std::uint64_t n;
    std::size_t dim;
    std::size_t bits;
    const float* centroids;  // 2^bits levels
};

// Reference form: for each position in order, s = ((0 + q0*c[x0]) + q1*c[x1]) + ... in float32,
// times the norm, offered to the candidate buffer.
// With a mean term (index/mean.h), each score s * norm is followed by s * norm + term.
void reference_scan(const StoredVectors& stored, const float* query, CandidateBuffer& best,
                    std::optional<float> mean_term = std::nullopt);

}  // namespace tessaly
