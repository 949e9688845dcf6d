// Writes the seed files of the fuzz corpus with the project's own writers: every rotation kind
// and code width, an empty index, a single vector, and a count that spills into a second code
// block, each as an index file and as an id-mapped file, without and with a mean; and
// inverted-file indexes of both metrics, untrained, empty, filled and thinned out. Usage:
// make_corpus OUTPUT_DIR
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "io/ivf_file.h"
#include "ivf/ivf_index.h"
#include "rotation/rotation_kind.h"

namespace {

using tessaly::Rotation;

// Deterministic values in [-1, 1), with a zero vector and one far larger than the rest so that
// norms 0 and large both occur.
std::vector<float> sample_vectors(std::uint64_t count, std::uint64_t dim) {
    std::vector<float> values(count * dim);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (float& value : values) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        value = float(state >> 40) / float(1 << 23) - 1.0f;
    }
    if (count >= 2) std::fill(values.begin() + dim, values.begin() + 2 * dim, 0.0f);
    if (count >= 3) values[2 * dim] = 1.0e30f;
    return values;
}

// A mean far from the origin, with the special values a file can hold.
std::vector<float> sample_mean(std::uint64_t dim) {
    std::vector<float> mean(dim);
    for (std::uint64_t j = 0; j < dim; ++j) mean[j] = 2.0f + 0.25f * float(j % 5);
    mean[0] = -0.0f;
    mean[1] = 1.0e-40f;
    return mean;
}

std::vector<std::uint64_t> sample_ids(std::uint64_t count) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) ids.push_back(i * 7919);
    if (count >= 2) ids[1] = std::numeric_limits<std::uint64_t>::max();
    return ids;
}

// Inverted-file indexes of 3 lists: untrained, trained and empty, and holding 17 vectors, for
// each metric and a few rotations and widths; one has lost vectors since its bounds were set.
void write_ivf_corpus(const std::filesystem::path& out) {
    std::filesystem::create_directories(out / "tsif");
    constexpr std::uint64_t dim = 16;
    constexpr std::uint64_t lists = 3;
    const struct {
        Rotation kind;
        std::uint64_t bits;
    } shapes[] = {{Rotation::WalshRotor3, 4}, {Rotation::Iso4, 3}, {Rotation::Planar2, 2}};
    const std::vector<float> vectors = sample_vectors(17, dim);
    const std::vector<std::uint64_t> ids = sample_ids(17);
    for (const tessaly::Metric metric :
         {tessaly::Metric::InnerProduct, tessaly::Metric::SquaredL2}) {
        const std::string prefix = metric == tessaly::Metric::SquaredL2 ? "l2-" : "ip-";
        for (const auto& shape : shapes) {
            const std::string name = prefix + std::string(tessaly::canonical_name(shape.kind)) +
                                     "-b" + std::to_string(shape.bits);
            tessaly::IvfIndex index(dim, lists, shape.bits, shape.kind, tessaly::DEFAULT_SEED,
                                    metric);
            tessaly::write_ivf_file(index, (out / "tsif" / (name + "-untrained.tsif")).string());
            // The large vector would take a list of its own; its neighbours train the rest.
            index.train(vectors.data() + 3 * dim, 14 * dim, tessaly::KMeansOptions{});
            tessaly::write_ivf_file(index, (out / "tsif" / (name + "-n0.tsif")).string());
            index.add(vectors.data(), vectors.size(), ids.data(), ids.size());
            tessaly::write_ivf_file(index, (out / "tsif" / (name + "-n17.tsif")).string());
            if (shape.kind == Rotation::Iso4) {
                index.remove(ids.data() + 2, 5);
                tessaly::write_ivf_file(index, (out / "tsif" / (name + "-thinned.tsif")).string());
            }
            // With a second code of each vector: its own header byte and section.
            tessaly::IvfIndex refined(dim, lists, shape.bits, shape.kind, tessaly::DEFAULT_SEED,
                                      metric);
            refined.set_refine_bits(6 - shape.bits);
            tessaly::write_ivf_file(refined,
                                    (out / "tsif" / (name + "-refined-untrained.tsif")).string());
            refined.train(vectors.data() + 3 * dim, 14 * dim, tessaly::KMeansOptions{});
            refined.add(vectors.data(), vectors.size(), ids.data(), ids.size());
            tessaly::write_ivf_file(refined,
                                    (out / "tsif" / (name + "-refined-n17.tsif")).string());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out / "tsix");
    std::filesystem::create_directories(out / "tsim");
    write_ivf_corpus(out);

    const Rotation kinds[] = {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4,
                              Rotation::WalshRotor3};
    const std::uint64_t counts[] = {0, 1, 17};
    for (Rotation kind : kinds) {
        // Walsh needs a power of two; the others get a dim that is not a multiple of their block.
        const std::uint64_t dim = kind == Rotation::WalshRotor3 ? 16 : 40;
        for (std::uint64_t bits = 2; bits <= 4; ++bits) {
            for (std::uint64_t count : counts) {
                const std::string name = std::string(tessaly::canonical_name(kind)) + "-b" +
                                         std::to_string(bits) + "-d" + std::to_string(dim) + "-n" +
                                         std::to_string(count);
                const std::vector<float> vectors = sample_vectors(count, dim);
                const std::vector<std::uint64_t> ids = sample_ids(count);
                for (bool with_mean : {false, true}) {
                    auto make_core = [&] {
                        return with_mean ? tessaly::IndexCore::with_mean(dim, bits, kind,
                                                                         sample_mean(dim))
                                         : tessaly::IndexCore(dim, bits, kind);
                    };
                    const std::string stem = (with_mean ? "mean-" : "") + name;
                    tessaly::IndexCore core = make_core();
                    core.add(vectors.data(), vectors.size());
                    tessaly::write_index_file(
                        core, (out / "tsix" / (stem + (with_mean ? ".tscx" : ".tsix"))).string());

                    tessaly::IdMapIndex mapped(make_core());
                    mapped.add_with_ids(vectors.data(), vectors.size(), ids.data(), ids.size());
                    tessaly::write_idmap_file(
                        mapped, (out / "tsim" / (stem + (with_mean ? ".tscm" : ".tsim"))).string());
                }
            }
        }
    }
    return 0;
}
