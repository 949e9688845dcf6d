/*
 * Subtracts the mean from stored vectors and works out, per query, the one number that gives back
 * what the subtraction took from each inner product.
 */
#include "index/mean.h"

#include "index/ordered_float.h"
#include "support/checked_math.h"

namespace tessaly {

std::vector<float> centre_vectors(const float* values, std::size_t count,
                                  const std::vector<float>& mean) {
    const std::size_t dim = mean.size();
    std::vector<float> centred(mul_or_bad_alloc(count, dim));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < dim; ++j) centred[i * dim + j] = values[i * dim + j] - mean[j];
    }
    return centred;
}

std::vector<float> mean_terms(const float* queries, std::size_t count,
                              const std::vector<float>& mean) {
    const std::size_t dim = mean.size();
    std::vector<float> terms(count);
    for (std::size_t q = 0; q < count; ++q) {
        const float* query = queries + q * dim;
        float term = 0.0f;
        // Operand order pinned, so that NaN payloads do not depend on the compiler.
        for (std::size_t j = 0; j < dim; ++j) {
            // Sums strictly left to right, since regrouping could change the rounding: query (1,
            // 2) with mean (3, 4) goes 0, 3, 11.
            term = add_in_order(term, mul_in_order(query[j], mean[j]));
        }
        terms[q] = term;
    }
    return terms;
}

void add_mean_term(float* scores, std::size_t count, float term) {
    // The score is the first operand, so on x86-64 and AArch64 its NaN wins over the term's.
    for (std::size_t i = 0; i < count; ++i) scores[i] = add_in_order(scores[i], term);
}

}  // namespace tessaly
