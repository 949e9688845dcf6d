// Indexing around a mean. Vectors that all point roughly the same way fill few of the codebook's
// cells; stored relative to their mean m they spread over all of them. For a query q,
// q.x = q.(x - m) + q.m, and q.m is the same for every stored vector, so ranking is unchanged.
//
// The arithmetic, the same on every search path, kernel level and thread count:
//   centred value  c_j = x_j - m_j                        one float32 subtraction per coordinate
//   mean term      t = ((0 + q_0*m_0) + q_1*m_1) + ...    every product and sum in float32, in
//   order score          s + t                                  one float32 add, where s is the
//   score of
//                                                         the centred vector (norm included)
// Queries are not centred, and the top-k selection sees the final score s + t.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tessaly {

// An index's mean: dim float32 values, or none.
using Mean = std::optional<std::vector<float>>;

// The `count` vectors of mean.size() values each at `values`, each minus the mean.
std::vector<float> centre_vectors(const float* values, std::size_t count,
                                  const std::vector<float>& mean);

// The mean term of each of `count` queries of mean.size() values each.
std::vector<float> mean_terms(const float* queries, std::size_t count,
                              const std::vector<float>& mean);

// scores[i] = scores[i] + term for i below count.
void add_mean_term(float* scores, std::size_t count, float term);

}  // namespace tessaly
