// Kernel levels for tests that compare every level: their names and a guard that forces one.
#pragma once

#include <string>

#include "kernels/dispatch.h"

namespace tessaly::test {

inline constexpr KernelLevel ALL_LEVELS[] = {KernelLevel::Scalar, KernelLevel::Avx2,
                                             KernelLevel::Avx512, KernelLevel::Neon};

inline std::string level_name(KernelLevel level) {
    switch (level) {
        case KernelLevel::Avx512:
            return "avx512";
        case KernelLevel::Avx2:
            return "avx2";
        case KernelLevel::Neon:
            return "neon";
        case KernelLevel::Scalar:
            break;
    }
    return "scalar";
}

// Forces a level for the lifetime of the guard.
class ForcedLevel {
  public:
    explicit ForcedLevel(KernelLevel level) : ok_(set_kernel_level(level)) {}
    ~ForcedLevel() { reset_kernel_level(); }
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

}  // namespace tessaly::test
