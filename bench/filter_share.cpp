// How well the filter phase works on given data, without Python: the share of (query, stored
// vector) pairs that reached exact scoring, for the batch at each k and for single queries at the
// first k, and the time to stream the index's code bytes once on
// every thread (the floor of a single query's time). Built and run by filter_bench.py:
//   c++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/filter_share.cpp <build>/libtessaly_core.a
//       -lpthread -o filter_share
//   ./filter_share vectors.f32 queries.f32 dim bits k [k ...]        (rotor3)
// The two files hold raw little-endian float32 rows of dim values. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/index_core.h"
#include "core/worker_pool.h"

using namespace tessaly;

namespace {

std::vector<float> read_floats(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamsize bytes = file.tellg();
    file.seekg(0);
    std::vector<float> values(static_cast<std::size_t>(bytes) / sizeof(float));
    file.read(reinterpret_cast<char*>(values.data()), bytes);
    return values;
}

// Best of several passes that read `bytes` bytes once, split over every thread.
double stream_seconds(std::size_t bytes) {
    std::vector<std::uint64_t> words(bytes / sizeof(std::uint64_t) + 1, 1);
    WorkerPool& pool = WorkerPool::global();
    const std::size_t pieces = pool.thread_count();
    std::vector<std::uint64_t> sinks(pieces * 8);
    double best = 1e9;
    for (int pass = 0; pass < 7; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const std::size_t from = words.size() * p / pieces;
                const std::size_t to = words.size() * (p + 1) / pieces;
                std::uint64_t sum = 0;
                for (std::size_t i = from; i < to; ++i) sum ^= words[i];
                sinks[p * 8] = sum;
            }
        });
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s vectors.f32 queries.f32 dim bits k [k ...]\n", argv[0]);
        return 2;
    }
    const std::vector<float> data = read_floats(argv[1]);
    const std::vector<float> queries = read_floats(argv[2]);
    const std::size_t dim = std::strtoull(argv[3], nullptr, 10);
    const std::size_t bits = std::strtoull(argv[4], nullptr, 10);
    IndexCore core(dim, bits, Rotation::Rotor3);
    core.add(data.data(), data.size());
    const std::size_t nq = queries.size() / dim;
    std::printf("{\"stream_s\": %.6g, \"shares\": {", stream_seconds(core.len() * bits * dim / 8));
    for (int a = 5; a < argc; ++a) {
        const std::uint64_t k = std::strtoull(argv[a], nullptr, 10);
        const SearchResult result = core.search(queries.data(), queries.size(), k, nullptr);
        std::printf("%s\"%llu\": %.6g", a > 5 ? ", " : "", static_cast<unsigned long long>(k),
                    static_cast<double>(result.exact_scored) / static_cast<double>(nq) /
                        static_cast<double>(core.len()));
    }
    // One query at a time, shared by the threads: the first k, over up to 50 queries.
    const std::uint64_t single_k = std::strtoull(argv[5], nullptr, 10);
    const std::size_t singles = std::min<std::size_t>(nq, 50);
    std::uint64_t single_scored = 0;
    for (std::size_t q = 0; q < singles; ++q)
        single_scored += core.search(queries.data() + q * dim, dim, single_k, nullptr).exact_scored;
    std::printf("}, \"single_share\": %.6g}\n",
                static_cast<double>(single_scored) / static_cast<double>(singles) /
                    static_cast<double>(core.len()));
    return 0;
}
