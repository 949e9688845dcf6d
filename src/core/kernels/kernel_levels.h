// The kernel table of each level; each lives in a file compiled for its instruction set (and
// built only for its architecture), and only the dispatcher calls these, after checking the CPU.
#pragma once

#include "core/kernels/bound_kernels.h"
#include "core/kernels/scan_kernels.h"

namespace tessaly {

ScanKernels scalar_scan_kernels();
ScanKernels avx2_scan_kernels();
ScanKernels avx512_scan_kernels();
ScanKernels neon_scan_kernels();

BoundKernel scalar_bound_kernel();
// Needs AVX-512 VBMI (byte permutes) and VNNI (byte dot products) beside the AVX-512 level.
BoundKernel avx512vbmi_bound_kernel();

}  // namespace tessaly
