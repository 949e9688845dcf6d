// Fuzz target for opening and using an inverted-file view. A view reads its lists in place, so
// every byte of the list table, centroids, codes, norms, ids and id lookup must give results or a
// clear error (IoError), never a read outside the mapping; and a view whose contents pass the
// checks of an owned copy must answer exactly as that copy. The input is a compact recipe from
// which the harness lays out the file (whose sections sit a page apart):
//
//   byte 0     bit 0: trained; bit 1: the id lookup is the correct one for the fuzzed ids, not
//              fuzzed bytes; bit 2: list sizes as the recipe gives them, not fuzzed bytes;
//              bit 3: refinement, its second codes of as many bits as the first;
//              bits 4..5: damage to the section table: none, a length, an offset, or a header
//              byte changed without fixing the header checksum
//   byte 1     bits (as stored, so invalid values occur)
//   byte 2     rotation tag (as stored)
//   byte 3     metric tag (as stored)
//   byte 4     dim / 8, modulo 9
//   byte 5     lists - 1, modulo 8
//   byte 6, 7  the damaged section (or header byte) and the amount
//   byte 8..   one size per list (modulo 40), then the section contents in file order (list
//              bounds, centroids, codes, norms, ids, lookup, refinement), zero once the input
//              runs out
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
#include "io/ivf_file.h"
#include "io/ivf_view_file.h"
#include "support/checksum.h"
#include "support/read_only.h"

namespace {

using tessaly::IoError;
using tessaly::IvfIndex;
namespace fuzz = tessaly::fuzz;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t RECIPE_BYTES = 8;
constexpr std::size_t SECTIONS = 7;
constexpr std::size_t TABLE_AT = 48;

fuzz::MemoryFile& view_file() {
    static fuzz::MemoryFile file("ivf-view-input");
    return file;
}

using fuzz::store_u64;

std::vector<std::uint8_t> lay_out(const std::uint8_t* data, std::size_t size) {
    const bool trained = data[0] & 1, true_lookup = data[0] & 2, true_sizes = data[0] & 4;
    const bool refined = data[0] & 8;
    const unsigned damage = (data[0] >> 4) & 3;
    const std::uint64_t bits = data[1], dim = 8 * (data[4] % 9), lists = 1 + data[5] % 8;
    std::size_t consumed = RECIPE_BYTES;
    std::vector<std::uint64_t> sizes(lists, 0);
    std::uint64_t n = 0;
    for (std::uint64_t l = 0; l < lists && trained; ++l) {
        sizes[l] = consumed < size ? data[consumed] % 40 : 0;
        ++consumed;
        n += sizes[l];
    }
    // Lengths as a valid file of these fields has them (bits past 4 size like 4).
    const std::uint64_t block_bytes =
        tessaly::CODE_BLOCK * std::min<std::uint64_t>(bits, 4) * (dim / 8);
    std::uint64_t codes = 0;
    for (const std::uint64_t count : sizes) {
        codes += (tessaly::code_blocks_for(count) * block_bytes + 63) / 64 * 64;
    }
    const std::uint64_t t = trained ? 1 : 0;
    // The second codes have as many bits as the first, so they take as many bytes.
    const std::uint64_t refinement = refined && trained ? codes + 4 * n : 0;
    const std::vector<std::uint64_t> lengths = {
        t * 4 * lists * dim, t * 16 * lists, codes, 4 * n, 8 * n, 16 * n, refinement};
    std::vector<std::uint8_t> file(PAGE, 0);
    std::memcpy(file.data(), "TSIV", 4);
    file[4] = 1;
    file[5] = data[1];
    file[6] = data[2];
    file[7] = data[3];
    store_u64(file.data() + 8, dim);
    store_u64(file.data() + 16, lists);
    store_u64(file.data() + 24, n);
    store_u64(file.data() + 32, 7);
    store_u64(file.data() + 40, SECTIONS);
    file[44] = trained ? 1 : 0;
    file[45] = refined ? data[1] : 0;
    std::vector<std::uint64_t> offsets;
    for (std::size_t s = 0; s < SECTIONS; ++s) {
        offsets.push_back(file.size());
        const std::size_t take = std::min<std::size_t>(lengths[s], size - std::min(size, consumed));
        file.insert(file.end(), data + consumed, data + consumed + take);
        file.resize(file.size() + (lengths[s] - take), 0);
        consumed += take;
        file.resize((file.size() + PAGE - 1) / PAGE * PAGE, 0);
    }
    if (trained && true_sizes) {
        for (std::uint64_t l = 0; l < lists; ++l)
            store_u64(file.data() + offsets[1] + 16 * l, sizes[l]);
    }
    if (true_lookup && n > 0) {
        std::vector<std::uint64_t> stored(n);
        std::memcpy(stored.data(), file.data() + offsets[4], 8 * n);
        const std::vector<tessaly::IdPosition> table = tessaly::sorted_id_table(stored);
        std::memcpy(file.data() + offsets[5], table.data(), 16 * n);
    }
    for (std::size_t s = 0; s < SECTIONS; ++s) {
        std::uint8_t* entry = file.data() + TABLE_AT + 24 * s;
        store_u64(entry, offsets[s]);
        store_u64(entry + 8, lengths[s]);
        store_u64(entry + 16, tessaly::xxh64(file.data() + offsets[s], lengths[s]));
    }
    const std::size_t table_end = TABLE_AT + 24 * SECTIONS;
    const std::size_t target = data[6] % SECTIONS;
    const std::uint64_t delta = data[7];
    if (damage == 1)
        store_u64(file.data() + TABLE_AT + 24 * target + 8, lengths[target] + delta - 128);
    if (damage == 2)
        store_u64(file.data() + TABLE_AT + 24 * target, offsets[target] + delta * 8 - 512);
    if (damage != 3) store_u64(file.data() + table_end, tessaly::xxh64(file.data(), table_end));
    if (damage == 3) file[data[6] % table_end] ^= static_cast<std::uint8_t>(delta | 1);
    return file;
}

void must_refuse_changes(IvfIndex& view) {
    const std::uint64_t id = 1;
    try {
        view.remove(&id, 1);
        fuzz::fail("a view accepted a change");
    } catch (const tessaly::ReadOnlyView&) {
    }
}

std::vector<tessaly::IvfSearchResult> searches(const IvfIndex& index,
                                               const std::vector<float>& queries,
                                               const std::vector<std::uint64_t>& allowed) {
    std::vector<tessaly::IvfSearchResult> results;
    for (const tessaly::ProbeRule probes :
         {tessaly::ProbeRule{1, false}, tessaly::ProbeRule{0, true}}) {
        results.push_back(index.search(queries.data(), queries.size(), 3, probes, nullptr));
        results.push_back(index.search(queries.data(), queries.size(), 2, probes, &allowed));
        if (index.refine_bits() != 0) {
            results.push_back(index
                                  .search_rescored(queries.data(), queries.size(), 2, probes, 3,
                                                   tessaly::RescoreSource{}, &allowed)
                                  .result);
        }
    }
    return results;
}

bool same(const std::vector<tessaly::IvfSearchResult>& a,
          const std::vector<tessaly::IvfSearchResult>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].ids != b[i].ids || a[i].scores.size() != b[i].scores.size() ||
            std::memcmp(a[i].scores.data(), b[i].scores.data(), 4 * a[i].scores.size()) != 0) {
            return false;
        }
    }
    return true;
}

// Every read of the view; an IoError may only come from the id lookup or from verify.
void use(IvfIndex& view, const std::uint8_t* data, std::size_t size) {
    try {
        tessaly::verify_ivf_view(*view.mapping());
    } catch (const IoError&) {
    }
    must_refuse_changes(view);
    if (!view.is_trained() || view.dim() > fuzz::MAX_SEARCHED_DIM) return;
    std::uint64_t total = 0;
    for (const tessaly::IvfListStats& stats : view.list_stats()) total += stats.size;
    if (total != view.len()) fuzz::fail("list sizes do not add up");
    const std::vector<float> queries = fuzz::query_from(data, size, 2 * view.dim());
    std::vector<std::uint64_t> allowed;
    for (std::uint64_t l = 0; l < view.list_count() && allowed.size() < 4; ++l) {
        for (const std::uint64_t id : view.list_ids(l)) allowed.push_back(id);
    }
    allowed.push_back(data[size - 1]);
    std::optional<std::vector<tessaly::IvfSearchResult>> found;
    try {
        found = searches(view, queries, allowed);
        const tessaly::IvfRangeResult range = view.range_search(
            queries.data(), view.dim(), queries[0], tessaly::ProbeRule{0, true}, &allowed);
        if (range.lims.size() != 2 || range.lims[1] != range.ids.size()) fuzz::fail("range");
        for (const std::uint64_t id : allowed) {
            if (view.contains(id)) view.reconstruct(&id, 1);
        }
    } catch (const IoError&) {
        return;  // a damaged lookup
    }
    try {
        const IvfIndex copy = tessaly::owned_ivf_copy(view);
        tessaly::ivf_file_bytes(copy);
        if (!same(*found, searches(copy, queries, allowed))) fuzz::fail("view and copy differ");
    } catch (const IoError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < RECIPE_BYTES) return 0;
    const std::vector<std::uint8_t> file = lay_out(data, size);
    view_file().assign(file.data(), file.size());
    try {
        IvfIndex view = tessaly::open_ivf_view(view_file().path());
        use(view, data, size);
    } catch (const IoError&) {
    }
    return 0;
}
