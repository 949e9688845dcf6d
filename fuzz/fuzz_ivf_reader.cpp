// Fuzz target for the inverted-file index reader and its in-memory twin, which must agree on every
// input: any byte string either fails to load with IoError or loads into an index that writes
// back to the same bytes and survives search (probed, exact and filtered, for both metrics),
// statistics, reconstruction, removal and adding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "io/ivf_file.h"
#include "support/checksum.h"

namespace {

using tessaly::IoError;
using tessaly::IvfIndex;
namespace fuzz = tessaly::fuzz;

constexpr std::size_t CHECKSUM_BYTES = 8;

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file("tsif-input");
    return file;
}

fuzz::MemoryFile& output_file() {
    static fuzz::MemoryFile file("tsif-output");
    return file;
}

void search_and_check(const IvfIndex& index, const std::vector<float>& queries, std::uint64_t k,
                      tessaly::ProbeRule probes, const std::vector<std::uint64_t>* allowed) {
    const tessaly::IvfSearchResult result =
        index.search(queries.data(), queries.size(), k, probes, allowed);
    const std::uint64_t nq = queries.size() / index.dim();
    if (result.ids.size() != nq * k || result.scores.size() != nq * k) fuzz::fail("result length");
    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t id = result.ids[q * k + i];
            if (id == tessaly::EMPTY_SLOT) continue;
            if (!index.contains(id)) fuzz::fail("search reported an unknown id");
            if (allowed && std::find(allowed->begin(), allowed->end(), id) == allowed->end()) {
                fuzz::fail("filtered search reported an excluded id");
            }
            for (std::uint64_t before = 0; before < i; ++before) {
                if (result.ids[q * k + before] == id) fuzz::fail("repeated id");
            }
        }
    }
}

void exercise(IvfIndex& index, const std::uint8_t* data, std::size_t size) {
    tessaly::write_ivf_file(index, output_file().path());
    fuzz::check_round_trip(output_file().contents(), data, size);
    if (!index.is_trained() || index.dim() > fuzz::MAX_SEARCHED_DIM) return;

    std::uint64_t total = 0;
    for (const tessaly::IvfListStats& stats : index.list_stats()) total += stats.size;
    if (total != index.len()) fuzz::fail("list sizes do not add up");

    std::vector<float> queries = fuzz::query_from(data, size, 2 * index.dim());
    std::vector<std::uint64_t> allowed;
    for (std::uint64_t l = 0; l < index.list_count() && allowed.size() < 4; ++l) {
        for (const std::uint64_t id : index.list_ids(l)) allowed.push_back(id);
    }
    allowed.push_back(data[0]);  // most likely absent
    for (const tessaly::ProbeRule probes :
         {tessaly::ProbeRule{1, false}, tessaly::ProbeRule{0, true}}) {
        search_and_check(index, queries, 3, probes, nullptr);
        search_and_check(index, queries, 2, probes, &allowed);
        // The second codes of a refined file are read for the candidates: they must be whole.
        if (index.refine_bits() != 0) {
            const tessaly::IvfRescoredResult rescored = index.search_rescored(
                queries.data(), queries.size(), 2, probes, 3, tessaly::RescoreSource{});
            if (rescored.result.ids.size() != 2 * (queries.size() / index.dim())) {
                fuzz::fail("rescored results");
            }
        }
    }

    const std::uint64_t n = index.len();
    if (n > 0) {
        const std::uint64_t id = allowed.front();
        if (index.reconstruct(&id, 1).size() != index.dim()) fuzz::fail("reconstruct");
        if (index.remove(&id, 1) != 1 || index.contains(id) || index.len() != n - 1) {
            fuzz::fail("remove");
        }
        // A centroid is a finite vector of the right length, whatever the file held.
        const std::vector<float> vector(index.centroids().begin(),
                                        index.centroids().begin() + index.dim());
        index.add(vector.data(), vector.size(), &id, 1);
        if (!index.contains(id) || index.len() != n) fuzz::fail("re-add");
        search_and_check(index, vector, 2, tessaly::ProbeRule{0, true}, nullptr);
    }

    // What the changed index writes must load again.
    tessaly::write_ivf_file(index, output_file().path());
    const IvfIndex reloaded = tessaly::read_ivf_file(output_file().path());
    if (reloaded.len() != index.len()) fuzz::fail("reloaded index differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input_file().assign(data, size);
    std::optional<IvfIndex> index;
    std::string error;
    try {
        index.emplace(tessaly::read_ivf_file(input_file().path()));
    } catch (const IoError& failure) {
        error = failure.what();
    }
    fuzz::check_memory_reader_agrees(index, error, data, size, tessaly::read_ivf_bytes,
                                     tessaly::ivf_file_bytes);
    if (!index) return 0;
    exercise(*index, data, size);
    return 0;
}

// Almost every mutant fails the checksum; half of the time the checksum is made to match the
// mutated bytes, so that hostile content reaches the checks behind it.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size < CHECKSUM_BYTES || seed % 2 == 0) return size;
    const std::uint64_t sum = tessaly::xxh64(data, size - CHECKSUM_BYTES);
    for (std::size_t i = 0; i < CHECKSUM_BYTES; ++i) {
        data[size - CHECKSUM_BYTES + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    return size;
}
