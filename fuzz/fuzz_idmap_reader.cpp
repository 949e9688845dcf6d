// Fuzz target for the id-mapped index file reader and its in-memory twin, which must agree on
// every input: any byte string either fails to load with IoError or loads into an index whose ids
// are distinct, that writes back to the same bytes, and that survives search, removal and re-adding
// by id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/id_map.h"
#include "io/index_file.h"

namespace {

using tessaly::Fault;
using tessaly::IdMapIndex;
using tessaly::IoError;
namespace fuzz = tessaly::fuzz;

// Each stored vector takes this much on top of its codes and the 4 bytes counted beside them: with
// bits 4 and dim 16 the mutator reckons 4 * 2 + 4 + 8 = 20 bytes per vector.
constexpr std::uint64_t ID_BYTES = 8;

// Created on the first call and reused for every later input, since assign truncates it before
// writing.
fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file("tsim-input");
    return file;
}

fuzz::MemoryFile& output_file() {
    static fuzz::MemoryFile file("tsim-output");
    return file;
}

void search_and_check(const IdMapIndex& index, const std::vector<float>& queries, std::uint64_t k) {
    const tessaly::IdSearchResult result = index.search(queries.data(), queries.size(), k);
    // Rows are cut to the number of stored ids but never below one slot: k 3 over 2 vectors gives
    // 2 slots per query, over an empty index 1.
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, index.len()));
    const std::uint64_t nq = queries.size() / index.core().dim();
    if (result.ids.size() != nq * effective_k || result.scores.size() != nq * effective_k) {
        fuzz::fail("id search result length");
    }
    for (std::uint64_t id : result.ids) {
        // The empty marker passes only when nothing is stored; otherwise each slot must name a
        // stored id.
        const bool empty_slot = index.len() == 0 && id == tessaly::EMPTY_SLOT;
        if (!empty_slot && !index.contains(id)) fuzz::fail("search reported an unknown id");
    }
}

void exercise(IdMapIndex& index, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t n = index.len();
    if (index.core().len() != n) fuzz::fail("ids and vectors differ in number");
    for (std::uint64_t id : index.ids()) {
        if (!index.contains(id)) fuzz::fail("loaded id missing from the map");
    }

    // This must come before the removal below, while the index still equals the input.
    tessaly::write_idmap_file(index, output_file().path());
    fuzz::check_round_trip(output_file().contents(), data, size);

    const std::uint64_t dim = index.core().dim();
    if (dim == 0) {
        // Handled apart because search_and_check divides by dim. fail aborts instead of throwing,
        // so the catch cannot hide a search that returned.
        try {
            index.search(nullptr, 0, 1);
            fuzz::fail("search with dim 0 did not fault");
        } catch (const Fault&) {
        }
        return;
    }
    if (dim > fuzz::MAX_SEARCHED_DIM) return;

    index.core().prepare();
    std::vector<float> queries = fuzz::query_from(data, size, 2 * dim);
    search_and_check(index, queries, 3);
    // The largest possible k, which must be clamped to the index length.
    search_and_check(index, queries, ~std::uint64_t{0});

    if (n > 0) {
        // The last input byte picks the slot: byte 7 with 3 vectors gives slot 1. The id is
        // copied, as the removal changes the list it came from.
        const std::uint64_t id = index.ids()[data[size - 1] % n];
        // Evaluated left to right: the first removal must succeed, the id must then be gone, and a
        // second removal must report false.
        if (!index.remove(id) || index.contains(id) || index.remove(id)) fuzz::fail("remove");
        if (index.len() != n - 1 || index.core().len() != n - 1) fuzz::fail("length after remove");
        queries.resize(dim);
        const std::uint64_t ids[1] = {id};
        index.add_with_ids(queries.data(), queries.size(), ids, 1);
        if (!index.contains(id) || index.len() != n) fuzz::fail("re-add");
        // The same id again is refused and changes nothing.
        try {
            index.add_with_ids(queries.data(), queries.size(), ids, 1);
            fuzz::fail("duplicate id accepted");
        } catch (const Fault&) {
        }
        if (index.len() != n) fuzz::fail("failed add changed the index");
        search_and_check(index, queries, 2);
    }

    tessaly::write_idmap_file(index, output_file().path());
    const IdMapIndex reloaded = tessaly::read_idmap_file(output_file().path());
    // Compared in order, against the current ids, since removing and re-adding may have reordered
    // them.
    if (!std::ranges::equal(reloaded.ids(), index.ids())) fuzz::fail("reloaded ids differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input_file().assign(data, size);
    std::optional<IdMapIndex> index;
    std::string error;
    try {
        index.emplace(tessaly::read_idmap_file(input_file().path()));
    } catch (const IoError& failure) {
        error = failure.what();
    }
    // Runs for refused inputs too, to compare the error messages, and before exercise, which
    // changes the index.
    fuzz::check_memory_reader_agrees(index, error, data, size, tessaly::read_idmap_bytes,
                                     tessaly::idmap_file_bytes);
    if (!index) return 0;
    exercise(*index, data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    return fuzz::mutate_with_consistent_sizes(data, size, max_size, seed, ID_BYTES);
}
