/*
 * Builds the expected result of a search with plain float32 loops and holds the index's own search
 * against it under different kernel levels and thread counts. The reference path repeats the query
 * preparation (centring for distances, Walsh stage, block rotation), then gives one rotated row at
 * a time to a reference scan. The checking path forces a level, searches a batch and a single
 * query, and compares scores by their bits. There are two yardsticks: the reference, where NaN
 * bits may differ, and the scalar level, where they must agree. A forced level is a scoped object,
 * so a search has to run while it lives.
 */
#include "level_search_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "forced_level.h"
#include "reference_scan.h"
#include "rotation/walsh.h"
#include "support/worker_pool.h"

namespace tessaly::test {

// q.m of one query, every product and sum in float32, in coordinate order.
namespace {

// Takes the query before the Walsh stage and rotation, in the coordinates of the mean. Without a
// mean the result is empty rather than 0, so the scan skips the addition: adding +0 to a score of
// -0 would give +0 and change its bits.
std::optional<float> reference_mean_term(const IndexCore& core, const float* query) {
    if (!core.mean()) return std::nullopt;
    float term = 0.0f;
    for (std::size_t j = 0; j < core.dim(); ++j) term = term + query[j] * (*core.mean())[j];
    return term;
}

// The queries of a distance search centred on the index's mean (a copy when it has none).
std::vector<float> reference_centred(const IndexCore& core, const float* queries, std::size_t nq) {
    std::vector<float> centred(queries, queries + nq * core.dim());
    if (core.mean()) {
        // The index runs over all queries laid end to end, and the remainder picks the coordinate:
        // with dim 8, element 17 is coordinate 1 of query 2.
        for (std::size_t i = 0; i < centred.size(); ++i)
            centred[i] = centred[i] - (*core.mean())[i % core.dim()];
    }
    return centred;
}

}  // namespace

SearchResult reference_search(const IndexCore& core, const float* given, std::size_t nq,
                              std::uint64_t k, Metric metric) {
    const bool distance = metric == Metric::SquaredL2;
    const std::vector<float> centred = reference_centred(core, given, nq);
    const float* queries = distance ? centred.data() : given;
    const BlockRotation& rotation = core.block_rotation();
    const WalshSigns& signs = core.walsh_signs();
    const std::size_t dim = core.dim();
    // k is capped at the number of stored vectors and then raised to at least 1: k = 10 over 3
    // vectors gives 3, while k = 0 or an empty index gives 1.
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, core.len()));
    // Rows are padded_dim wide, which can exceed dim, and start at zero so that the coordinates
    // past dim hold no stray values when the blocks are applied.
    std::vector<float> rows(nq * rotation.padded_dim, 0.0f);
    for (std::size_t q = 0; q < nq; ++q) {
        float* row = rows.data() + q * rotation.padded_dim;
        std::copy(queries + q * dim, queries + (q + 1) * dim, row);
        // The Walsh stage covers only the dim real coordinates and must come before the block
        // rotation; the two do not commute.
        if (signs) apply_walsh_stage(row, dim, *signs);
    }
    apply_block_rotation(rotation, rows.data(), nq);

    const std::vector<std::uint8_t> codes = core.codes();
    SearchResult result;
    result.nq = nq;
    result.k = effective_k;
    for (std::size_t q = 0; q < nq; ++q) {
        CandidateBuffer best(effective_k);
        const float* row = rows.data() + q * rotation.padded_dim;
        if (distance) {
            // The squared length comes from the centred query before rotation, added up in
            // coordinate order. Taking it from the rotated row would round differently and break
            // the bit comparison.
            float squared = 0.0f;
            for (std::size_t j = 0; j < dim; ++j)
                squared = squared + queries[q * dim + j] * queries[q * dim + j];
            reference_scan_l2(core, codes, row, -squared, best);
        } else {
            // In this branch queries is the caller's uncentred array, so the mean enters as a
            // separate term.
            reference_scan(core, codes, row, best, reference_mean_term(core, queries + q * dim));
        }
        for (const Candidate& c : best.finish()) {
            // A distance is -key, a zero reported as +0.
            const float value = distance ? -c.score : c.score;
            result.scores.push_back(distance && value == 0.0f ? 0.0f : value);
            result.indices.push_back(c.position);
        }
    }
    return result;
}

// A failed ASSERT leaves only this function, so the caller goes on to its next comparison. The
// size check has to precede the loop, which indexes both score arrays with one counter.
void expect_identical(const SearchResult& expected, const SearchResult& actual,
                      const std::string& what, NanBits nan_bits) {
    ASSERT_EQ(expected.nq, actual.nq) << what;
    ASSERT_EQ(expected.k, actual.k) << what;
    ASSERT_EQ(expected.scores.size(), actual.scores.size()) << what;
    for (std::size_t i = 0; i < expected.scores.size(); ++i) {
        std::uint32_t wanted;
        std::uint32_t got;
        // Scores are compared as integers because float equality would accept +0 for -0 and would
        // reject a NaN against itself.
        std::memcpy(&wanted, &expected.scores[i], sizeof wanted);
        std::memcpy(&got, &actual.scores[i], sizeof got);
        const bool both_nan = std::isnan(expected.scores[i]) && std::isnan(actual.scores[i]);
        if (wanted != got && !(both_nan && nan_bits == NanBits::MayDiffer)) {
            ADD_FAILURE() << what << ": score " << i << " has bits " << std::hex << got
                          << " instead of " << wanted;
            // One differing score is reported per search; the positions are still compared
            // afterwards.
            break;
        }
    }
    EXPECT_EQ(expected.indices, actual.indices) << what;
}

void expect_all_levels_match(const IndexCore& core, const std::vector<float>& queries,
                             const std::vector<std::uint64_t>& ks, const std::string& what,
                             std::initializer_list<std::size_t> thread_counts, Metric metric) {
    // The queries must hold at least one whole query, since the single-query checks read the first
    // dim floats whatever nq is.
    const std::size_t nq = queries.size() / core.dim();
    std::vector<std::unique_ptr<WorkerPool>> pools;
    for (std::size_t threads : thread_counts)
        pools.push_back(std::make_unique<WorkerPool>(threads));
    for (std::uint64_t k : ks) {
        const SearchResult expected = reference_search(core, queries.data(), nq, k, metric);
        const SearchResult expected_one = reference_search(core, queries.data(), 1, k, metric);
        SearchResult scalar;
        SearchResult scalar_one;
        {
            // The inner block ends the forced scalar level before the loop below forces another
            // one.
            ForcedLevel forced(KernelLevel::Scalar);
            WorkerPool one(1);
            scalar = core.search(metric, queries.data(), queries.size(), k, &one);
            scalar_one = core.search(metric, queries.data(), core.dim(), k, &one);
        }
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            // A level that cannot be forced here is skipped without a failure, so a passing run
            // says nothing about that level.
            if (!forced.ok()) continue;
            for (const auto& owned : pools) {
                WorkerPool* pool = owned.get();
                const std::string label = what + " k=" + std::to_string(k) + " level " +
                                          level_name(level) + " threads " +
                                          std::to_string(pool->thread_count());
                const SearchResult batch =
                    core.search(metric, queries.data(), queries.size(), k, pool);
                expect_identical(expected, batch, label, NanBits::MayDiffer);
                expect_identical(scalar, batch, label + " against the scalar level",
                                 NanBits::MustAgree);
                // One query alone takes the shared-query path when there are several threads.
                const SearchResult single =
                    core.search(metric, queries.data(), core.dim(), k, pool);
                expect_identical(expected_one, single, label + " nq=1", NanBits::MayDiffer);
                expect_identical(scalar_one, single, label + " nq=1 against the scalar level",
                                 NanBits::MustAgree);
            }
        }
    }
}

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
    return "dim" + std::to_string(info.param.dim) + "_bits" + std::to_string(info.param.bits) +
           "_" + std::string(canonical_name(info.param.rotation));
}

std::vector<Shape> all_shapes() {
    std::vector<Shape> shapes;
    for (std::size_t dim : {8, 24, 40, 64, 128, 136, 1024}) {
        for (std::size_t bits : {2, 3, 4}) {
            for (Rotation rotation :
                 {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4, Rotation::WalshRotor3}) {
                // A power of two has no bit in common with its predecessor: 64 & 63 is 0, but 24 &
                // 23 is 16. Dims 24, 40 and 136 are therefore left out for this rotation, which
                // leaves 75 of the 84 combinations.
                if (rotation == Rotation::WalshRotor3 && (dim & (dim - 1)) != 0) continue;
                shapes.push_back({dim, bits, rotation});
            }
        }
    }
    return shapes;
}

}  // namespace tessaly::test
