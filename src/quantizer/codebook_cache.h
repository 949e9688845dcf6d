// The codebook is a pure function of (dim, bits) and costly to build, so every index in the
// process shares one copy per pair. The values are exactly those of a fresh build.
#pragma once

#include <cstdint>
#include <memory>

#include "quantizer/codebook.h"

namespace tessaly {

std::shared_ptr<const Codebook> shared_codebook(std::uint64_t dim, std::uint64_t bits);

}  // namespace tessaly
