// The kernel table of each level; each lives in a file compiled for its instruction set (and
// built only for its architecture), and only the dispatcher calls these, after checking the CPU.
#pragma once

#include "kernels/bound_kernels.h"
#include "kernels/scan_kernels.h"

namespace tessaly {

ScanKernels scalar_scan_kernels();
ScanKernels avx2_scan_kernels();
ScanKernels avx512_scan_kernels();
ScanKernels neon_scan_kernels();

// The filter phase (bound_kernels.h): the scalar, AVX2 and NEON levels in their level files; the
// AVX-512 level's needs VBMI (byte permutes) and VNNI (byte dot products) as well, in a file of its
// own, and an AVX-512 CPU without them takes the AVX2 one.
BoundKernel scalar_bound_kernel();
BoundKernel avx2_bound_kernel();
BoundKernel avx512vbmi_bound_kernel();
BoundKernel neon_bound_kernel();

}  // namespace tessaly
