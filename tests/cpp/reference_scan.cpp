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
        for (std::size_t j = 0; j < dim; ++j) s = s + query[j] * centroids[cells[j]];
        s = s * index.norms()[x];
        if (mean_term) s = s + *mean_term;
        best.insert(s, x);
    }
}

}  // namespace tessaly
