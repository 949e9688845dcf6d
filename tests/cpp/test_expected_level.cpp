// The level the dispatcher picks for this CPU. The emulated-CPU job runs this binary on CPU models
// of known features and names the level each must get in TESSALY_EXPECTED_KERNEL_LEVEL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "forced_level.h"
#include "kernels/dispatch.h"

namespace tessaly {
namespace {

TEST(KernelDispatch, ChoosesTheLevelExpectedForThisCpu) {
    const char* expected = std::getenv("TESSALY_EXPECTED_KERNEL_LEVEL");
    if (expected == nullptr) {
        GTEST_SKIP() << "no level expected; this CPU gets "
                     << test::level_name(best_kernel_level());
    }
    EXPECT_EQ(test::level_name(best_kernel_level()), expected);
    EXPECT_EQ(test::level_name(kernels().level), expected);
}

}  // namespace
}  // namespace tessaly
