// The inverted-file index file ("TSIF"): parameters, centroids, each list's size and residual
// bound, then each list's codes, norms and ids, closed by a checksum of everything before it. The
// layout is in docs/file-formats.md. Failures throw IoError; a failed read changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ivf/ivf_index.h"

namespace tessaly {

// Writes through a new file renamed over `path` (io/replacing_file.h).
void write_ivf_file(const IvfIndex& index, const std::string& path);
IvfIndex read_ivf_file(const std::string& path);

// The same format in memory: exactly the bytes the writer puts in a file, and a reader that
// checks and fails exactly as the file reader does on a file of that content.
std::vector<std::uint8_t> ivf_file_bytes(const IvfIndex& index);
IvfIndex read_ivf_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tessaly
