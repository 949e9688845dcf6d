/*
 * Builds the bitmap of a filtered scan. Both factories check their input in full before
 * allocating, then set bits through allow, which alone changes the words and the count, so the two
 * stay in step.
 */
#include "index/allowed_positions.h"

#include <string>

#include "support/checked_math.h"
#include "support/fault.h"

namespace tessaly {

// Rounds n up to whole code blocks, then to 64-bit words: n = 70 takes 5 blocks, 80 bits, 2 words.
AllowedPositions::AllowedPositions(std::uint64_t n)
    : n_(n),
      words_(add_or_bad_alloc(mul_or_bad_alloc(code_blocks_for(n), CODE_BLOCK), 63) / 64, 0) {}

// Counts a position only when its bit was clear, so repeats count once. The caller keeps position
// below n.
void AllowedPositions::allow(std::uint64_t position) {
    std::uint64_t& word = words_[position / 64];
    const std::uint64_t bit = std::uint64_t{1} << (position % 64);
    if ((word & bit) == 0) ++count_;
    word |= bit;
}

AllowedPositions AllowedPositions::from_flags(std::uint64_t n, const std::uint8_t* flags,
                                              std::size_t count) {
    check_equal(count, n, "one flag per stored vector");
    AllowedPositions allowed(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        if (flags[p] != 0) allowed.allow(p);
    }
    return allowed;
}

AllowedPositions AllowedPositions::from_positions(std::uint64_t n, const std::int64_t* positions,
                                                  std::size_t count) {
    // Checked in full first, so the fault names the first bad entry whatever follows it.
    for (std::size_t i = 0; i < count; ++i) {
        if (positions[i] < 0 || static_cast<std::uint64_t>(positions[i]) >= n) {
            raise_fault("index " + std::to_string(positions[i]) + " out of bounds");
        }
    }
    AllowedPositions allowed(n);
    for (std::size_t i = 0; i < count; ++i) allowed.allow(static_cast<std::uint64_t>(positions[i]));
    return allowed;
}

}  // namespace tessaly
