#include "ivf/seeded_draws.h"

#include <map>

namespace tessaly {

std::uint64_t draw_below(RotationRng& rng, std::uint64_t bound) {
    // Words below `floor` would make the low residues more likely: 2^64 mod bound of them.
    const std::uint64_t floor = (0 - bound) % bound;
    while (true) {
        const std::uint64_t word = rng.next_u64();
        if (word >= floor) return word % bound;
    }
}

double draw_unit(RotationRng& rng) {
    return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
}

std::vector<std::uint64_t> draw_distinct(RotationRng& rng, std::uint64_t n, std::uint64_t count) {
    // The shuffled array, stored only where it differs from the identity. An ordered map: a hash
    // map's bucket arithmetic calls the C runtime's ceilf, which a cross-built module must not
    // link from the compiler's runtime (it would bring that runtime's sinf, cosf, exp and log).
    std::map<std::uint64_t, std::uint64_t> moved;
    const auto at = [&](std::uint64_t i) {
        const auto found = moved.find(i);
        return found == moved.end() ? i : found->second;
    };
    std::vector<std::uint64_t> drawn(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t j = i + draw_below(rng, n - i);
        const std::uint64_t picked = at(j);
        moved[j] = at(i);
        drawn[i] = picked;
    }
    return drawn;
}

}  // namespace tessaly
