// XXH64 (seed 0) of a byte range: the checksum of every section of a view file. A documented,
// widely available hash, so that a file can be checked with other tools too, and one that runs
// at memory speed, so that checking a file of many gigabytes costs about as much as reading it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

std::uint64_t xxh64(const std::uint8_t* data, std::size_t len);

}  // namespace tessaly
