/*
 * Scores the stored vectors one by one against a prepared query and offers each score with its
 * position to the caller's buffer. Both scans unpack a vector's bit planes into a reused cell
 * array, replace cells by centroids and scale by the stored norm. The grouping of the float32
 * operations is part of the result, since another order rounds differently.
 */
#include "reference_scan.h"

#include <vector>

#include "bit_planes.h"

namespace tessaly {

void reference_scan(const IndexCore& index, const std::vector<std::uint8_t>& plane_codes,
                    const float* query, CandidateBuffer& best, std::optional<float> mean_term) {
    const std::size_t dim = index.dim();
    const std::size_t code_bytes = index.bytes_per_vector();
    const std::vector<float>& centroids = index.centroids();
    std::vector<std::uint8_t> cells(dim);
    for (std::uint64_t x = 0; x < index.len(); ++x) {
        unpack_bit_planes(plane_codes.data() + x * code_bytes, dim, index.bits(), cells.data());
        float s = 0.0f;
        // Only the first dim entries of the query are read, so a padded row can be passed as it
        // is.
        for (std::size_t j = 0; j < dim; ++j) s = s + query[j] * centroids[cells[j]];
        s = s * index.norms()[x];
        if (mean_term) s = s + *mean_term;
        best.insert(s, x);
    }
}

void reference_scan_l2(const IndexCore& index, const std::vector<std::uint8_t>& plane_codes,
                       const float* query, float query_term, CandidateBuffer& best) {
    const std::size_t dim = index.dim();
    const std::size_t code_bytes = index.bytes_per_vector();
    const std::vector<float>& centroids = index.centroids();
    std::vector<std::uint8_t> cells(dim);
    for (std::uint64_t x = 0; x < index.len(); ++x) {
        unpack_bit_planes(plane_codes.data() + x * code_bytes, dim, index.bits(), cells.data());
        const float norm = index.norms()[x];
        float s = 0.0f;
        float length = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) {
            const float centroid = centroids[cells[j]];
            s = s + query[j] * centroid;
            length = length + centroid * centroid;
        }
        s = s * norm;
        const float squared = (length * norm) * norm;
        // The key is the negated squared distance, so the nearest vector has the highest key. With
        // s = 3, squared = 4 and query_term = -9 it is 6 - 4 - 9 = -7, for a distance of 7.
        best.insert(((s + s) + -squared) + query_term, x);
    }
}

}  // namespace tessaly
