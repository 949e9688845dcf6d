// The kernels one by one: score, selection, parallel encoding and dispatch, each level against
// the scalar level.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "forced_level.h"
#include "index/bound_table.h"
#include "index/code_blocks.h"
#include "index/index_core.h"
#include "index/select_scores.h"
#include "kernels/dispatch.h"
#include "kernels/query_tables.h"
#include "reference_scan.h"
#include "rotation/walsh.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

// Scores come first: the same packed codes are scored at the scalar level, then at each level that
// can be forced, and the results compared as raw bytes. Selection is checked against plain
// insertion, and encoding by comparing whole indexes built from the same vectors. The kernel level
// is shared state behind kernels(), so a table must be fetched after the level is set, and a test
// that calls set_kernel_level directly ends with reset_kernel_level. Levels that cannot be forced
// on the running machine are skipped, so how much is covered depends on the CPU.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();

using test::ALL_LEVELS;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// The score kernels directly, on one run with a partial last block, for every number of queries
// that one call serves; padding slots are not compared.
TEST(KernelScores, EveryQueryCountMatchesTheScalarLevel) {
    std::mt19937 rng(3);
    for (std::size_t bits : {2, 3, 4}) {
        const std::size_t dim = 40;
        const std::size_t blocks = 6;
        // Five slots short of six full blocks. The code and score buffers are still sized for
        // whole blocks, while the comparisons stop at positions.
        const std::size_t positions = blocks * CODE_BLOCK - 5;
        std::vector<std::uint8_t> codes(blocks * code_block_bytes(dim, bits));
        for (auto& byte : codes) byte = static_cast<std::uint8_t>(rng());
        const std::vector<float> norms = gaussian(positions, 4);
        std::vector<std::vector<float>> tables(MAX_PASS_QUERIES);
        // Sixteen values cover the widest case, 1 << 4 codes at 4 bits.
        std::vector<float> centroids = gaussian(16, 5);
        for (std::size_t q = 0; q < MAX_PASS_QUERIES; ++q) {
            tables[q].resize(dim * TABLE_WIDTH);
            // A different seed per query gives each its own table, so a kernel that mixed up two
            // queries would produce differing scores.
            const std::vector<float> row = gaussian(dim, 20 + q);
            build_query_table(row.data(), dim, bits, centroids.data(), tables[q].data());
        }
        // The run holds bare pointers into codes and norms, so both vectors must stay alive and
        // must not be resized while it is in use.
        const BlockRun run{codes.data(), norms.data(), blocks, positions, dim, bits, nullptr};
        // Queries across the lanes: the same scores from one lane table for up to 16 queries.
        std::vector<std::vector<float>> lane_rows;
        std::vector<std::vector<float>> lane_tables;
        for (std::size_t q = 0; q < QUERY_LANES; ++q) {
            lane_rows.push_back(gaussian(dim, 40 + q));
            // These ordinary per-query tables are built from the same rows as the lane table
            // below; they give the scalar scores that the lane kernel has to reproduce.
            lane_tables.emplace_back(dim * TABLE_WIDTH);
            build_query_table(lane_rows[q].data(), dim, bits, centroids.data(),
                              lane_tables[q].data());
        }
        // One lane, a partly used table and 16 lanes. Lanes from count upwards keep the zeros the
        // table was created with.
        for (std::size_t count : {1, 12, 16}) {
            // Each lane has an entry for every pair of dimension and code value: at 3 bits that is
            // 40 << 3 = 320 entries, times QUERY_LANES.
            std::vector<float> lane_table((dim << bits) * QUERY_LANES, 0.0f);
            std::vector<const float*> table_pointers;
            std::vector<std::vector<float>> expected(count,
                                                     std::vector<float>(blocks * CODE_BLOCK));
            std::vector<std::vector<float>> actual(count, std::vector<float>(blocks * CODE_BLOCK));
            std::vector<float*> expected_pointers;
            std::vector<float*> actual_pointers;
            for (std::size_t q = 0; q < count; ++q) {
                fill_lane_table(lane_rows[q].data(), dim, bits, centroids.data(), q,
                                lane_table.data());
                table_pointers.push_back(lane_tables[q].data());
                expected_pointers.push_back(expected[q].data());
                actual_pointers.push_back(actual[q].data());
            }
            // The expected scores are computed before the level loop, one query per call through
            // the ordinary score kernel, so they do not depend on the lane layout being tested.
            ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
            for (std::size_t q = 0; q < count; ++q) {
                kernels().score(run, &table_pointers[q], 1, &expected_pointers[q]);
            }
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                // score_lanes may be null, as a level need not provide it. The check has to follow
                // the forcing, because kernels() returns the table of the level now active.
                if (!forced.ok() || kernels().score_lanes == nullptr) continue;
                kernels().score_lanes(run, lane_table.data(), count, actual_pointers.data());
                for (std::size_t q = 0; q < count; ++q) {
                    // Comparing bytes is stricter than comparing floats: it tells 0.0f from -0.0f
                    // and accepts a NaN only with the same bits.
                    EXPECT_EQ(0, std::memcmp(expected[q].data(), actual[q].data(),
                                             positions * sizeof(float)))
                        << "bits " << bits << " lanes " << count << " level " << level_name(level);
                }
            }
        }
        for (std::size_t count = 1; count <= MAX_PASS_QUERIES; ++count) {
            std::vector<const float*> table_pointers;
            for (std::size_t q = 0; q < count; ++q) table_pointers.push_back(tables[q].data());
            std::vector<std::vector<float>> expected(count,
                                                     std::vector<float>(blocks * CODE_BLOCK));
            std::vector<float*> expected_pointers;
            for (auto& e : expected) expected_pointers.push_back(e.data());
            // Set again for every count, so that the expected scores come from the scalar kernel
            // whatever level was active before.
            ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
            kernels().score(run, table_pointers.data(), count, expected_pointers.data());
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                if (!forced.ok()) continue;
                // Fresh zeroed buffers for each level, so scores left by the previous level cannot
                // pass for this one's.
                std::vector<std::vector<float>> actual(count,
                                                       std::vector<float>(blocks * CODE_BLOCK));
                std::vector<float*> actual_pointers;
                for (auto& a : actual) actual_pointers.push_back(a.data());
                kernels().score(run, table_pointers.data(), count, actual_pointers.data());
                for (std::size_t q = 0; q < count; ++q) {
                    EXPECT_EQ(0, std::memcmp(expected[q].data(), actual[q].data(),
                                             positions * sizeof(float)))
                        << "bits " << bits << " queries " << count << " level "
                        << level_name(level);
                }
            }
        }
    }
    // Undoes the direct set_kernel_level calls above; the dispatch test below begins by expecting
    // the best level to be active.
    reset_kernel_level();
}

// Selection fed in pieces, with ties, NaNs and infinities: the bulk pre-test must never drop a
// candidate that insert would take, however the threshold moves.
TEST(KernelSelect, MatchesInsertingOneByOne) {
    std::mt19937 rng(4);
    const float specials[] = {NAN_VALUE, INF, -INF, 0.0f, -0.0f, 1.0f, 1.0f, 2.0f};
    for (std::size_t k : {1, 2, 10, 20, 21, 50}) {
        std::vector<float> scores(1000);
        for (auto& s : scores) {
            const unsigned pick = rng() % 16;
            // About half the scores are specials. The rest are multiples of 1/8 from 0 to 24.875,
            // for example 13 / 8 = 1.625, which floats hold exactly; with only 200 such values
            // among 1000 scores, ties are certain.
            s = pick < 8 ? specials[pick] : static_cast<float>(rng() % 200) / 8.0f;
        }
        CandidateBuffer expected(k);
        // The expected result uses insert alone, in order of position, without going through
        // select_scores.
        for (std::size_t i = 0; i < scores.size(); ++i) expected.insert(scores[i], i);
        const std::vector<Candidate> wanted = expected.finish();
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            CandidateBuffer best(k);
            // Pieces of 137 give seven full ones and a last one of 41 starting at 959. The same
            // buffer carries its candidates from piece to piece, and start is passed on so that
            // positions count from the beginning of scores, not of the piece.
            for (std::size_t start = 0; start < scores.size(); start += 137) {
                const std::size_t count = std::min<std::size_t>(137, scores.size() - start);
                select_scores(kernels(), scores.data() + start, count, start, best);
            }
            const std::vector<Candidate>& got = best.finish();
            ASSERT_EQ(wanted.size(), got.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                // An ordinary float comparison would fail on matching NaNs and miss a swapped zero
                // sign.
                EXPECT_EQ(0, std::memcmp(&wanted[i].score, &got[i].score, sizeof(float)))
                    << "k " << k << " entry " << i << " level " << level_name(level);
                // With tied scores, only the position shows whether the same candidate was kept
                // and in the same order.
                EXPECT_EQ(wanted[i].position, got[i].position)
                    << "k " << k << " entry " << i << " level " << level_name(level);
            }
        }
    }
}

// Whole blocks of one add are shared by the threads; the split must not show in the codes.
TEST(KernelEncoding, ParallelAddMatchesTheScalarLevel) {
    const std::size_t dim = 24;
    // 3 * 64 * 16 + 13 = 3085 vectors of 24 floats.
    const std::vector<float> data = gaussian(3 * 64 * 16 * dim + 13 * dim, 17);
    WorkerPool three(3);
    IndexCore expected(dim, 3, Rotation::Iso4);
    {
        // The inner scope ends the forced scalar level before the second index is encoded.
        ForcedLevel forced(KernelLevel::Scalar);
        expected.add(data.data(), data.size(), &three);
    }
    IndexCore actual(dim, 3, Rotation::Iso4);
    // The same 3085 vectors arrive as 7 and then 3078, where the expected index took them in one
    // call, so the codes must not depend on where one add ends and the next begins.
    actual.add(data.data(), 7 * dim, &three);
    actual.add(data.data() + 7 * dim, data.size() - 7 * dim, &three);
    EXPECT_EQ(expected.codes(), actual.codes());
    EXPECT_EQ(test::values_of(expected.norms()), test::values_of(actual.norms()));
}

TEST(KernelDispatch, ScalarIsAlwaysAvailableAndTheBestLevelIsSupported) {
    EXPECT_TRUE(kernel_level_supported(KernelLevel::Scalar));
    EXPECT_TRUE(kernel_level_supported(best_kernel_level()));
    EXPECT_EQ(kernels().level, best_kernel_level());
    // An assertion rather than an expectation, since the next check means nothing if the switch
    // failed.
    ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
    EXPECT_EQ(kernels().level, KernelLevel::Scalar);
    reset_kernel_level();
    EXPECT_EQ(kernels().level, best_kernel_level());
}

}  // namespace
}  // namespace tessaly
