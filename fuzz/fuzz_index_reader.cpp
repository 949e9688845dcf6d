// Fuzz target for the index file reader and its in-memory twin, which must agree on every input:
// any byte string either fails to load with IoError or loads into an index that writes back to
// the same bytes and survives search, filtered and range search, reconstruction, add and removal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/allowed_positions.h"
#include "io/index_file.h"

namespace {

using tessaly::Fault;
using tessaly::IndexCore;
using tessaly::IoError;
namespace fuzz = tessaly::fuzz;

constexpr std::uint64_t NO_EXTRA_BYTES = 0;

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file("tsix-input");
    return file;
}

fuzz::MemoryFile& output_file() {
    static fuzz::MemoryFile file("tsix-output");
    return file;
}

void search_and_check(const IndexCore& index, const std::vector<float>& queries, std::uint64_t k) {
    const tessaly::SearchResult result = index.search(queries.data(), queries.size(), k);
    fuzz::check_search_result(result, queries.size() / index.dim(), index.len(), k);
}

// The other scans on the same loaded index: a filtered search returns allowed positions only, a
// range search only scores at the threshold or above, best first, and every stored vector can be
// reconstructed.
void filtered_and_range_checks(const IndexCore& index, const std::vector<float>& queries,
                               const std::uint8_t* data, std::size_t size) {
    const std::uint64_t n = index.len();
    std::vector<std::uint8_t> flags(n);
    for (std::uint64_t p = 0; p < n; ++p) flags[p] = data[p % size] & 1u;
    const auto allowed = tessaly::AllowedPositions::from_flags(n, flags.data(), n);
    const tessaly::SearchResult found =
        index.search_filtered(queries.data(), queries.size(), 4, allowed);
    const std::uint64_t width =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(4, allowed.count()));
    if (found.k != width || found.indices.size() != found.nq * width) fuzz::fail("filtered shape");
    for (std::uint64_t slot = 0; slot < found.indices.size(); ++slot) {
        const std::uint64_t position = found.indices[slot];
        const bool empty = allowed.count() == 0 && position == tessaly::EMPTY_SLOT;
        if (!empty && (position >= n || !allowed.contains(position))) {
            fuzz::fail("filtered search returned an excluded position");
        }
        for (std::uint64_t before = slot - slot % width; before < slot; ++before) {
            if (!empty && found.indices[before] == position) fuzz::fail("repeated position");
        }
    }

    const float threshold = queries[0];
    const tessaly::RangeResult range =
        index.range_search(queries.data(), queries.size(), threshold);
    if (range.lims.size() != range.nq + 1 || range.lims.back() != range.scores.size() ||
        range.indices.size() != range.scores.size()) {
        fuzz::fail("range result shape");
    }
    for (std::uint64_t q = 0; q < range.nq; ++q) {
        for (std::uint64_t i = range.lims[q]; i < range.lims[q + 1]; ++i) {
            if (!(range.scores[i] >= threshold) || range.indices[i] >= n ||
                (i > range.lims[q] && range.scores[i] > range.scores[i - 1])) {
                fuzz::fail("range result entry");
            }
        }
    }

    if (n > 0) {
        const std::int64_t positions[2] = {0, static_cast<std::int64_t>(n - 1)};
        if (index.reconstruct(positions, 2).size() != 2 * index.dim()) fuzz::fail("reconstruct");
    }
}

void exercise(IndexCore& index, const std::uint8_t* data, std::size_t size) {
    tessaly::write_index_file(index, output_file().path());
    fuzz::check_round_trip(output_file().contents(), data, size);

    if (index.dim() == 0) {
        // Nothing can be stored or searched without a dimension; the core says so with a fault.
        try {
            index.search(nullptr, 0, 1);
            fuzz::fail("search with dim 0 did not fault");
        } catch (const Fault&) {
        }
        return;
    }
    if (index.dim() > fuzz::MAX_SEARCHED_DIM) return;

    index.prepare();
    std::vector<float> queries = fuzz::query_from(data, size, 2 * index.dim());
    search_and_check(index, queries, 3);
    search_and_check(index, queries, ~std::uint64_t{0});
    search_and_check(index, {}, 5);
    filtered_and_range_checks(index, queries, data, size);

    const std::uint64_t n = index.len();
    if (n > 0) {
        const std::uint64_t moved_from = index.swap_remove(data[size - 1] % n);
        if (moved_from != n - 1 || index.len() != n - 1) fuzz::fail("swap_remove");
    }
    queries.resize(index.dim());
    index.add(queries.data(), queries.size());
    search_and_check(index, queries, 2);

    // What the changed index writes must load again.
    tessaly::write_index_file(index, output_file().path());
    const IndexCore reloaded = tessaly::read_index_file(output_file().path());
    if (reloaded.len() != index.len() || reloaded.norms().size() != index.norms().size()) {
        fuzz::fail("reloaded index differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input_file().assign(data, size);
    std::optional<IndexCore> index;
    std::string error;
    try {
        index.emplace(tessaly::read_index_file(input_file().path()));
    } catch (const IoError& failure) {
        error = failure.what();
    }
    fuzz::check_memory_reader_agrees(index, error, data, size, tessaly::read_index_bytes,
                                     tessaly::index_file_bytes);
    if (!index) return 0;
    exercise(*index, data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    return fuzz::mutate_with_consistent_sizes(data, size, max_size, seed, NO_EXTRA_BYTES);
}
