// The index file ("TSIX") and the id-mapped index file ("TSIM"): a shared body of parameters,
// packed codes and norms, followed by the seed (and, for TSIM, the ids). Failures throw IoError.
#pragma once

#include <string>

#include "core/id_map.h"
#include "core/index_core.h"

namespace tessaly {

void write_index_file(const IndexCore& index, const std::string& path);
IndexCore read_index_file(const std::string& path);

void write_idmap_file(const IdMapIndex& index, const std::string& path);
IdMapIndex read_idmap_file(const std::string& path);

}  // namespace tessaly
