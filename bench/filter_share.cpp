// How well the filter phase works on given data, without Python: the share of (query, stored
// vector) pairs that reached exact scoring, for the batch at each k and for single queries at the
// first k, and the time to stream the index's code bytes once on every thread (the floor of a
// single query's time): alone (best pass), and its median alternating with single queries, beside
// theirs. Built and run by filter_bench.py:
//   c++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/filter_share.cpp <build>/libtessaly_core.a
//       -lpthread -o filter_share
//   ./filter_share vectors.f32 queries.f32 dim bits k [k ...]        (rotor3)
// The two files hold raw little-endian float32 rows of dim values. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "index/index_core.h"
#include "support/worker_pool.h"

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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass that reads every word of `words` once, split over every thread of the pool.
double stream_pass(const std::vector<std::uint64_t>& words, std::vector<std::uint64_t>& sinks) {
    WorkerPool& pool = WorkerPool::global();
    const std::size_t pieces = pool.thread_count();
    const auto start = std::chrono::steady_clock::now();
    pool.parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            const std::size_t from = words.size() * p / pieces;
            const std::size_t to = words.size() * (p + 1) / pieces;
            // Wide loads into four independent chains, so that the loop waits on memory, not on
            // its own instructions.
            using Wide = std::uint64_t __attribute__((vector_size(64)));
            Wide chains[4] = {};
            std::size_t i = from;
            for (; i + 32 <= to; i += 32) {
                for (std::size_t u = 0; u < 4; ++u) {
                    Wide part;
                    std::memcpy(&part, &words[i + 8 * u], sizeof part);
                    chains[u] ^= part;
                }
            }
            std::uint64_t sum = 0;
            for (; i < to; ++i) sum ^= words[i];
            for (const Wide& chain : chains) {
                for (int lane = 0; lane < 8; ++lane) sum ^= chain[lane];
            }
            sinks[p * 8] = sum;
        }
    });
    return seconds_since(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    std::printf("{\"shares\": {");
    for (int a = 5; a < argc; ++a) {
        const std::uint64_t k = std::strtoull(argv[a], nullptr, 10);
        const SearchResult result = core.search(queries.data(), queries.size(), k, nullptr);
        std::printf("%s\"%llu\": %.6g", a > 5 ? ", " : "", static_cast<unsigned long long>(k),
                    static_cast<double>(result.exact_scored) / static_cast<double>(nq) /
                        static_cast<double>(core.len()));
    }
    // One query at a time, shared by the threads: the first k, over up to 50 queries, each right
    // after one pass that streams as many bytes as the index's codes, so that both see the same
    // state of the machine (the codes may well sit in a large last-level cache).
    const std::uint64_t single_k = std::strtoull(argv[5], nullptr, 10);
    const std::size_t singles = std::min<std::size_t>(nq, 50);
    std::vector<std::uint64_t> words(core.len() * bits * dim / 8 / sizeof(std::uint64_t) + 1, 1);
    std::vector<std::uint64_t> sinks(WorkerPool::global().thread_count() * 8);
    // First the stream alone, pass after pass (the bytes stay cached as far as they fit), then
    // alternately with the queries, which evict each other's bytes.
    double stream_alone = 1e9;
    for (int pass = 0; pass < 15; ++pass)
        stream_alone = std::min(stream_alone, stream_pass(words, sinks));
    std::vector<double> stream_times, single_times;
    std::uint64_t single_scored = 0;
    for (std::size_t q = 0; q < singles; ++q) {
        stream_times.push_back(stream_pass(words, sinks));
        const auto start = std::chrono::steady_clock::now();
        single_scored += core.search(queries.data() + q * dim, dim, single_k, nullptr).exact_scored;
        single_times.push_back(seconds_since(start));
    }
    std::printf(
        "}, \"single_share\": %.6g, \"stream_s\": %.6g, \"stream_alternating_s\": %.6g, "
        "\"single_alternating_s\": %.6g}\n",
        static_cast<double>(single_scored) / static_cast<double>(singles) /
            static_cast<double>(core.len()),
        stream_alone, median(stream_times), median(single_times));
    return 0;
}
