#include "reference_scan.h"

#include <vector>

#include "bit_planes.h"

namespace tessaly {

void reference_scan(const StoredVectors& stored, const float* query, CandidateBuffer& best,
                    std::optional<float> mean_term) {
    const std::size_t dim = stored.dim;
    const std::size_t code_bytes = stored.bits * (dim / 8);
    std::vector<std::uint8_t> cells(dim);
    for (std::uint64_t x = 0; x < stored.n; ++x) {
        unpack_bit_planes(stored.codes + x * code_bytes, dim, stored.bits, cells.data());
        float s = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) s = s + query[j] * stored.centroids[cells[j]];
        s = s * stored.norms[x];
        if (mean_term) s = s + *mean_term;
        best.insert(s, x);
    }
}

}  // namespace tessaly
