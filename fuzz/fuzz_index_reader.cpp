// Fuzz target for the index file reader: any byte string either fails to load with IoError or
// loads into an index that writes back to the same bytes and survives search, add and removal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.h"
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
    try {
        index.emplace(tessaly::read_index_file(input_file().path()));
    } catch (const IoError&) {
        return 0;
    }
    exercise(*index, data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    return fuzz::mutate_with_consistent_sizes(data, size, max_size, seed, NO_EXTRA_BYTES);
}
