// The tests' reference scan, which every kernel level must reproduce bit for bit: scoring every
// stored vector against one prepared query, in the plainest order, and keeping the best k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "index/candidate_buffer.h"
#include "index/index_core.h"

namespace tessaly {

// Reference form: for each position in order, s = ((0 + q0*c[x0]) + q1*c[x1]) + ... in float32,
// with c the index's centroids and x the cells of `plane_codes` (the index's codes in bit planes,
// IndexCore::codes()), times the norm, offered to the candidate buffer.
// With a mean term (index/mean.h), each score s * norm is followed by s * norm + term.
void reference_scan(const IndexCore& index, const std::vector<std::uint8_t>& plane_codes,
                    const float* query, CandidateBuffer& best,
                    std::optional<float> mean_term = std::nullopt);

// The reference form of a distance search (index/squared_lengths.h), for one query centred on the
// index's mean and rotated (`query`), whose -|q - m|^2 is `query_term`: for each position in
// order, s as above (without a mean term), L = ((0 + c[x0]*c[x0]) + c[x1]*c[x1]) + ..., then
// key = ((s + s) + -((L * norm) * norm)) + query_term, offered to the candidate buffer.
void reference_scan_l2(const IndexCore& index, const std::vector<std::uint8_t>& plane_codes,
                       const float* query, float query_term, CandidateBuffer& best);

}  // namespace tessaly
