// XXH64 (seed 0) of a byte range: the checksum of every section of a view file. A documented,
// widely available hash, so that a file can be checked with other tools too, and one that runs
// at memory speed, so that checking a file of many gigabytes costs about as much as reading it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaly {

std::uint64_t xxh64(const std::uint8_t* data, std::size_t len);

// The same checksum of bytes that arrive in pieces, as a stream is written or read: the digest
// of the pieces is xxh64 of their concatenation.
class Xxh64 {
  public:
    Xxh64();
    void update(const std::uint8_t* data, std::size_t len);
    std::uint64_t digest() const;

  private:
    static constexpr std::size_t STRIPE = 32;
    std::array<std::uint64_t, 4> lanes_;
    std::uint64_t total_ = 0;
    std::array<std::uint8_t, STRIPE> pending_{};  // the bytes of an unfinished stripe
    std::size_t pending_len_ = 0;
};

}  // namespace tessaly
