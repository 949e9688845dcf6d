#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "index/allowed_positions.h"
#include "index/bound_table.h"
#include "index/code_blocks.h"
#include "index/index_core.h"
#include "index/mean.h"
#include "index/ordered_float.h"
#include "index/select_scores.h"
#include "kernels/bound_kernels.h"
#include "kernels/scan_kernels.h"
#include "rotation/walsh.h"
#include "support/aligned_floats.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Queries that one work item of a batch carries through the index together: each run of code
// blocks is read from memory once and then served from cache to all of them.
constexpr std::size_t QUERY_GROUP = QUERY_LANES;
// Fewest queries of a group for which a lane per query beats a lane per stored vector.
constexpr std::size_t LANE_MIN_QUERIES = 12;
// Code bytes in one such run: small enough to stay in the core's L2 cache next to the tables.
constexpr std::size_t RUN_CODE_BYTES = 96 * 1024;
// The filter phase pays once the buffer is full and the threshold has risen: only for indexes of
// at least this many positions per kept candidate.
constexpr std::uint64_t FILTER_MIN_POSITIONS_PER_K = 32;
// Above this share of a run's blocks passing the filter, the whole run is scored exactly at once.
constexpr std::size_t WHOLE_RUN_SHARE = 4;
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

struct BlockSpan {
    std::uint64_t first;
    std::uint64_t count;
};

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
    const ScanKernels& kernels;
    const AllowedPositions* allowed;  // null: every position
    const float* mean_terms;          // one per query; null when the index has no mean

    std::size_t table_floats() const { return mul_or_bad_alloc(dim, TABLE_WIDTH); }
    std::uint64_t block_count() const { return code_blocks_for(n); }
    std::uint64_t block_bytes() const { return code_block_bytes(dim, bits); }

    // The next up to `max_blocks` consecutive blocks from `from` on, passing over blocks with
    // nothing allowed; count 0 once no block is left.
    BlockSpan next_span(std::uint64_t from, std::uint64_t max_blocks) const {
        const std::uint64_t total = block_count();
        if (allowed != nullptr) {
            while (from < total && !allowed->block_has_any(from)) ++from;
        }
        const std::uint64_t limit = from + std::min(max_blocks, total - std::min(from, total));
        std::uint64_t end = from;
        if (allowed == nullptr) {
            end = limit;
        } else {
            while (end < limit && allowed->block_has_any(end)) ++end;
        }
        return {from, end - from};
    }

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

// Top-k selection: a candidate buffer per query of a work item, fed in position order (through
// select_scores without a filter; with one, only the allowed positions).
struct BestK {
    const ScanSetup& setup;
    SearchResult& result;
    std::atomic<std::uint64_t>& exact_scored;  // positions offered, summed over the queries

    class Group {
      public:
        Group(const BestK& sink, std::size_t first, std::size_t count)
            : sink_(sink), first_(first) {
            best_.reserve(count);
            for (std::size_t q = 0; q < count; ++q) best_.emplace_back(sink.result.k);
        }

        // The score a candidate must beat to enter; -infinity while the buffer is not full.
        float threshold(std::size_t q) const {
            return best_[q].is_full() ? best_[q].threshold()
                                      : -std::numeric_limits<float>::infinity();
        }

        void offer(std::size_t q, const float* scores, std::uint64_t first, std::size_t count) {
            CandidateBuffer& best = best_[q];
            const ScanSetup& setup = sink_.setup;
            offered_ += count;
            if (setup.allowed == nullptr) {
                select_scores(setup.kernels, scores, count, first, best);
                return;
            }
            setup.allowed->for_each_chunk(
                first, count, [&](std::uint64_t start, std::uint64_t bits, unsigned width) {
                    const float* piece = scores + (start - first);
                    if (!best.is_full()) {
                        for (; bits != 0; bits &= bits - 1) {
                            const auto i = static_cast<unsigned>(std::countr_zero(bits));
                            best.insert(piece[i], start + i);
                        }
                        return;
                    }
                    // The level's filter passes over, in bulk, the scores that cannot rank above
                    // the weakest kept one, allowed or not; insert decides on the rest.
                    std::uint32_t survivors[64];
                    const std::size_t found =
                        setup.kernels.filter(piece, width, best.threshold(), survivors);
                    for (std::size_t s = 0; s < found; ++s) {
                        const std::uint32_t i = survivors[s];
                        if ((bits >> i & 1u) != 0) best.insert(piece[i], start + i);
                    }
                });
        }

        // Scores of the given positions, which ascend.
        void offer_each(std::size_t q, const float* scores, const std::uint64_t* positions,
                        std::size_t count) {
            CandidateBuffer& best = best_[q];
            const AllowedPositions* allowed = sink_.setup.allowed;
            offered_ += count;
            for (std::size_t i = 0; i < count; ++i) {
                if (allowed == nullptr || allowed->contains(positions[i]))
                    best.insert(scores[i], positions[i]);
            }
        }

        void finish() {
            sink_.exact_scored += offered_;
            SearchResult& result = sink_.result;
            for (std::size_t q = 0; q < best_.size(); ++q) {
                const auto& ranked = best_[q].finish();
                const std::size_t row = (first_ + q) * result.k;
                for (std::size_t i = 0; i < ranked.size(); ++i) {
                    result.scores[row + i] = ranked[i].score;
                    result.indices[row + i] = ranked[i].position;
                }
            }
        }

      private:
        const BestK& sink_;
        std::size_t first_;
        std::vector<CandidateBuffer> best_;
        std::uint64_t offered_ = 0;
    };
};

// Range selection: every score at least the threshold, best first, equal scores in position
// order.
struct WithinRange {
    float threshold;
    std::vector<std::vector<Candidate>>& hits;  // one row per query

    class Group {
      public:
        Group(const WithinRange& sink, std::size_t first, std::size_t count)
            : sink_(sink), first_(first), count_(count) {}

        void offer(std::size_t q, const float* scores, std::uint64_t first, std::size_t count) {
            std::vector<Candidate>& hits = sink_.hits[first_ + q];
            const float threshold = sink_.threshold;
            for (std::size_t i = 0; i < count; ++i) {
                if (scores[i] >= threshold) hits.push_back({scores[i], first + i});
            }
        }

        // No NaN is ever kept, so this is a strict weak order.
        void finish() {
            for (std::size_t q = first_; q < first_ + count_; ++q) {
                std::sort(sink_.hits[q].begin(), sink_.hits[q].end(),
                          [](const Candidate& a, const Candidate& b) {
                              return a.score > b.score ||
                                     (a.score == b.score && a.position < b.position);
                          });
            }
        }

      private:
        const WithinRange& sink_;
        std::size_t first_;
        std::size_t count_;
    };
};

// The kernels score the centred vectors; the mean term completes each score of query q before
// any selection sees it (index/mean.h).
void complete_scores(const ScanSetup& setup, std::size_t q, float* scores, std::size_t count) {
    if (setup.mean_terms != nullptr) add_mean_term(scores, count, setup.mean_terms[q]);
}

// A bar for the centred score s alone: s <= bar implies s + term, rounded, <= threshold (rounding
// is monotone), so a vector whose bound falls below the bar cannot beat the threshold either.
// -infinity (nothing is skipped) when the term or the threshold is not a number to shift by.
float threshold_before_mean(float threshold, float term) {
    constexpr float NOTHING = -std::numeric_limits<float>::infinity();
    if (term == 0.0f) return threshold;
    if (!std::isfinite(term) || std::isnan(threshold)) return NOTHING;
    float bar = threshold - term;
    for (int step = 0; step < 4; ++step) {
        if (!(add_in_order(bar, term) > threshold)) return bar;
        bar = std::nextafter(bar, NOTHING);
    }
    return NOTHING;
}

// Whether the two-phase scan serves a top-k search: the level has a filter kernel for the code
// width, and the index is large enough next to k for the threshold to rise early.
bool two_phase_pays(const ScanSetup& setup, const BoundKernel& bound, std::uint64_t k) {
    return bound.blocks != nullptr && (bound.bits >> setup.bits & 1u) != 0 &&
           setup.n / FILTER_MIN_POSITIONS_PER_K >= k;
}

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
            complete_scores(setup, first + queries[i], pass_scores[i], run.positions);
            group.offer(queries[i], pass_scores[i], first_block * CODE_BLOCK, run.positions);
        }
    };
    std::vector<std::size_t> marked_blocks;
    marked_blocks.reserve(run_blocks);
    // One block of slots gathered from a run, for exact scoring of one query.
    std::vector<std::uint8_t> gathered(setup.block_bytes());
    float gathered_norms[CODE_BLOCK] = {};
    std::uint64_t gathered_positions[CODE_BLOCK];
    float gathered_scores[CODE_BLOCK];
    const auto score_gathered = [&](std::size_t q, std::size_t count) {
        const BlockRun run{gathered.data(), gathered_norms, 1, count, setup.dim, setup.bits};
        const float* pass_tables[1] = {tables.data() + q * setup.table_floats()};
        float* pass_scores[1] = {gathered_scores};
        setup.kernels.score(run, pass_tables, 1, pass_scores);
        complete_scores(setup, first + q, gathered_scores, count);
        group.offer_each(q, gathered_scores, gathered_positions, count);
    };
    for (BlockSpan span = setup.next_span(0, run_blocks); span.count != 0;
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
                covered[pass + i].threshold = threshold_before_mean(
                    group.threshold(q), setup.mean_terms ? setup.mean_terms[first + q] : 0.0f);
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

// Queries first .. first + count - 1 on one thread, walking the index run by run.
template <typename Sink>
void scan_query_group(const ScanSetup& setup, std::size_t first, std::size_t count,
                      const Sink& sink) {
    if constexpr (std::is_same_v<Sink, BestK>) {
        const BoundKernel bound = bound_kernel();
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
                complete_scores(setup, first + pass + i, pass_scores[i], run.positions);
                group.offer(pass + i, pass_scores[i], span.first * CODE_BLOCK, run.positions);
            }
        }
    }
    group.finish();
}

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
            complete_scores(setup, q, piece, run.positions);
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
    const float term = setup.mean_terms ? setup.mean_terms[q] : 0.0f;
    std::uint64_t piece_blocks =
        std::clamp<std::uint64_t>(FIRST_PIECE_PER_K_BLOCKS * code_blocks_for(sink.result.k),
                                  MIN_FIRST_PIECE_BLOCKS, SPLIT_PIECE_BLOCKS);
    for (std::uint64_t next = 0;;) {
        next = next_round(setup, next, pieces, piece_blocks, round, offsets);
        if (round.empty()) break;
        piece_blocks = std::min<std::uint64_t>(SPLIT_GROWTH * piece_blocks, SPLIT_PIECE_BLOCKS);
        query.threshold = threshold_before_mean(group.threshold(0), term);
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
                complete_scores(setup, q, piece + b * CODE_BLOCK, run.positions);
                group.offer(0, piece + b * CODE_BLOCK, (round[p].first + b) * CODE_BLOCK,
                            run.positions);
            });
        }
    }
    group.finish();
}

// One query on every thread: in two phases when the bound serves it, otherwise exactly.
template <typename Sink>
void scan_query_split(const ScanSetup& setup, std::size_t q, WorkerPool& workers,
                      const Sink& sink) {
    const float* row = setup.rows + q * setup.padded;
    AlignedFloats table(setup.table_floats());
    build_query_table(row, setup.dim, setup.bits, setup.centroids, table.data());
    if constexpr (std::is_same_v<Sink, BestK>) {
        const BoundKernel bound = bound_kernel();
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

// Every query through the sink: with fewer queries than threads each query is spread over all
// threads, otherwise groups of queries are.
template <typename Sink>
void scan_queries(const ScanSetup& setup, std::uint64_t nq, WorkerPool& workers, const Sink& sink) {
    const std::size_t threads = workers.thread_count();
    if (nq < threads) {
        for (std::uint64_t q = 0; q < nq; ++q) scan_query_split(setup, q, workers, sink);
        return;
    }
    // At least one group per thread, so that small batches still use every thread.
    const std::size_t group = std::clamp<std::size_t>((nq + threads - 1) / threads, 1, QUERY_GROUP);
    const std::size_t groups = (nq + group - 1) / group;
    workers.parallel_for(groups, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            const std::size_t first = g * group;
            scan_query_group(setup, first, std::min<std::size_t>(group, nq - first), sink);
        }
    });
}

// Rotated queries and what the scan reads of the index.
struct PreparedScan {
    std::uint64_t nq;
    std::vector<float> rows;   // empty when nothing is stored: nothing is scored then
    std::vector<float> terms;  // the mean term of each query, when the index has a mean
    ScanSetup setup;
};

// The steps every scan starts with, in the order that decides which fault a bad call reports:
// the dimension, the query count, then the caches.
PreparedScan prepare_scan(const IndexCore& index, const float* queries, std::size_t len,
                          const AllowedPositions* allowed) {
    const std::uint64_t dim = index.dim();
    if (dim == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim;
    check_equal(len, nq * dim);
    const BlockRotation& rotation = index.block_rotation();
    const std::vector<float>& levels = index.centroids();
    const WalshSigns& signs = index.walsh_signs();
    std::vector<float> rows;
    std::vector<float> terms;
    if (index.len() != 0) {
        rows = prepare_queries(queries, nq, dim, rotation, signs);
        if (index.mean()) terms = mean_terms(queries, nq, *index.mean());
    }
    const float* row_data = rows.data();
    const float* term_data = index.mean() ? terms.data() : nullptr;
    return {nq,
            std::move(rows),
            std::move(terms),
            {index.code_blocks().data(), index.norms().data(), index.len(), dim, index.bits(),
             levels.data(), row_data, rotation.padded_dim, scan_kernels(), allowed, term_data}};
}

SearchResult search_among(const IndexCore& index, const float* queries, std::size_t len,
                          std::uint64_t k, const AllowedPositions* allowed, WorkerPool* pool) {
    const PreparedScan prepared = prepare_scan(index, queries, len, allowed);
    const std::uint64_t candidates = allowed != nullptr ? allowed->count() : index.len();
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, candidates));
    SearchResult result = empty_result(prepared.nq, effective_k);
    if (candidates == 0) return result;
    std::atomic<std::uint64_t> exact_scored{0};
    const BestK sink{prepared.setup, result, exact_scored};
    scan_queries(prepared.setup, prepared.nq, pool ? *pool : WorkerPool::global(), sink);
    result.exact_scored = exact_scored.load();
    return result;
}

}  // namespace

SearchResult IndexCore::search(const float* queries, std::size_t len, std::uint64_t k,
                               WorkerPool* pool) const {
    return search_among(*this, queries, len, k, nullptr, pool);
}

SearchResult IndexCore::search_filtered(const float* queries, std::size_t len, std::uint64_t k,
                                        const AllowedPositions& allowed, WorkerPool* pool) const {
    check_equal(allowed.size(), n_, "allowed set of another size");
    return search_among(*this, queries, len, k, &allowed, pool);
}

RangeResult IndexCore::range_search(const float* queries, std::size_t len, float threshold,
                                    WorkerPool* pool) const {
    const PreparedScan prepared = prepare_scan(*this, queries, len, nullptr);
    std::vector<std::vector<Candidate>> hits(prepared.nq);
    if (n_ != 0) {
        const WithinRange sink{threshold, hits};
        scan_queries(prepared.setup, prepared.nq, pool ? *pool : WorkerPool::global(), sink);
    }

    RangeResult result;
    result.nq = prepared.nq;
    result.lims.reserve(add_or_bad_alloc(prepared.nq, 1));
    result.lims.push_back(0);
    for (const auto& row : hits) result.lims.push_back(result.lims.back() + row.size());
    result.scores.reserve(result.lims.back());
    result.indices.reserve(result.lims.back());
    for (auto& row : hits) {
        for (const Candidate& hit : row) {
            result.scores.push_back(hit.score);
            result.indices.push_back(hit.position);
        }
        std::vector<Candidate>().swap(row);
    }
    return result;
}

}  // namespace tessaly
