#include "index/group_scan.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <vector>

#include "index/bound_table.h"
#include "kernels/query_tables.h"
#include "support/aligned_floats.h"

namespace tessaly {

namespace {

// Fewest queries of a group for which a lane per query beats a lane per stored vector.
constexpr std::size_t LANE_MIN_QUERIES = 12;
// Code bytes in one such run: small enough to stay in the core's L2 cache next to the tables.
constexpr std::size_t RUN_CODE_BYTES = 96 * 1024;

// Bits set in a block's mask. std::popcount becomes a library call where the baseline build
// cannot assume the instruction.
inline std::size_t slots_marked(std::uint16_t mask) {
    unsigned x = mask;
    x -= (x >> 1) & 0x5555u;
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// Two phases per run and query: the filter kernel marks the slots whose bound reaches the weakest
// kept score (every slot while the buffer is not full), and only those slots are scored exactly
// (gathered into blocks, or the whole run when most of it passes) and offered to the buffer, in
// position order. A skipped slot's exact score cannot beat the threshold it was filtered against,
// and the weakest kept score never falls (a NaN ranks below every number), so offering it would
// have changed nothing. Queries that the bound cannot cover are scored exactly everywhere.
void scan_query_group_two_phase(const ScanSetup& setup, const BoundKernel& bound, std::size_t first,
                                std::size_t count, const BestK& sink) {
    BestK::Group group(sink, first, count);
    const std::size_t entry_bytes = setup.dim;
    std::vector<std::int8_t> entries(mul_or_bad_alloc(count, entry_bytes));
    std::uint8_t cells[BOUND_CELL_BYTES];
    bound_cell_bytes(setup.centroids, setup.bits, cells);
    AlignedFloats tables(count * setup.table_floats());
    std::vector<BoundQuery> covered;
    std::vector<std::size_t> covered_index;
    std::vector<std::size_t> exact_index;  // the queries the bound cannot cover
    for (std::size_t q = 0; q < count; ++q) {
        const float* row = setup.rows + (first + q) * setup.padded;
        build_query_table(row, setup.dim, setup.bits, setup.centroids,
                          tables.data() + q * setup.table_floats());
        std::int8_t* own = entries.data() + covered.size() * entry_bytes;
        BoundQuery query{{}, 0.0f};
        if (build_bound_table(row, setup.dim, setup.bits, setup.centroids, own, query.constants)) {
            covered.push_back(query);
            covered_index.push_back(q);
        } else {
            exact_index.push_back(q);
        }
    }
    // The covered queries' tables, interleaved per pass of the filter.
    std::vector<std::int8_t> pass_entries(covered.size() * entry_bytes);
    for (std::size_t pass = 0; pass < covered.size(); pass += BOUND_QUERIES) {
        const std::size_t width = std::min(BOUND_QUERIES, covered.size() - pass);
        const std::int8_t* own[BOUND_QUERIES];
        for (std::size_t i = 0; i < width; ++i) own[i] = entries.data() + (pass + i) * entry_bytes;
        interleave_bound_entries(own, width, setup.dim, pass_entries.data() + pass * entry_bytes);
    }

    const std::uint64_t run_blocks =
        std::max<std::uint64_t>(1, RUN_CODE_BYTES / setup.block_bytes());
    const std::size_t run_slots = run_blocks * CODE_BLOCK;
    std::vector<float> scores(MAX_PASS_QUERIES * run_slots);
    std::vector<std::uint16_t> masks(BOUND_QUERIES * run_blocks);
    // Exact scores of queries[0 .. width) over `run`, offered in position order.
    const auto score_exactly = [&](const BlockRun& run, std::uint64_t first_block,
                                   const std::size_t* queries, std::size_t width) {
        const float* pass_tables[MAX_PASS_QUERIES];
        float* pass_scores[MAX_PASS_QUERIES];
        for (std::size_t i = 0; i < width; ++i) {
            pass_tables[i] = tables.data() + queries[i] * setup.table_floats();
            pass_scores[i] = scores.data() + i * run_slots;
        }
        setup.kernels.score(run, pass_tables, width, pass_scores);
        for (std::size_t i = 0; i < width; ++i) {
            complete_scores(setup, first + queries[i], pass_scores[i], run.positions, run.terms);
            group.offer(queries[i], pass_scores[i], first_block * CODE_BLOCK, run.positions);
        }
    };
    std::vector<std::size_t> marked_blocks;
    marked_blocks.reserve(run_blocks);
    // One block of slots gathered from a run, for exact scoring of one query.
    std::vector<std::uint8_t> gathered(setup.block_bytes());
    float gathered_norms[CODE_BLOCK] = {};
    float gathered_terms[CODE_BLOCK] = {};
    std::uint64_t gathered_positions[CODE_BLOCK];
    float gathered_scores[CODE_BLOCK];
    const auto score_gathered = [&](std::size_t q, std::size_t count) {
        const BlockRun run{gathered.data(),
                           gathered_norms,
                           1,
                           count,
                           setup.dim,
                           setup.bits,
                           setup.slot_terms != nullptr ? gathered_terms : nullptr};
        const float* pass_tables[1] = {tables.data() + q * setup.table_floats()};
        float* pass_scores[1] = {gathered_scores};
        setup.kernels.score(run, pass_tables, 1, pass_scores);
        complete_scores(setup, first + q, gathered_scores, count, run.terms);
        group.offer_each(q, gathered_scores, gathered_positions, count);
    };
    // With bars the first span just fills the buffers, so that the bars filter the rest from the
    // start; a span's length changes nothing but what the filter skips.
    const std::uint64_t first_blocks =
        sink.bars != nullptr ? std::min(run_blocks, code_blocks_for(sink.result.k)) : run_blocks;
    for (BlockSpan span = setup.next_span(0, first_blocks); span.count != 0;
         span = setup.next_span(span.first + span.count, run_blocks)) {
        const BlockRun run = setup.run(span.first, span.count);
        for (std::size_t pass = 0; pass < exact_index.size(); pass += MAX_PASS_QUERIES) {
            score_exactly(run, span.first, exact_index.data() + pass,
                          std::min(MAX_PASS_QUERIES, exact_index.size() - pass));
        }
        for (std::size_t pass = 0; pass < covered.size(); pass += BOUND_QUERIES) {
            const std::size_t width = std::min(BOUND_QUERIES, covered.size() - pass);
            std::uint16_t* pass_masks[BOUND_QUERIES];
            for (std::size_t i = 0; i < width; ++i) {
                const std::size_t q = covered_index[pass + i];
                covered[pass + i].threshold = threshold_before_term(
                    group.threshold(q), setup.query_terms ? setup.query_terms[first + q] : 0.0f);
                pass_masks[i] = masks.data() + i * run_blocks;
            }
            bound.blocks(run, cells, pass_entries.data() + pass * entry_bytes,
                         covered.data() + pass, width, pass_masks);
            for (std::size_t i = 0; i < width; ++i) {
                const std::size_t q = covered_index[pass + i];
                const std::uint16_t* mask = pass_masks[i];
                std::size_t passing = 0;
                marked_blocks.clear();
                for (std::size_t b = 0; b < run.block_count; ++b) {
                    if (mask[b] != 0) {
                        marked_blocks.push_back(b);
                        passing += slots_marked(mask[b]);
                    }
                }
                // Much of the run passes: one call over all of it costs less than gathering.
                if (passing * WHOLE_RUN_SHARE > run.positions) {
                    score_exactly(run, span.first, &q, 1);
                    continue;
                }
                // Otherwise the passing slots are gathered into full blocks, so that exact scoring
                // spends its lanes on them alone; they stay in position order.
                std::size_t count = 0;
                for (const std::size_t b : marked_blocks) {
                    for (unsigned bits = mask[b]; bits != 0; bits &= bits - 1) {
                        const auto v = static_cast<std::size_t>(std::countr_zero(bits));
                        copy_slot(run.blocks + b * setup.block_bytes(), v, gathered.data(), count,
                                  setup.dim, setup.bits);
                        gathered_norms[count] = run.norms[b * CODE_BLOCK + v];
                        if (run.terms != nullptr)
                            gathered_terms[count] = run.terms[b * CODE_BLOCK + v];
                        gathered_positions[count] = (span.first + b) * CODE_BLOCK + v;
                        if (++count == CODE_BLOCK) {
                            score_gathered(q, count);
                            count = 0;
                        }
                    }
                }
                if (count != 0) score_gathered(q, count);
            }
        }
    }
    group.finish();
}

}  // namespace

template <typename Sink>
void scan_query_group(const ScanSetup& setup, std::size_t first, std::size_t count,
                      const Sink& sink) {
    if constexpr (std::is_same_v<Sink, BestK>) {
        const BoundKernel bound = kernels().bound;
        if (two_phase_pays(setup, bound, sink.result.k)) {
            scan_query_group_two_phase(setup, bound, first, count, sink);
            return;
        }
    }
    typename Sink::Group group(sink, first, count);
    const std::uint64_t run_blocks =
        std::max<std::uint64_t>(1, RUN_CODE_BYTES / setup.block_bytes());
    const std::size_t run_slots = run_blocks * CODE_BLOCK;

    // With enough queries for most lanes, the queries go across the lanes; otherwise the stored
    // vectors do, a few queries per pass.
    const bool across_queries = setup.kernels.score_lanes != nullptr &&
                                (setup.kernels.lane_bits >> setup.bits & 1u) != 0 &&
                                count >= LANE_MIN_QUERIES;
    const std::size_t per_pass = across_queries ? count : MAX_PASS_QUERIES;
    AlignedFloats tables(
        across_queries ? mul_or_bad_alloc(mul_or_bad_alloc(setup.dim, std::size_t{1} << setup.bits),
                                          QUERY_LANES)
                       : mul_or_bad_alloc(count, setup.table_floats()));
    for (std::size_t q = 0; q < count; ++q) {
        const float* row = setup.rows + (first + q) * setup.padded;
        if (across_queries) {
            fill_lane_table(row, setup.dim, setup.bits, setup.centroids, q, tables.data());
        } else {
            build_query_table(row, setup.dim, setup.bits, setup.centroids,
                              tables.data() + q * setup.table_floats());
        }
    }
    if (across_queries) {
        for (std::size_t lane = count; lane < QUERY_LANES; ++lane) {
            const std::vector<float> zeros(setup.padded, 0.0f);
            fill_lane_table(zeros.data(), setup.dim, setup.bits, setup.centroids, lane,
                            tables.data());
        }
    }

    std::vector<float> scores(per_pass * run_slots);
    for (BlockSpan span = setup.next_span(0, run_blocks); span.count != 0;
         span = setup.next_span(span.first + span.count, run_blocks)) {
        const BlockRun run = setup.run(span.first, span.count);
        for (std::size_t pass = 0; pass < count; pass += per_pass) {
            const std::size_t width = std::min(per_pass, count - pass);
            const float* pass_tables[MAX_PASS_QUERIES];
            float* pass_scores[QUERY_LANES];
            for (std::size_t i = 0; i < width; ++i) {
                pass_scores[i] = scores.data() + i * run_slots;
                if (!across_queries) {
                    pass_tables[i] = tables.data() + (pass + i) * setup.table_floats();
                }
            }
            if (across_queries) {
                setup.kernels.score_lanes(run, tables.data(), width, pass_scores);
            } else {
                setup.kernels.score(run, pass_tables, width, pass_scores);
            }
            for (std::size_t i = 0; i < width; ++i) {
                complete_scores(setup, first + pass + i, pass_scores[i], run.positions, run.terms);
                group.offer(pass + i, pass_scores[i], span.first * CODE_BLOCK, run.positions);
            }
        }
    }
    group.finish();
}

template void scan_query_group(const ScanSetup&, std::size_t, std::size_t, const BestK&);
template void scan_query_group(const ScanSetup&, std::size_t, std::size_t, const WithinRange&);

}  // namespace tessaly
