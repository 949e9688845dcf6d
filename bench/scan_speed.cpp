// Times add and search of the core at every kernel level the CPU supports, without Python.
// Not part of the default build; after building the core library (libtessaly_core.a):
//   c++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/scan_speed.cpp <build>/libtessaly_core.a
//       -lpthread -o scan_speed
//   ./scan_speed [n dim bits nq rotation]      (defaults: 1000000 128 4 1000 rotor3)
// Reports wall times, queries per second and nanoseconds per stored vector and dimension of one
// query on one thread (multiply by the clock rate in GHz for cycles), the share of stored vectors
// that the batch scored exactly, and per level the time of adding all vectors on one thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/index_core.h"
#include "kernels/dispatch.h"
#include "support/worker_pool.h"

using namespace tessaly;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> gaussian(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(count);
    for (auto& v : values) v = normal(rng);
    return values;
}

Rotation rotation_named(const std::string& name) {
    if (name == "planar2") return Rotation::Planar2;
    if (name == "iso4") return Rotation::Iso4;
    if (name == "walshrotor3") return Rotation::WalshRotor3;
    return Rotation::Rotor3;
}

const char* level_name(KernelLevel level) {
    switch (level) {
        case KernelLevel::Avx512:
            return "avx512";
        case KernelLevel::Avx2:
            return "avx2";
        case KernelLevel::Neon:
            return "neon";
        case KernelLevel::Scalar:
            break;
    }
    return "scalar";
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
    const std::size_t bits = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    const std::size_t nq = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
    const Rotation kind = rotation_named(argc > 5 ? argv[5] : "rotor3");
    const std::size_t k = 10;

    const std::vector<float> data = gaussian(n * dim, 1);
    const std::vector<float> queries = gaussian(nq * dim, 2);
    IndexCore core(dim, bits, kind);
    core.prepare();
    auto start = std::chrono::steady_clock::now();
    core.add(data.data(), data.size());
    std::printf("n=%zu dim=%zu bits=%zu nq=%zu add %.3f s\n", n, dim, bits, nq,
                seconds_since(start));

    WorkerPool one(1);
    WorkerPool& all = WorkerPool::global();
    for (KernelLevel level :
         {KernelLevel::Avx512, KernelLevel::Avx2, KernelLevel::Neon, KernelLevel::Scalar}) {
        if (!set_kernel_level(level)) continue;
        IndexCore fresh(dim, bits, kind);
        fresh.prepare();
        start = std::chrono::steady_clock::now();
        fresh.add(data.data(), data.size(), &one);
        const double add1 = seconds_since(start);
        const std::size_t batch = level == KernelLevel::Scalar ? std::min<std::size_t>(nq, 20) : nq;
        start = std::chrono::steady_clock::now();
        const SearchResult batched = core.search(queries.data(), batch * dim, k, &one);
        const double t1 = seconds_since(start);
        start = std::chrono::steady_clock::now();
        core.search(queries.data(), batch * dim, k, &all);
        const double t2 = seconds_since(start);
        const std::size_t singles = std::min<std::size_t>(batch, 50);
        start = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < singles; ++q)
            core.search(queries.data() + q * dim, dim, k, &all);
        const double ts = seconds_since(start) / singles;
        start = std::chrono::steady_clock::now();
        for (std::size_t q = 0; q < singles; ++q)
            core.search(queries.data() + q * dim, dim, k, &one);
        const double ts1 = seconds_since(start) / singles;
        std::printf(
            "%-7s batch of %zu: 1 thread %.0f qps, %zu threads %.0f qps (x%.2f); "
            "single query %.2f ms (1 thread %.2f ms); %.3f ns per vector-dim; %.4f%% scored "
            "exactly; add on 1 thread %.3f s\n",
            level_name(level), batch, batch / t1, all.thread_count(), batch / t2, t1 / t2, ts * 1e3,
            ts1 * 1e3, t1 / batch / n / dim * 1e9,
            100.0 * static_cast<double>(batched.exact_scored) / static_cast<double>(batch * n),
            add1);
    }
    return 0;
}
