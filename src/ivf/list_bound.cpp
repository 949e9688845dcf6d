#include "ivf/list_bound.h"

#include <cmath>
#include <vector>

#include "index/code_blocks.h"

namespace tessaly {

double code_reach(const IndexCore& list, std::uint64_t position, std::uint8_t* cells) {
    const std::size_t dim = list.dim();
    const std::uint8_t* block =
        list.code_blocks().data() + position / CODE_BLOCK * code_block_bytes(dim, list.bits());
    load_slot_cells(block, position % CODE_BLOCK, dim, list.bits(), cells);
    const std::vector<float>& levels = list.centroids();
    double sum = 0.0;
    for (std::size_t j = 0; j < dim; ++j)
        sum += double{levels[cells[j]]} * double{levels[cells[j]]};
    return static_cast<double>(list.norms()[position]) * std::sqrt(sum) * (1.0 + 0x1.0p-40);
}

double row_norm(const float* row, std::size_t padded) {
    double sum = 0.0;
    for (std::size_t j = 0; j < padded; ++j) sum += double{row[j]} * double{row[j]};
    return std::sqrt(sum);
}

double list_bound(float term, double query_norm, double reach, std::size_t dim) {
    const double widen = static_cast<double>(dim + 8) * 0x1.0p-23;
    const double residual = query_norm * reach * (1.0 + widen);
    const double t = term;
    return t + residual + 0x1.0p-22 * (std::fabs(t) + residual) + 0x1.0p-100 * (1.0 + reach);
}

}  // namespace tessaly
