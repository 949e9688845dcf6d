// Small helpers shared by the C++ tests.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/fault.h"

namespace tessaly::test {

// The values of a span (an index's norms, say), to compare with EXPECT_EQ.
template <typename Value>
std::vector<Value> values_of(std::span<const Value> values) {
    return {values.begin(), values.end()};
}

// `count` standard normal float32 values from a fixed seed.
inline std::vector<float> gaussian(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(count);
    for (auto& v : values) v = normal(rng);
    return values;
}

// The message of the fault that `call` raises, or "" when it raises none.
inline std::string fault_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Fault& fault) {
        return fault.message();
    }
    return "";
}

}  // namespace tessaly::test
