// Seeded k-means: the same vectors, lists and seed give the same centroids on every machine,
// kernel level and thread count.
//
//   1. Sample: at most sample_per_list * lists of the vectors, drawn without repetition from the
//      seeded stream (all of them when there are no more), in the order drawn.
//   2. Seed: k-means++ over the first seed_per_list * lists sampled vectors: the first centre
//      uniformly, each next one with probability proportional to its squared distance to the
//      nearest centre so far (distances in float32, coordinate order; their running total in
//      float64, vector order).
//   3. Lloyd iterations over the whole sample: each vector to its nearest centroid
//      (ivf/nearest_centroid.h); an empty list takes, in list order, the vector farthest from its
//      centroid in the currently largest list (lowest list and vector on ties); each centroid
//      becomes the mean of its vectors, summed in float64 in sample order and rounded once to
//      float32. Stops after `iterations` rounds or when no vector changes list.
// Every float32 operation is a separate multiply or add (no fused multiply-add) and every sum
// runs in a fixed order, so no step depends on the threads that share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rotation/rng.h"

namespace tessaly {

class WorkerPool;

struct KMeansOptions {
    std::uint64_t lists = 0;
    std::uint64_t seed = DEFAULT_SEED;
    std::uint64_t iterations = 10;
    std::uint64_t sample_per_list = 256;
    std::uint64_t seed_per_list = 8;
};

// The centroids, lists rows of dim floats, of `n` vectors of dim floats. Faults, before any
// work: lists of 0, fewer vectors than lists, a value that is not finite.
std::vector<float> train_kmeans(const float* vectors, std::uint64_t n, std::uint64_t dim,
                                const KMeansOptions& options, WorkerPool* pool = nullptr);

}  // namespace tessaly
