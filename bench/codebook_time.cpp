// Times build_codebook and prints the resulting levels (exact float32 bits and decimals).
// Not part of the default build; from the repository root:
//   c++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/codebook_time.cpp
//       src/quantizer/codebook.cpp src/quantizer/special_functions.cpp src/support/fault.cpp
//       -o codebook_time
//   ./codebook_time 128 4 4096 4
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quantizer/codebook.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s dim bits [dim bits ...]\n", argv[0]);
        return 2;
    }
    for (int arg = 1; arg + 1 < argc; arg += 2) {
        const std::uint64_t dim = std::strtoull(argv[arg], nullptr, 10);
        const std::uint64_t bits = std::strtoull(argv[arg + 1], nullptr, 10);
        // Warm-up run, then the best of a few timed runs.
        tessaly::detail::CodebookBuild build =
            tessaly::detail::build_codebook_with_stats(dim, bits);
        double best_ms = 1e300;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            build = tessaly::detail::build_codebook_with_stats(dim, bits);
            const auto stop = std::chrono::steady_clock::now();
            const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
            if (ms < best_ms) best_ms = ms;
        }
        std::printf("dim %llu bits %llu: %.3f ms (best of 5), %d Lloyd steps\n",
                    static_cast<unsigned long long>(dim), static_cast<unsigned long long>(bits),
                    best_ms, build.steps);
        for (float c : build.codebook.centroids) {
            std::printf("  centroid 0x%08x %.9g\n", std::bit_cast<std::uint32_t>(c), c);
        }
        for (float b : build.codebook.boundaries) {
            std::printf("  boundary 0x%08x %.9g\n", std::bit_cast<std::uint32_t>(b), b);
        }
    }
    return 0;
}
