#include "index/split_scan.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "index/bound_table.h"
#include "kernels/query_tables.h"
#include "support/aligned_floats.h"

namespace tessaly {

namespace {

// Positions one thread scores at a time when several threads share one query.
constexpr std::size_t SPLIT_PIECE_BLOCKS = 8192;

// A shared query's first round gives each thread this many times the blocks that fill the
// candidate buffer (at least MIN_FIRST_PIECE_BLOCKS), and each later round SPLIT_GROWTH times more
// (at most SPLIT_PIECE_BLOCKS): the buffer fills soon, later rounds filter against a threshold
// that has risen, and few rounds pay for waking the threads.
constexpr std::uint64_t FIRST_PIECE_PER_K_BLOCKS = 4;
constexpr std::uint64_t MIN_FIRST_PIECE_BLOCKS = 8;
constexpr std::uint64_t SPLIT_GROWTH = 4;

// The pieces of the next round: up to one per thread, each of up to `piece_blocks` blocks, from
// block `next` on; `offsets` (in blocks) place them in one shared buffer. Returns the block after
// the last piece.
std::uint64_t next_round(const ScanSetup& setup, std::uint64_t next, std::size_t pieces,
                         std::uint64_t piece_blocks, std::vector<BlockSpan>& round,
                         std::vector<std::uint64_t>& offsets) {
    round.clear();
    offsets.clear();
    std::uint64_t used = 0;
    while (round.size() < pieces) {
        const BlockSpan span = setup.next_span(next, piece_blocks);
        if (span.count == 0) break;
        round.push_back(span);
        offsets.push_back(used);
        used += span.count;
        next = span.first + span.count;
    }
    return next;
}

// One query on every thread: the threads score pieces of the index, then the caller offers the
// scores to the sink in position order.
template <typename Sink>
void scan_query_split_exact(const ScanSetup& setup, std::size_t q, const float* table,
                            WorkerPool& workers, const Sink& sink) {
    typename Sink::Group group(sink, q, 1);
    const std::size_t pieces = workers.thread_count();
    // Every piece's scores are written before they are read.
    const auto scores = std::make_unique_for_overwrite<float[]>(
        std::min<std::uint64_t>(pieces * SPLIT_PIECE_BLOCKS, setup.block_count()) * CODE_BLOCK);
    std::vector<BlockSpan> round;
    std::vector<std::uint64_t> offsets;  // in blocks, into `scores`
    for (std::uint64_t next = 0;;) {
        next = next_round(setup, next, pieces, SPLIT_PIECE_BLOCKS, round, offsets);
        if (round.empty()) break;
        workers.parallel_for(round.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const BlockRun run = setup.run(round[p].first, round[p].count);
                const float* tables[1] = {table};
                float* out[1] = {scores.get() + offsets[p] * CODE_BLOCK};
                setup.kernels.score(run, tables, 1, out);
            }
        });
        for (std::size_t p = 0; p < round.size(); ++p) {
            const BlockRun run = setup.run(round[p].first, round[p].count);
            float* piece = scores.get() + offsets[p] * CODE_BLOCK;
            complete_scores(setup, q, piece, run.positions, run.terms);
            group.offer(0, piece, round[p].first * CODE_BLOCK, run.positions);
        }
    }
    group.finish();
}

// Calls visit(first, count) for each maximal run of consecutive nonzero marks, in order.
template <typename Visit>
void for_each_marked_run(const std::uint16_t* marks, std::size_t count, Visit visit) {
    for (std::size_t b = 0; b < count;) {
        if (marks[b] == 0) {
            ++b;
            continue;
        }
        std::size_t end = b + 1;
        while (end < count && marks[end] != 0) ++end;
        visit(b, end - b);
        b = end;
    }
}

// One query on every thread in two phases. In each round the threads filter their pieces against
// the weakest kept score at the start of the round and score exactly only the blocks holding a slot
// that may beat it; the caller then offers those blocks in position order. The weakest kept score
// only rises during a round, so a block ruled out against its value at the start could not have
// entered later either.
void scan_query_split_two_phase(const ScanSetup& setup, const BoundKernel& bound, std::size_t q,
                                const float* table, const std::int8_t* entries, BoundQuery query,
                                WorkerPool& workers, const BestK& sink) {
    BestK::Group group(sink, q, 1);
    std::uint8_t cells[BOUND_CELL_BYTES];
    bound_cell_bytes(setup.centroids, setup.bits, cells);
    const std::size_t pieces = workers.thread_count();
    const std::uint64_t capacity =
        std::min<std::uint64_t>(pieces * SPLIT_PIECE_BLOCKS, setup.block_count());
    // Written before they are read, block by block, so left uninitialised: clearing them would
    // cost a fair share of a query over a small index.
    const auto scores = std::make_unique_for_overwrite<float[]>(capacity * CODE_BLOCK);
    // Per block of the round: nonzero when it was scored exactly.
    const auto scored = std::make_unique_for_overwrite<std::uint16_t[]>(capacity);
    std::vector<BlockSpan> round;
    std::vector<std::uint64_t> offsets;  // in blocks, into `scores` and `scored`
    const float term = setup.query_terms ? setup.query_terms[q] : 0.0f;
    std::uint64_t piece_blocks =
        std::clamp<std::uint64_t>(FIRST_PIECE_PER_K_BLOCKS * code_blocks_for(sink.result.k),
                                  MIN_FIRST_PIECE_BLOCKS, SPLIT_PIECE_BLOCKS);
    for (std::uint64_t next = 0;;) {
        next = next_round(setup, next, pieces, piece_blocks, round, offsets);
        if (round.empty()) break;
        piece_blocks = std::min<std::uint64_t>(SPLIT_GROWTH * piece_blocks, SPLIT_PIECE_BLOCKS);
        query.threshold = threshold_before_term(group.threshold(0), term);
        workers.parallel_for(round.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const BlockRun run = setup.run(round[p].first, round[p].count);
                std::uint16_t* marks = scored.get() + offsets[p];
                float* out = scores.get() + offsets[p] * CODE_BLOCK;
                const float* tables[1] = {table};
                std::size_t passing = run.block_count;
                if (query.threshold != -std::numeric_limits<float>::infinity()) {
                    bound.blocks(run, cells, entries, &query, 1, &marks);
                    passing = static_cast<std::size_t>(std::count_if(
                        marks, marks + run.block_count, [](std::uint16_t m) { return m != 0; }));
                }
                if (passing * WHOLE_RUN_SHARE > run.block_count) {
                    std::fill(marks, marks + run.block_count, std::uint16_t{1});
                    float* whole[1] = {out};
                    setup.kernels.score(run, tables, 1, whole);
                    continue;
                }
                for_each_marked_run(marks, run.block_count, [&](std::size_t b, std::size_t count) {
                    float* part[1] = {out + b * CODE_BLOCK};
                    setup.kernels.score(setup.run(round[p].first + b, count), tables, 1, part);
                });
            }
        });
        for (std::size_t p = 0; p < round.size(); ++p) {
            const std::uint16_t* marks = scored.get() + offsets[p];
            float* piece = scores.get() + offsets[p] * CODE_BLOCK;
            for_each_marked_run(marks, round[p].count, [&](std::size_t b, std::size_t count) {
                const BlockRun run = setup.run(round[p].first + b, count);
                complete_scores(setup, q, piece + b * CODE_BLOCK, run.positions, run.terms);
                group.offer(0, piece + b * CODE_BLOCK, (round[p].first + b) * CODE_BLOCK,
                            run.positions);
            });
        }
    }
    group.finish();
}

}  // namespace

template <typename Sink>
void scan_query_split(const ScanSetup& setup, std::size_t q, WorkerPool& workers,
                      const Sink& sink) {
    const float* row = setup.rows + q * setup.padded;
    AlignedFloats table(setup.table_floats());
    build_query_table(row, setup.dim, setup.bits, setup.centroids, table.data());
    if constexpr (std::is_same_v<Sink, BestK>) {
        const BoundKernel bound = kernels().bound;
        if (bound.one_query && two_phase_pays(setup, bound, sink.result.k)) {
            std::vector<std::int8_t> entries(setup.dim);
            BoundQuery query{{}, 0.0f};
            if (build_bound_table(row, setup.dim, setup.bits, setup.centroids, entries.data(),
                                  query.constants)) {
                scan_query_split_two_phase(setup, bound, q, table.data(), entries.data(), query,
                                           workers, sink);
                return;
            }
        }
    }
    scan_query_split_exact(setup, q, table.data(), workers, sink);
}

template void scan_query_split(const ScanSetup&, std::size_t, WorkerPool&, const BestK&);
template void scan_query_split(const ScanSetup&, std::size_t, WorkerPool&, const WithinRange&);

}  // namespace tessaly
