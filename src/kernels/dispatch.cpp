#include <atomic>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "kernels/dispatch.h"
#include "kernels/level.h"
#include "support/once_cell.h"

namespace tessaly {

namespace {

// Every value here is built on first need in a OnceCell rather than a function-local static: a
// child forked while another thread was building one would wait for that thread forever, where
// the cell lets the child build the value itself.

// Each level's CPU check exists on every architecture (false where the level is not built), and
// each level's table is fetched only where the level is built.
#if defined(__x86_64__)
// The CPU's feature bits, read with cpuid itself rather than through the compiler's
// __builtin_cpu_supports: that one lives in the compiler's runtime support library, and linking it
// can bring along that library's own sinf, cosf, exp and log in place of the C runtime's, whose
// results the rotation and the codebook are defined by.
struct X86Features {
    bool avx2 = false;
    bool bmi2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512vbmi = false;
    bool avx512vnni = false;
};

void cpuid(unsigned leaf, unsigned subleaf, unsigned (&registers)[4]) {
    asm volatile("cpuid"
                 : "=a"(registers[0]), "=b"(registers[1]), "=c"(registers[2]), "=d"(registers[3])
                 : "a"(leaf), "c"(subleaf));
}

bool bit(unsigned word, int index) {
    return ((word >> index) & 1u) != 0;
}

X86Features read_x86_features() {
    X86Features features;
    unsigned regs[4];
    cpuid(0, 0, regs);
    const unsigned max_leaf = regs[0];
    if (max_leaf < 7) return features;
    cpuid(1, 0, regs);
    // The vector registers are usable only where the operating system saves them (XCR0).
    if (!bit(regs[2], 27) || !bit(regs[2], 28)) return features;  // OSXSAVE, AVX
    unsigned xcr0_low, xcr0_high;
    asm volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    const bool ymm_state = (xcr0_low & 0x6u) == 0x6u;    // SSE and AVX state
    const bool zmm_state = (xcr0_low & 0xE6u) == 0xE6u;  // and opmask, ZMM_Hi256, Hi16_ZMM
    if (!ymm_state) return features;
    cpuid(7, 0, regs);
    features.avx2 = bit(regs[1], 5);
    features.bmi2 = bit(regs[1], 8);
    if (zmm_state) {
        features.avx512f = bit(regs[1], 16);
        features.avx512dq = bit(regs[1], 17);
        features.avx512bw = bit(regs[1], 30);
        features.avx512vl = bit(regs[1], 31);
        features.avx512vbmi = bit(regs[2], 1);
        features.avx512vnni = bit(regs[2], 11);
    }
    return features;
}

constinit OnceCell<X86Features> x86_features_cell;

const X86Features& x86_features() {
    return x86_features_cell.get_or_build(read_x86_features);
}

bool cpu_has_avx2() {
    // The wide kernels are compiled with BMI2 allowed, so the compiler may use it anywhere there.
    return x86_features().avx2 && x86_features().bmi2;
}

bool cpu_has_avx512() {
    const X86Features& f = x86_features();
    return cpu_has_avx2() && f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq;
}

bool cpu_has_avx512vbmi() {
    return cpu_has_avx512() && x86_features().avx512vbmi && x86_features().avx512vnni;
}
#else
bool cpu_has_avx2() {
    return false;
}
bool cpu_has_avx512() {
    return false;
}
#endif

#if defined(__aarch64__) && defined(__linux__)
bool cpu_has_neon() {
    return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
}
#elif defined(__aarch64__)
bool cpu_has_neon() {
    return true;
}  // every arm64 Mac has Advanced SIMD
#else
bool cpu_has_neon() {
    return false;
}
#endif

// Code of a level runs only after its CPU check: even fetching a level's record executes code
// compiled for that instruction set.
constinit OnceCell<Kernels> scalar_kernels_cell;
#if defined(__x86_64__)
constinit OnceCell<Kernels> avx2_kernels_cell;
constinit OnceCell<Kernels> avx512_kernels_cell;

// The AVX-512 level's filter phase needs VBMI and VNNI as well; an AVX-512 CPU without them takes
// the AVX2 one, which every AVX-512 CPU runs.
Kernels avx512_kernels_with_bound() {
    Kernels kernels = avx512_kernels();
    kernels.bound = cpu_has_avx512vbmi() ? avx512vbmi_bound_kernel() : avx2_kernels().bound;
    return kernels;
}
#elif defined(__aarch64__)
constinit OnceCell<Kernels> neon_kernels_cell;
#endif

const Kernels& kernels_of(KernelLevel level) {
#if defined(__x86_64__)
    if (level == KernelLevel::Avx512 && cpu_has_avx512()) {
        return avx512_kernels_cell.get_or_build(avx512_kernels_with_bound);
    }
    if (level == KernelLevel::Avx2 && cpu_has_avx2()) {
        return avx2_kernels_cell.get_or_build(avx2_kernels);
    }
#elif defined(__aarch64__)
    if (level == KernelLevel::Neon && cpu_has_neon()) {
        return neon_kernels_cell.get_or_build(neon_kernels);
    }
#endif
    return scalar_kernels_cell.get_or_build(scalar_kernels);
}

constexpr int AUTOMATIC = -1;
std::atomic<int> forced_level{AUTOMATIC};

}  // namespace

bool kernel_level_supported(KernelLevel level) {
    switch (level) {
        case KernelLevel::Avx512:
            return cpu_has_avx512();
        case KernelLevel::Avx2:
            return cpu_has_avx2();
        case KernelLevel::Neon:
            return cpu_has_neon();
        case KernelLevel::Scalar:
            return true;
    }
    return false;
}

KernelLevel best_kernel_level() {
    return cpu_has_avx512() ? KernelLevel::Avx512
           : cpu_has_avx2() ? KernelLevel::Avx2
           : cpu_has_neon() ? KernelLevel::Neon
                            : KernelLevel::Scalar;
}

const Kernels& kernels() {
    const int forced = forced_level.load(std::memory_order_relaxed);
    if (forced != AUTOMATIC) return kernels_of(static_cast<KernelLevel>(forced));
    return kernels_of(best_kernel_level());
}

bool set_kernel_level(KernelLevel level) {
    if (!kernel_level_supported(level)) return false;
    forced_level.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

void reset_kernel_level() {
    forced_level.store(AUTOMATIC, std::memory_order_relaxed);
}

}  // namespace tessaly
