/*
 * Trains centroids from one seeded random stream: a sample is drawn, k-means++ picks starting
 * centres among its first vectors, then Lloyd rounds alternate between labelling vectors and
 * averaging them. The generator goes by reference through sampling and seeding, so the number and
 * order of draws are part of the result. Pool threads write separate elements, apart from one flag
 * in the input check that only ever turns false. That check runs first because later steps rely on
 * at least one list, one dimension and as many vectors as lists.
 */
#include "ivf/kmeans.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "ivf/nearest_centroid.h"
#include "ivf/seeded_draws.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Vectors per work item when the seeding updates their distances.
constexpr std::size_t SEED_CHUNK = 256;
// Coordinates per work item when the centroids move to their means, and values per work item of
// the finiteness check.
constexpr std::size_t MEAN_COORDINATES = 16;
constexpr std::size_t CHECK_CHUNK = std::size_t{1} << 16;

void check_training_input(const float* vectors, std::uint64_t n, std::uint64_t dim,
                          const KMeansOptions& options, WorkerPool& workers) {
    if (options.lists == 0) raise_fault("lists must be at least 1");
    // Labels are stored as uint32, so every list number has to fit one.
    if (options.lists > std::numeric_limits<std::uint32_t>::max()) {
        raise_fault("lists must be below 2^32");
    }
    if (dim == 0) raise_fault("dim must be at least 1");
    if (n < options.lists) {
        raise_fault("training needs at least " + std::to_string(options.lists) + " vectors (got " +
                    std::to_string(n) + ")");
    }
    const std::uint64_t values = mul_or_bad_alloc(n, dim);
    std::atomic<bool> finite{true};
    workers.parallel_for(
        (values + CHECK_CHUNK - 1) / CHECK_CHUNK, 1, [&](std::size_t begin, std::size_t end) {
            // The last chunk is usually short: 100000 values make two chunks, and the second stops
            // at 100000 instead of 131072.
            const std::uint64_t stop = std::min<std::uint64_t>(values, end * CHECK_CHUNK);
            for (std::uint64_t i = begin * CHECK_CHUNK; i < stop; ++i) {
                if (!std::isfinite(vectors[i])) finite = false;
            }
        });
    if (!finite) raise_fault("training vectors must be finite");
}

// The sampled vectors, back to back, in the order drawn.
std::vector<float> draw_sample(const float* vectors, std::uint64_t n, std::uint64_t dim,
                               std::uint64_t size, RotationRng& rng) {
    std::vector<float> sample(mul_or_bad_alloc(size, dim));
    // Taking everything uses no draws, so the seeding then starts at the head of the random
    // stream.
    if (size == n) {
        std::copy(vectors, vectors + n * dim, sample.begin());
        return sample;
    }
    const std::vector<std::uint64_t> picked = draw_distinct(rng, n, size);
    for (std::uint64_t i = 0; i < size; ++i) {
        std::copy(vectors + picked[i] * dim, vectors + (picked[i] + 1) * dim,
                  sample.begin() + i * dim);
    }
    return sample;
}

// distances[i] = min(distances[i], |x_i - centre|^2) for the m vectors of `transposed` (dim rows
// of m floats); each distance in float32 in coordinate order.
void lower_distances(const std::vector<float>& transposed, std::size_t m, std::size_t dim,
                     const float* centre, std::vector<float>& distances, WorkerPool& workers) {
    const std::size_t chunks = (m + SEED_CHUNK - 1) / SEED_CHUNK;
    workers.parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
        std::array<float, SEED_CHUNK> sums;
        for (std::size_t chunk = begin; chunk < end; ++chunk) {
            const std::size_t first = chunk * SEED_CHUNK;
            // With m = 600 there are three chunks, and the last covers 600 - 512 = 88 vectors.
            const std::size_t count = std::min(SEED_CHUNK, m - first);
            sums.fill(0.0f);
            for (std::size_t j = 0; j < dim; ++j) {
                const float* column = transposed.data() + j * m + first;
                const float c = centre[j];
                // Each vector has its own sum and the column is contiguous, so this loop can use
                // SIMD lanes without reordering the additions of any sum.
                for (std::size_t i = 0; i < count; ++i) {
                    const float diff = column[i] - c;
                    sums[i] = sums[i] + diff * diff;
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                distances[first + i] = std::min(distances[first + i], sums[i]);
            }
        }
    });
}

// The next centre's index: each vector with probability distances[i] / total.
std::size_t draw_weighted(const std::vector<float>& distances, RotationRng& rng) {
    double total = 0.0;
    for (const float d : distances) total += static_cast<double>(d);
    // A zero total means every vector coincides with a chosen centre, so no weights are left and
    // the draw falls back to uniform.
    if (!(total > 0.0)) return draw_below(rng, distances.size());
    // With distances 0, 1, 3 the total is 4; a draw of 0.5 gives target 2, and the running total
    // goes 1, 4, so index 2 is picked.
    const double target = draw_unit(rng) * total;
    double running = 0.0;
    std::size_t last_positive = 0;
    for (std::size_t i = 0; i < distances.size(); ++i) {
        // A zero could not carry the running total past the target; the skip matters for
        // last_positive, which must not name a vector that is already a centre.
        if (distances[i] <= 0.0f) continue;
        running += static_cast<double>(distances[i]);
        if (running > target) return i;
        last_positive = i;
    }
    return last_positive;  // only when rounding left the running total at or below the target
}

// k-means++ over the first m vectors of the sample.
std::vector<float> seed_centroids(const std::vector<float>& sample, std::size_t m, std::size_t dim,
                                  std::size_t lists, RotationRng& rng, WorkerPool& workers) {
    // Row j holds coordinate j of all m vectors, the layout lower_distances reads.
    std::vector<float> transposed(mul_or_bad_alloc(m, dim));
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < dim; ++j) transposed[j * m + i] = sample[i * dim + j];
    }
    std::vector<float> centroids(mul_or_bad_alloc(lists, dim));
    // Infinity lets the first centre's distances replace every entry through the min.
    std::vector<float> distances(m, std::numeric_limits<float>::infinity());
    std::size_t picked = draw_below(rng, m);
    for (std::size_t c = 0; c < lists; ++c) {
        // The first pick is uniform because no distance is finite yet.
        if (c > 0) picked = draw_weighted(distances, rng);
        float* centre = centroids.data() + c * dim;
        std::copy(sample.begin() + picked * dim, sample.begin() + (picked + 1) * dim, centre);
        // No draw follows the last centre, so its distances are not needed.
        if (c + 1 < lists) lower_distances(transposed, m, dim, centre, distances, workers);
    }
    return centroids;
}

// Gives every empty list the vector farthest from its centroid in the largest list.
void fill_empty_lists(std::vector<std::uint32_t>& labels, std::vector<float>& distances,
                      std::size_t lists) {
    std::vector<std::uint64_t> counts(lists, 0);
    for (const std::uint32_t label : labels) ++counts[label];
    for (std::size_t empty = 0; empty < lists; ++empty) {
        if (counts[empty] != 0) continue;
        // max_element returns the first maximum, so ties go to the lowest list. Counts 5, 0, 5, 0
        // become 4, 1, 5, 0 and then 4, 1, 4, 1.
        const std::size_t donor = static_cast<std::size_t>(
            std::max_element(counts.begin(), counts.end()) - counts.begin());
        // Taking a list's only vector would just move the gap. While there are at least as many
        // vectors as lists, as train_kmeans ensures, an empty list implies another with two or
        // more.
        if (counts[donor] < 2) return;
        std::size_t farthest = labels.size();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i] != donor) continue;
            // labels.size() stands for "none found yet"; the strict comparison keeps the lowest
            // vector on ties.
            if (farthest == labels.size() || distances[i] > distances[farthest]) farthest = i;
        }
        labels[farthest] = static_cast<std::uint32_t>(empty);
        // Alone in its list, the vector will be that list's mean, hence distance zero.
        distances[farthest] = 0.0f;
        --counts[donor];
        counts[empty] = 1;
    }
}

// Each centroid with vectors becomes their mean; a list without any keeps its centroid. The
// threads share the coordinates: each sum still runs over the sample in order.
void move_to_means(const std::vector<float>& sample, std::size_t dim,
                   const std::vector<std::uint32_t>& labels, std::vector<float>& centroids,
                   WorkerPool& workers) {
    const std::size_t lists = centroids.size() / dim;
    std::vector<double> sums(centroids.size(), 0.0);
    std::vector<std::uint64_t> counts(lists, 0);
    for (const std::uint32_t label : labels) ++counts[label];
    workers.parallel_for((dim + MEAN_COORDINATES - 1) / MEAN_COORDINATES, 1,
                         [&](std::size_t begin, std::size_t end) {
                             // Each item owns a range of coordinates in every list's sum, so
                             // threads never add to the same element. With dim = 40 the third item
                             // covers 32 to 39.
                             const std::size_t first = begin * MEAN_COORDINATES;
                             const std::size_t stop = std::min(dim, end * MEAN_COORDINATES);
                             for (std::size_t i = 0; i < labels.size(); ++i) {
                                 double* sum = sums.data() + std::size_t{labels[i]} * dim;
                                 const float* x = sample.data() + i * dim;
                                 for (std::size_t j = first; j < stop; ++j)
                                     sum[j] += static_cast<double>(x[j]);
                             }
                         });
    for (std::size_t c = 0; c < lists; ++c) {
        // Dividing by a zero count would turn the centroid into NaN.
        if (counts[c] == 0) continue;
        const double count = static_cast<double>(counts[c]);
        for (std::size_t j = 0; j < dim; ++j) {
            centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / count);
        }
    }
}

}  // namespace

std::vector<float> train_kmeans(const float* vectors, std::uint64_t n, std::uint64_t dim,
                                const KMeansOptions& options, WorkerPool* pool) {
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    check_training_input(vectors, n, dim, options, workers);
    const std::size_t lists = options.lists;
    RotationRng rng(options.seed);

    // A product too large for 64 bits certainly exceeds n, so n stands in for it.
    const std::uint64_t wanted = checked_mul(options.sample_per_list, lists).value_or(n);
    // 100 lists at 256 each want 25600, so n = 10000 gives m = 10000. The lower limit keeps one
    // vector per list even when sample_per_list is 0, and the check n >= lists keeps m within n.
    const std::size_t m = std::max<std::uint64_t>(lists, std::min(n, wanted));
    const std::vector<float> sample = draw_sample(vectors, n, dim, m, rng);

    const std::uint64_t seeding = checked_mul(options.seed_per_list, lists).value_or(m);
    std::vector<float> centroids =
        seed_centroids(sample, std::max<std::uint64_t>(lists, std::min<std::uint64_t>(m, seeding)),
                       dim, lists, rng, workers);

    // The squared lengths stay the same across rounds, so they are computed once. fill_empty_lists
    // compares different vectors, which the table's values alone cannot do because they leave this
    // term out.
    std::vector<float> norms(m);
    for (std::size_t i = 0; i < m; ++i) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) sum = sum + sample[i * dim + j] * sample[i * dim + j];
        norms[i] = sum;
    }
    std::vector<std::uint32_t> labels(m);
    std::vector<std::uint32_t> previous;
    std::vector<float> values(m);
    for (std::uint64_t round = 0; round < options.iterations; ++round) {
        // The table copies the centroids into its own layout, so it must be rebuilt after each
        // move.
        const CentroidTable table(centroids.data(), lists, dim);
        table.assign(sample.data(), m, labels.data(), values.data(), &workers);
        // |x - c|^2 = |x|^2 + 2v (ivf/nearest_centroid.h).
        for (std::size_t i = 0; i < m; ++i) values[i] = norms[i] + 2.0f * values[i];
        // Filling comes before the comparison so that both label sets are the ones means are taken
        // from. In the first round previous is empty and cannot match.
        fill_empty_lists(labels, values, lists);
        if (labels == previous) break;  // the centroids are already the means of these lists
        move_to_means(sample, dim, labels, centroids, workers);
        previous = labels;
    }
    return centroids;
}

}  // namespace tessaly
