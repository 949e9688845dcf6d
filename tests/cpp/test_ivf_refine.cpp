// Refinement of the inverted-file index: the second codes and the rescoring search. Rescored
// results equal a plain model (the candidates of the ordinary search, each scored again against
// reconstruct()'s refined vectors or the caller's rows in the documented float32 order, then
// sorted), bit for bit at every kernel level and thread count; the second codes survive removal,
// later adds and files; damaged refinement sections are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "forced_level.h"
#include "io/io_error.h"
#include "io/ivf_file.h"
#include "io_test_files.h"
#include "ivf/ivf_index.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::fault_of;
using test::ForcedLevel;
using test::gaussian;
using test::io_error_of;
using test::level_name;

// Checks the two ways search_rescored() can score its candidates again: against second codes kept
// in the index, and against rows the caller passes in a RescoreSource. refined_index() builds the
// index, and expect_model() repeats the rescoring by hand with search(), reconstruct() and
// plain_score(). Other tests follow the second codes through removal, adding and the file format.
// In refined_index() ids equal row numbers of the data, which the model needs to find a caller's
// row.
constexpr std::size_t DIM = 32;
constexpr std::size_t LISTS = 6;
constexpr std::size_t N = 300;

std::vector<float> clustered(std::size_t n, std::uint32_t seed) {
    // Seed 90 fixes the centres, so every call draws around the same six; only the noise follows
    // the caller's seed.
    const std::vector<float> centres = gaussian(LISTS * DIM, 90);
    std::vector<float> data = gaussian(n * DIM, seed);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < DIM; ++j) {
            data[i * DIM + j] = 3.0f * centres[(i % LISTS) * DIM + j] + 0.7f * data[i * DIM + j];
        }
    }
    return data;
}

// Ids 0 .. N - 1, so that row i of the data is the vector of id i.
IvfIndex refined_index(Metric metric, std::uint64_t refine_bits, Rotation rotation) {
    IvfIndex index(DIM, LISTS, 3, rotation, 7, metric);
    // This has to come before train(): a trained index refuses the call, as BadCallsFault checks.
    index.set_refine_bits(refine_bits);
    const std::vector<float> data = clustered(N, 2);
    index.train(data.data(), data.size(), KMeansOptions{});
    std::vector<std::uint64_t> ids(N);
    std::iota(ids.begin(), ids.end(), 0);
    index.add(data.data(), data.size(), ids.data(), ids.size());
    return index;
}

float plain_score(const float* q, const float* x, std::size_t width, Metric metric) {
    // The running sum goes from j = 0 upwards in float, one term at a time. A reordered or
    // double-precision sum could round differently and fail the bit comparison in expect_model().
    float sum = 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
        const float term =
            metric == Metric::SquaredL2 ? (q[j] - x[j]) * (q[j] - x[j]) : q[j] * x[j];
        sum = sum + term;
    }
    return sum;
}

// The model: the ordinary search's k * factor candidates, scored against `rows` (null: the
// refined vectors by reconstruct), best k by a plain stable sort.
void expect_model(const IvfIndex& index, const std::vector<float>& queries, std::uint64_t k,
                  std::uint64_t factor, ProbeRule probes, const float* rows,
                  const IvfRescoredResult& got, const std::string& what) {
    const bool distance = index.metric() == Metric::SquaredL2;
    const IvfSearchResult candidates =
        index.search(queries.data(), queries.size(), k * factor, probes);
    for (std::uint64_t q = 0; q < candidates.nq; ++q) {
        std::vector<std::pair<float, std::uint64_t>> scored;
        for (std::uint64_t i = 0; i < candidates.k; ++i) {
            const std::uint64_t id = candidates.ids[q * candidates.k + i];
            // Padding has no vector to score. It appears whenever k * factor exceeds what the
            // probed lists hold, such as 1200 wanted of 300 stored.
            if (id == EMPTY_SLOT) continue;
            const std::vector<float> refined = index.reconstruct(&id, 1);
            // A caller's row is found by id alone, so `rows` must hold DIM floats for each id up
            // to the largest candidate.
            const float* row = rows ? rows + id * DIM : refined.data();
            scored.push_back({plain_score(queries.data() + q * DIM, row, DIM, index.metric()), id});
        }
        // Stability makes equal scores keep the order of the first search, which is the tie order
        // the result's ids must show.
        std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
            return distance ? a.first < b.first : a.first > b.first;
        });
        for (std::uint64_t i = 0; i < k; ++i) {
            const float score = got.result.scores[q * k + i];
            const std::uint64_t id = got.result.ids[q * k + i];
            // Fewer candidates than k leave the tail empty: with k = 400, at least ranks 300 to
            // 399 must hold EMPTY_SLOT. The score beside an empty id is not compared.
            if (i >= scored.size()) {
                EXPECT_EQ(id, EMPTY_SLOT) << what;
                continue;
            }
            ASSERT_EQ(std::memcmp(&score, &scored[i].first, sizeof score), 0)
                << what << " query " << q << " rank " << i;
            ASSERT_EQ(id, scored[i].second) << what << " query " << q << " rank " << i;
        }
    }
    EXPECT_EQ(got.missing_id, EMPTY_SLOT) << what;
}

class RefineLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(RefineLevels, RescoringEqualsTheModelAtEveryThreadCount) {
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    // Seed 2 again gives the very vectors refined_index() stored, so row i belongs to id i.
    const std::vector<float> data = clustered(N, 2);
    const std::vector<float> queries = clustered(7, 3);
    WorkerPool one(1), three(3);
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        for (const std::uint64_t refine_bits : {2u, 4u}) {
            const IvfIndex index = refined_index(metric, refine_bits, Rotation::Rotor3);
            for (const ProbeRule probes : {ProbeRule{2, false}, ProbeRule{0, true}}) {
                // With factor 3 these ask for 3, 30 and 1200 candidates; the last is more than the
                // 300 vectors stored, so it brings in the padding.
                for (const std::uint64_t k : {1u, 10u, 400u}) {
                    for (WorkerPool* pool : {&one, &three}) {
                        const std::string what = level_name(GetParam()) + " metric " +
                                                 std::to_string(int(metric)) + " refine " +
                                                 std::to_string(refine_bits) + " k " +
                                                 std::to_string(k) + (probes.exact ? " exact" : "");
                        // In order: use the caller's rows, their data, the number of rows, their
                        // width, and whether to normalise them first. A default RescoreSource uses
                        // the second codes instead.
                        const RescoreSource rows{true, data.data(), N, DIM, false};
                        expect_model(
                            index, queries, k, 3, probes, nullptr,
                            index.search_rescored(queries.data(), queries.size(), k, probes, 3,
                                                  RescoreSource{}, nullptr, pool),
                            what + " refined");
                        expect_model(index, queries, k, 3, probes, data.data(),
                                     index.search_rescored(queries.data(), queries.size(), k,
                                                           probes, 3, rows, nullptr, pool),
                                     what + " rows");
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RefineLevels, ::testing::ValuesIn(ALL_LEVELS),
                         [](const auto& info) { return level_name(info.param); });

// The second code brings the reconstruction much nearer the vectors, more with more bits.
TEST(IvfRefine, SecondCodeShrinksTheError) {
    const std::vector<float> data = clustered(N, 2);
    std::vector<std::uint64_t> ids(N);
    std::iota(ids.begin(), ids.end(), 0);
    // Infinity lets the index without second codes pass as the baseline for the rest.
    double previous = INFINITY;
    for (const std::uint64_t refine_bits : {0u, 2u, 3u, 4u}) {
        IvfIndex index(DIM, LISTS, 3, Rotation::Rotor3, 7);
        // Zero means no second code here, and the call is left out because set_refine_bits() takes
        // 2, 3 or 4.
        if (refine_bits != 0) index.set_refine_bits(refine_bits);
        index.train(data.data(), data.size(), KMeansOptions{});
        index.add(data.data(), data.size(), ids.data(), ids.size());
        const std::vector<float> rows = index.reconstruct(ids.data(), ids.size());
        double error = 0.0;
        for (std::size_t i = 0; i < rows.size(); ++i) error += std::abs(rows[i] - data[i]);
        // Each added code must cut the error below 0.6 of the one before, so with 4 bits it is
        // under 0.6 * 0.6 * 0.6 = 0.216 of the plain index's.
        EXPECT_LT(error, refine_bits == 0 ? previous : 0.6 * previous) << refine_bits;
        previous = error;
    }
}

TEST(IvfRefine, CallersRowsAreNormalisedAndMissingRowsReported) {
    const IvfIndex index = refined_index(Metric::InnerProduct, 4, Rotation::WalshRotor3);
    std::vector<float> data = clustered(N, 2);
    const std::vector<float> queries = clustered(3, 4);
    std::vector<float> units(data.size());
    for (std::size_t i = 0; i < N; ++i) {
        // Squares are summed in double, and the scale is rounded to float once before the
        // multiplication. The model needs these roundings in this order, since its scores are
        // compared bit for bit.
        double squares = 0.0;
        for (std::size_t j = 0; j < DIM; ++j)
            squares += double{data[i * DIM + j]} * data[i * DIM + j];
        const float scale = static_cast<float>(1.0 / std::sqrt(squares));
        for (std::size_t j = 0; j < DIM; ++j) units[i * DIM + j] = data[i * DIM + j] * scale;
    }
    // The raw rows go in with the normalise flag set, while the model gets `units`, already
    // scaled; equal bits show that the flag does that same scaling.
    const IvfRescoredResult got =
        index.search_rescored(queries.data(), queries.size(), 5, ProbeRule{3, false}, 4,
                              RescoreSource{true, data.data(), N, DIM, true});
    expect_model(index, queries, 5, 4, ProbeRule{3, false}, units.data(), got, "normalised");
    // Rows for ids below 150 only: the least candidate id at or beyond is reported.
    const IvfRescoredResult short_rows =
        index.search_rescored(queries.data(), queries.size(), 5, ProbeRule{0, true}, 4,
                              RescoreSource{true, data.data(), 150, DIM, false});
    // k = 20 is 5 * 4, so these are the candidates the rescoring above looked up rows for.
    const IvfSearchResult candidates =
        index.search(queries.data(), queries.size(), 20, ProbeRule{0, true});
    // Starting from EMPTY_SLOT gives the expected answer when no id is too large, and empty
    // entries in the results cannot lower it.
    std::uint64_t least = EMPTY_SLOT;
    for (const std::uint64_t id : candidates.ids) {
        if (id >= 150) least = std::min(least, id);
    }
    EXPECT_EQ(short_rows.missing_id, least);
}

// Removing and adding keep every vector's second code with it: the refined vectors of the ids
// left are those of an index that never held the removed ones.
TEST(IvfRefine, RemoveAndAddKeepEachVectorsSecondCode) {
    IvfIndex index = refined_index(Metric::SquaredL2, 3, Rotation::Rotor3);
    std::vector<std::uint64_t> gone;
    for (std::uint64_t id = 0; id < N; id += 3) gone.push_back(id);
    std::vector<std::uint64_t> kept;
    for (std::uint64_t id = 0; id < N; ++id) {
        if (id % 3 != 0) kept.push_back(id);
    }
    const std::vector<float> before = index.reconstruct(kept.data(), kept.size());
    index.remove(gone.data(), gone.size());
    EXPECT_EQ(index.reconstruct(kept.data(), kept.size()), before);
    const std::vector<float> more = clustered(20, 9);
    std::vector<std::uint64_t> new_ids(20);
    // From 1000 on, clear of the ids 0 to 299 used before.
    std::iota(new_ids.begin(), new_ids.end(), 1000);
    index.add(more.data(), more.size(), new_ids.data(), new_ids.size());
    EXPECT_EQ(index.reconstruct(kept.data(), kept.size()), before);
    // Second codes are kept list by list beside the first ones, so a length that differs means
    // some vector has lost its partner.
    for (std::uint64_t l = 0; l < LISTS; ++l) {
        EXPECT_EQ(index.refine_list(l).len(), index.list(l).len());
    }
}

TEST(IvfRefine, BadCallsFault) {
    IvfIndex plain(DIM, LISTS, 4, Rotation::Rotor3);
    // The refused call leaves `plain` without refinement, which the last check of this test relies
    // on.
    EXPECT_EQ(fault_of([&] { plain.set_refine_bits(5); }), "bits must be 2, 3, or 4");
    const IvfIndex index = refined_index(Metric::InnerProduct, 4, Rotation::Rotor3);
    const std::vector<float> queries = clustered(2, 4);
    const auto rescored = [&](std::uint64_t k, std::uint64_t factor, RescoreSource source) {
        index.search_rescored(queries.data(), queries.size(), k, ProbeRule{1, false}, factor,
                              source);
    };
    EXPECT_EQ(fault_of([&] { rescored(5, 0, {}); }), "refine factor must be at least 1");
    // 2^31 * 4 is 2^33, so the check has to come before results of that size are allocated.
    EXPECT_EQ(fault_of([&] { rescored(std::uint64_t{1} << 31, 4, {}); }),
              "k * refine factor must be at most 2^32");
    // Two rows of 40 floats would be 80, but `queries` holds 64, so the width has to be refused
    // before the rows are read.
    EXPECT_EQ(
        fault_of([&] { rescored(5, 2, RescoreSource{true, queries.data(), 2, DIM + 8, false}); }),
        "rows wider than the index's dim");
    IvfIndex trained = refined_index(Metric::InnerProduct, 2, Rotation::Rotor3);
    EXPECT_EQ(fault_of([&] { trained.set_refine_bits(4); }),
              "refinement must be set before training");
    const std::vector<float> data = clustered(N, 2);
    plain.train(data.data(), data.size(), KMeansOptions{});
    EXPECT_EQ(fault_of([&] {
                  plain.search_rescored(queries.data(), queries.size(), 3, ProbeRule{1, false}, 2,
                                        RescoreSource{});
              }),
              "index has no refinement codes");
}

// --- files --------------------------------------------------------------------------------------

TEST(IvfRefineFile, RoundTripsAndAnswersAsTheWrittenIndex) {
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        IvfIndex index = refined_index(metric, 4, Rotation::WalshRotor3);
        const std::uint64_t gone[] = {4, 40, 41};
        index.remove(gone, 3);
        const test::Bytes bytes = ivf_file_bytes(index);
        EXPECT_EQ(bytes[4], 2);   // version
        EXPECT_EQ(bytes[33], 4);  // refine bits
        const IvfIndex loaded = read_ivf_bytes(bytes);
        // Writing the loaded index must give back every byte, which also covers fields that no
        // search reads.
        EXPECT_EQ(ivf_file_bytes(loaded), bytes);
        EXPECT_EQ(loaded.refine_bits(), 4u);
        const std::vector<float> queries = clustered(5, 6);
        for (const ProbeRule probes : {ProbeRule{2, false}, ProbeRule{0, true}}) {
            const IvfRescoredResult a = index.search_rescored(queries.data(), queries.size(), 7,
                                                              probes, 4, RescoreSource{});
            const IvfRescoredResult b = loaded.search_rescored(queries.data(), queries.size(), 7,
                                                               probes, 4, RescoreSource{});
            EXPECT_EQ(std::memcmp(a.result.scores.data(), b.result.scores.data(),
                                  a.result.scores.size() * sizeof(float)),
                      0);
            EXPECT_EQ(a.result.ids, b.result.ids);
        }
    }
    // Untrained: the header alone, refine bits kept.
    IvfIndex untrained(DIM, LISTS, 2, Rotation::Rotor3);
    untrained.set_refine_bits(3);
    const IvfIndex again = read_ivf_bytes(ivf_file_bytes(untrained));
    EXPECT_EQ(again.refine_bits(), 3u);
    EXPECT_FALSE(again.is_trained());
    // Without refinement the file stays version 1.
    IvfIndex plain(DIM, LISTS, 2, Rotation::Rotor3);
    EXPECT_EQ(ivf_file_bytes(plain)[4], 1);
}

TEST(IvfRefineFile, DamageIsRefused) {
    const IvfIndex index = refined_index(Metric::InnerProduct, 3, Rotation::Rotor3);
    const test::Bytes bytes = ivf_file_bytes(index);
    // Steps of 7 cut in the header as well as in the data, starting with an empty file; each cut
    // leaves at least one byte missing.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
        const test::Bytes cut_bytes(bytes.begin(), bytes.begin() + cut);
        EXPECT_EQ(io_error_of([&] { read_ivf_bytes(cut_bytes); }), "failed to fill whole buffer")
            << cut;
    }
    // One bit is flipped in every fifth byte. As 5 and 8 share no factor, at % 8 goes through all
    // eight bit positions. The message depends on the field hit, so any IoError will do.
    for (std::size_t at = 0; at < bytes.size(); at += 5) {
        test::Bytes changed = bytes;
        changed[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        EXPECT_NE(io_error_of([&] { read_ivf_bytes(changed); }), "<no IoError>") << at;
    }
    // The message names the value, so byte 33 has to be judged before the damage to the file as a
    // whole is reported. Zero is refused too: a version 2 file must have a second code.
    for (const std::uint8_t bits : {0, 1, 5}) {
        test::Bytes changed = bytes;
        changed[33] = bits;
        EXPECT_EQ(io_error_of([&] { read_ivf_bytes(changed); }),
                  "invalid refine bits in TSIF file: " + std::to_string(bits));
    }
    // A version 1 file whose header claims a second code is damaged as a whole.
    test::Bytes relabelled = bytes;
    relabelled[4] = 1;
    EXPECT_NE(io_error_of([&] { read_ivf_bytes(relabelled); }), "<no IoError>");
}

}  // namespace
}  // namespace tessaly
