// The index file ("TSIX") and the id-mapped index file ("TSIM"): a shared body of parameters,
// packed codes and norms, followed by the seed (and, for TSIM, the ids). Failures throw IoError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"

namespace tessaly {

void write_index_file(const IndexCore& index, const std::string& path);
IndexCore read_index_file(const std::string& path);

void write_idmap_file(const IdMapIndex& index, const std::string& path);
IdMapIndex read_idmap_file(const std::string& path);

// The same formats in memory: exactly the bytes the writers put in a file, and readers that
// check and fail exactly as the file readers do on a file of that content.
std::vector<std::uint8_t> index_file_bytes(const IndexCore& index);
IndexCore read_index_bytes(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> idmap_file_bytes(const IdMapIndex& index);
IdMapIndex read_idmap_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tessaly
