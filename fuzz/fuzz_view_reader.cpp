// Fuzz target for opening and using a view. A view reads its body in place, so every byte of
// codes, norms, ids and id lookup must give results or a clear error (IoError), never a read
// outside the mapping. The input is not the file itself (whose sections sit a page apart, too
// large to fuzz well) but a compact recipe from which the harness lays out the file:
//
//   byte 0     bit 0: the id-mapped kind (TSVM) rather than TSVX; bit 1: a mean;
//              bit 2: the id lookup is the correct one for the fuzzed ids, not fuzzed bytes;
//              bits 4..5: damage to the section table: none, a length, an offset, or a header
//              byte changed without fixing the header checksum
//   byte 1     bits (as stored, so invalid values occur)
//   byte 2     rotation tag (as stored)
//   byte 3     dim / 8, modulo 33
//   byte 4     n
//   byte 5, 6  the damaged section (or header byte) and the amount
//   byte 7..   the section contents in file order, zero once the input runs out
//
// The header checksum is recomputed (except for the last damage kind), so that inputs reach the
// body instead of stopping at the checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/code_blocks.h"
#include "index/id_lookup_table.h"
#include "index/id_map.h"
#include "io/index_file.h"
#include "io/view_file.h"
#include "support/checksum.h"
#include "support/read_only.h"

namespace {

using tessaly::IdMapIndex;
using tessaly::IndexCore;
using tessaly::IoError;
namespace fuzz = tessaly::fuzz;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t RECIPE_BYTES = 7;

fuzz::MemoryFile& view_file() {
    static fuzz::MemoryFile file("view-input");
    return file;
}

using fuzz::store_u64;

std::vector<std::uint8_t> lay_out(const std::uint8_t* data, std::size_t size) {
    const bool ids = data[0] & 1, mean = data[0] & 2, true_lookup = data[0] & 4;
    const unsigned damage = (data[0] >> 4) & 3;
    const std::uint64_t dim = 8 * (data[3] % 33), n = data[4];
    const std::uint64_t bits = data[1];
    const std::size_t count = ids ? 5 : 3;
    // Lengths as a valid file of these fields has them (bits past 4 size like 4).
    const std::uint64_t block_bytes =
        tessaly::CODE_BLOCK * std::min<std::uint64_t>(bits, 4) * (dim / 8);
    std::vector<std::uint64_t> lengths = {tessaly::code_blocks_for(n) * block_bytes, 4 * n,
                                          mean ? 4 * dim : 0};
    if (ids) {
        lengths.push_back(8 * n);
        lengths.push_back(16 * n);
    }
    std::vector<std::uint8_t> file(PAGE, 0);
    std::memcpy(file.data(), ids ? "TSVM" : "TSVX", 4);
    file[4] = 1;
    file[5] = data[1];
    file[6] = data[2];
    store_u64(file.data() + 8, dim);
    store_u64(file.data() + 16, n);
    store_u64(file.data() + 24, 7);
    store_u64(file.data() + 32, count);
    std::size_t consumed = RECIPE_BYTES;
    std::vector<std::uint64_t> offsets;
    for (std::size_t s = 0; s < count; ++s) {
        offsets.push_back(file.size());
        const std::size_t take = std::min<std::size_t>(lengths[s], size - std::min(size, consumed));
        file.insert(file.end(), data + consumed, data + consumed + take);
        file.resize(file.size() + (lengths[s] - take), 0);
        consumed += take;
        file.resize((file.size() + PAGE - 1) / PAGE * PAGE, 0);
    }
    if (ids && true_lookup && n > 0) {
        std::vector<std::uint64_t> stored(n);
        std::memcpy(stored.data(), file.data() + offsets[3], 8 * n);
        const std::vector<tessaly::IdPosition> table = tessaly::sorted_id_table(stored);
        std::memcpy(file.data() + offsets[4], table.data(), 16 * n);
    }
    for (std::size_t s = 0; s < count; ++s) {
        std::uint8_t* entry = file.data() + 40 + 24 * s;
        store_u64(entry, offsets[s]);
        store_u64(entry + 8, lengths[s]);
        const std::uint8_t* section = file.data() + offsets[s];
        store_u64(entry + 16, tessaly::xxh64(section, lengths[s]));
    }
    const std::size_t table_end = 40 + 24 * count;
    const std::size_t target = data[5] % count;
    const std::uint64_t delta = data[6];
    if (damage == 1) store_u64(file.data() + 40 + 24 * target + 8, lengths[target] + delta - 128);
    if (damage == 2) store_u64(file.data() + 40 + 24 * target, offsets[target] + delta * 8 - 512);
    if (damage != 3) store_u64(file.data() + table_end, tessaly::xxh64(file.data(), table_end));
    if (damage == 3) file[data[5] % table_end] ^= static_cast<std::uint8_t>(delta | 1);
    return file;
}

void must_refuse_changes(IndexCore& core) {
    try {
        core.swap_remove(0);
        fuzz::fail("a view accepted a change");
    } catch (const tessaly::ReadOnlyView&) {
    }
}

// Every read of the index; an IoError may only come from the id lookup or from verify.
void use(const IndexCore& core, const IdMapIndex* by_id, const std::uint8_t* data,
         std::size_t size) {
    const std::uint64_t n = core.len(), dim = core.dim();
    try {
        tessaly::verify_view(*core.mapping());
    } catch (const IoError&) {
    }
    if (dim == 0 || dim > fuzz::MAX_SEARCHED_DIM) return;
    const std::vector<float> queries = fuzz::query_from(data, size, 2 * dim);
    fuzz::check_search_result(core.search(queries.data(), queries.size(), 3), 2, n, 3);
    const tessaly::RangeResult range = core.range_search(queries.data(), dim, queries[0]);
    if (range.lims.size() != 2 || range.lims[1] != range.indices.size()) fuzz::fail("range");
    for (std::uint64_t position : range.indices) {
        if (position >= n) fuzz::fail("range position");
    }
    if (n > 0) {
        const std::int64_t positions[2] = {0, static_cast<std::int64_t>(n - 1)};
        if (core.reconstruct(positions, 2).size() != 2 * dim) fuzz::fail("reconstruct");
    }
    if (by_id == nullptr) return;
    const tessaly::IdSearchResult found = by_id->search(queries.data(), queries.size(), 2);
    std::vector<std::uint64_t> wanted(by_id->ids().begin(), by_id->ids().end());
    wanted.push_back(data[size - 1]);
    try {
        for (std::uint64_t id : wanted) {
            if (const auto position = by_id->find(id)) {
                if (*position >= n || by_id->ids()[*position] != id) fuzz::fail("lookup");
            }
        }
        by_id->search_filtered(queries.data(), queries.size(), 4, wanted.data(), wanted.size());
        by_id->reconstruct(wanted.data(), std::min<std::size_t>(wanted.size(), 3));
    } catch (const IoError&) {
    } catch (const tessaly::Fault&) {
        // reconstruct of an id that is not present (the extra id) is refused so.
    }
    for (std::uint64_t id : found.ids) {
        if (id != tessaly::EMPTY_SLOT &&
            std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
            fuzz::fail("search reported an id that is not stored");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < RECIPE_BYTES) return 0;
    const std::vector<std::uint8_t> file = lay_out(data, size);
    view_file().assign(file.data(), file.size());
    const std::string& path = view_file().path();
    try {
        if (data[0] & 1) {
            IdMapIndex view = tessaly::open_idmap_view(path);
            use(view.core(), &view, data, size);
            try {
                const IdMapIndex copy = tessaly::owned_idmap_copy(view);
                tessaly::idmap_file_bytes(copy);
            } catch (const IoError&) {
            }
        } else {
            IndexCore view = tessaly::open_index_view(path);
            use(view, nullptr, data, size);
            must_refuse_changes(view);
            IndexCore copy = view.owned_copy();
            tessaly::index_file_bytes(copy);
        }
    } catch (const IoError&) {
    }
    return 0;
}
