#include <algorithm>
#include <limits>

#include "core/aligned_floats.h"
#include "core/checked_math.h"
#include "core/code_blocks.h"
#include "core/fault.h"
#include "core/index_core.h"
#include "core/kernels/scan_kernels.h"
#include "core/worker_pool.h"
#include "rotation/walsh.h"

namespace tessaly {

namespace {

// Queries that one work item of a batch carries through the index together: each run of code
// blocks is read from memory once and then served from cache to all of them.
constexpr std::size_t QUERY_GROUP = QUERY_LANES;
// Fewest queries of a group for which a lane per query beats a lane per stored vector.
constexpr std::size_t LANE_MIN_QUERIES = 12;
// Code bytes in one such run: small enough to stay in the core's L2 cache next to the tables.
constexpr std::size_t RUN_CODE_BYTES = 96 * 1024;
// Positions one thread scores at a time when several threads share one query.
constexpr std::size_t SPLIT_PIECE_BLOCKS = 8192;

// Each query is scaled only by the rotation, never normalised.
std::vector<float> prepare_queries(const float* queries, std::uint64_t nq, std::uint64_t dim,
                                   const BlockRotation& rotation, const WalshSigns& signs) {
    const std::uint64_t padded = rotation.padded_dim;
    std::vector<float> rows(mul_or_bad_alloc(nq, padded), 0.0f);
    for (std::uint64_t q = 0; q < nq; ++q) {
        float* row = rows.data() + q * padded;
        std::copy(queries + q * dim, queries + (q + 1) * dim, row);
        if (signs) apply_walsh_stage(row, dim, *signs);
    }
    apply_block_rotation(rotation, rows.data(), nq);
    return rows;
}

SearchResult empty_result(std::uint64_t nq, std::uint64_t k) {
    SearchResult result;
    const std::uint64_t slots = mul_or_bad_alloc(nq, k);
    result.scores.assign(slots, -std::numeric_limits<float>::infinity());
    result.indices.assign(slots, EMPTY_SLOT);
    result.nq = nq;
    result.k = k;
    return result;
}

// Everything a work item reads; built on the caller's thread before the parallel phase.
struct ScanSetup {
    const std::uint8_t* blocks;
    const float* norms;
    std::uint64_t n;
    std::size_t dim;
    std::size_t bits;
    const float* centroids;
    const float* rows;  // prepared queries
    std::size_t padded;
    std::uint64_t k;
    const ScanKernels& kernels;

    std::size_t table_floats() const { return dim * TABLE_WIDTH; }
    std::uint64_t block_count() const { return code_blocks_for(n); }
    std::uint64_t block_bytes() const { return code_block_bytes(dim, bits); }

    BlockRun run(std::uint64_t first_block, std::uint64_t blocks) const {
        const std::uint64_t first = first_block * CODE_BLOCK;
        return {this->blocks + first_block * block_bytes(),
                norms + first,
                blocks,
                static_cast<std::size_t>(std::min<std::uint64_t>(n - first, blocks * CODE_BLOCK)),
                dim,
                bits};
    }
};

void write_row(CandidateBuffer& best, std::uint64_t q, SearchResult& result) {
    const auto& ranked = best.finish();
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        result.scores[q * result.k + i] = ranked[i].score;
        result.indices[q * result.k + i] = ranked[i].position;
    }
}

// Queries first .. first + count - 1 on one thread, walking the index run by run.
void scan_query_group(const ScanSetup& setup, std::size_t first, std::size_t count,
                      SearchResult& result) {
    std::vector<CandidateBuffer> best;
    best.reserve(count);
    for (std::size_t q = 0; q < count; ++q) best.emplace_back(setup.k);
    const std::uint64_t run_blocks =
        std::max<std::uint64_t>(1, RUN_CODE_BYTES / setup.block_bytes());
    const std::size_t run_slots = run_blocks * CODE_BLOCK;

    // With enough queries for most lanes, the queries go across the lanes; otherwise the stored
    // vectors do, a few queries per pass.
    const bool across_queries = setup.kernels.score_lanes != nullptr &&
                                (setup.kernels.lane_bits >> setup.bits & 1u) != 0 &&
                                count >= LANE_MIN_QUERIES;
    const std::size_t per_pass = across_queries ? count : MAX_PASS_QUERIES;
    AlignedFloats tables(across_queries ? (setup.dim << setup.bits) * QUERY_LANES
                                        : count * setup.table_floats());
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
    for (std::uint64_t b = 0; b < setup.block_count(); b += run_blocks) {
        const BlockRun run = setup.run(b, std::min(run_blocks, setup.block_count() - b));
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
                setup.kernels.select(pass_scores[i], run.positions, b * CODE_BLOCK, best[pass + i]);
            }
        }
    }
    for (std::size_t q = 0; q < count; ++q) write_row(best[q], first + q, result);
}

// One query on every thread: the threads score consecutive pieces of the index, then the caller
// offers the scores to the candidate buffer in position order.
void scan_query_split(const ScanSetup& setup, std::size_t q, WorkerPool& workers,
                      SearchResult& result) {
    AlignedFloats table(setup.table_floats());
    build_query_table(setup.rows + q * setup.padded, setup.dim, setup.bits, setup.centroids,
                      table.data());
    CandidateBuffer best(setup.k);
    const std::size_t pieces = workers.thread_count();
    const std::uint64_t round_blocks = pieces * SPLIT_PIECE_BLOCKS;
    std::vector<float> scores(std::min(round_blocks, setup.block_count()) * CODE_BLOCK);
    for (std::uint64_t start = 0; start < setup.block_count(); start += round_blocks) {
        const std::uint64_t blocks = std::min(round_blocks, setup.block_count() - start);
        const std::size_t round_pieces = (blocks + SPLIT_PIECE_BLOCKS - 1) / SPLIT_PIECE_BLOCKS;
        workers.parallel_for(round_pieces, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const std::uint64_t offset = p * SPLIT_PIECE_BLOCKS;
                const BlockRun run = setup.run(
                    start + offset, std::min<std::uint64_t>(SPLIT_PIECE_BLOCKS, blocks - offset));
                const float* tables[1] = {table.data()};
                float* out[1] = {scores.data() + offset * CODE_BLOCK};
                setup.kernels.score(run, tables, 1, out);
            }
        });
        const BlockRun whole = setup.run(start, blocks);
        setup.kernels.select(scores.data(), whole.positions, start * CODE_BLOCK, best);
    }
    write_row(best, q, result);
}

}  // namespace

SearchResult IndexCore::search(const float* queries, std::size_t len, std::uint64_t k,
                               WorkerPool* pool) const {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_);
    const BlockRotation& rotation = block_rotation();
    const std::vector<float>& levels = centroids();
    const WalshSigns& signs = walsh_signs();
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, n_));
    if (n_ == 0) return empty_result(nq, effective_k);

    SearchResult result = empty_result(nq, effective_k);
    const std::vector<float> rows = prepare_queries(queries, nq, dim_, rotation, signs);
    const ScanSetup setup{codes_.data(), norms_.data(), n_,          dim_,
                          bits_,         levels.data(), rows.data(), rotation.padded_dim,
                          effective_k,   scan_kernels()};

    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    const std::size_t threads = workers.thread_count();
    if (nq < threads) {
        for (std::uint64_t q = 0; q < nq; ++q) scan_query_split(setup, q, workers, result);
        return result;
    }
    // At least one group per thread, so that small batches still use every thread.
    const std::size_t group = std::clamp<std::size_t>((nq + threads - 1) / threads, 1, QUERY_GROUP);
    const std::size_t groups = (nq + group - 1) / group;
    workers.parallel_for(groups, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            const std::size_t first = g * group;
            scan_query_group(setup, first, std::min<std::size_t>(group, nq - first), result);
        }
    });
    return result;
}

}  // namespace tessaly
