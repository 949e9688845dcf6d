// The stored vectors a filtered scan may return: one bit per position. The scan skips every code
// block whose 16 positions are all excluded and offers the scores of allowed positions only, in
// position order, so a filtered search ranks exactly as a search over the allowed vectors would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/code_blocks.h"

namespace tessaly {

class AllowedPositions {
  public:
    // Nothing allowed among n positions.
    explicit AllowedPositions(std::uint64_t n);

    // One flag per position (nonzero: allowed); `count` must be n, or a fault is raised.
    static AllowedPositions from_flags(std::uint64_t n, const std::uint8_t* flags,
                                       std::size_t count);
    // Positions may repeat; one outside 0 .. n - 1 raises the fault "index {p} out of bounds".
    static AllowedPositions from_positions(std::uint64_t n, const std::int64_t* positions,
                                           std::size_t count);

    std::uint64_t size() const { return n_; }
    // Number of allowed positions.
    std::uint64_t count() const { return count_; }
    bool contains(std::uint64_t position) const {
        return (words_[position / 64] >> (position % 64) & 1u) != 0;
    }
    void allow(std::uint64_t position);

    // Whether any position of code block b is allowed.
    bool block_has_any(std::uint64_t block) const {
        static_assert(64 % CODE_BLOCK == 0);
        const std::uint64_t first = block * CODE_BLOCK;
        return (words_[first / 64] >> (first % 64) & BLOCK_MASK) != 0;
    }

    // Calls chunk(start, bits, width) over [first, first + count) in pieces of at most 64
    // positions, in increasing order: bit i of `bits` tells whether position start + i is allowed,
    // for i below `width`; higher bits are 0.
    template <typename Chunk>
    void for_each_chunk(std::uint64_t first, std::uint64_t count, Chunk chunk) const {
        const std::uint64_t end = first + count;
        for (std::uint64_t p = first; p < end;) {
            const std::uint64_t stop = std::min(end, (p / 64 + 1) * 64);
            const auto width = static_cast<unsigned>(stop - p);
            std::uint64_t bits = words_[p / 64] >> (p % 64);
            if (width < 64) bits &= (std::uint64_t{1} << width) - 1;
            chunk(p, bits, width);
            p = stop;
        }
    }

  private:
    static constexpr std::uint64_t BLOCK_MASK = (std::uint64_t{1} << CODE_BLOCK) - 1;

    std::uint64_t n_;
    std::uint64_t count_ = 0;
    // Whole code blocks of bits, so that block_has_any never reads past the end.
    std::vector<std::uint64_t> words_;
};

}  // namespace tessaly
