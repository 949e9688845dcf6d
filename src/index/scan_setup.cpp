#include "index/scan_setup.h"

#include <cmath>
#include <limits>

#include "index/ordered_float.h"

namespace tessaly {

namespace {

// The filter phase pays once the buffer is full and the threshold has risen: only for indexes of
// at least this many positions per kept candidate.
constexpr std::uint64_t FILTER_MIN_POSITIONS_PER_K = 32;

}  // namespace

float threshold_before_term(float threshold, float term) {
    constexpr float NOTHING = -std::numeric_limits<float>::infinity();
    if (term == 0.0f) return threshold;
    if (!std::isfinite(term) || std::isnan(threshold)) return NOTHING;
    float bar = threshold - term;
    for (int step = 0; step < 4; ++step) {
        if (!(add_in_order(bar, term) > threshold)) return bar;
        bar = std::nextafter(bar, NOTHING);
    }
    return NOTHING;
}

bool two_phase_pays(const ScanSetup& setup, const BoundKernel& bound, std::uint64_t k) {
    return bound.blocks != nullptr && (bound.bits >> setup.bits & 1u) != 0 &&
           setup.n / FILTER_MIN_POSITIONS_PER_K >= k;
}

}  // namespace tessaly
