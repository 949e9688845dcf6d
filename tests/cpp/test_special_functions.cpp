// Log-gamma and the symmetric Beta(a, a) distribution against reference values computed with
// mpmath at 50 digits (tests/cpp/tools/make_special_functions_reference.py), over every shape
// a = (dim - 1) / 2 an index can have and beyond.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quantizer/special_functions.h"

namespace tessaly {
namespace {

struct ReferencePoint {
    double x;
    double expected;
};

struct ShapePoint {
    double a;
    double y;
    double expected;
};

#include "special_functions_reference.inc"

constexpr double INF = std::numeric_limits<double>::infinity();

// A log-value carries an absolute error; the exponential of a log-value of size L carries a
// relative error of L times the rounding unit, which no method working in double precision
// avoids (it is the sensitivity of y^a to the last bit of y). Tolerances scale accordingly.
double log_scale(double value) {
    return std::fmax(1.0, std::fabs(std::log(value)));
}

TEST(SpecialFunctions, LogGammaMatchesReference) {
    for (const ReferencePoint& point : LOG_GAMMA_REFERENCE) {
        const double tolerance = 1e-14 * std::fmax(1.0, std::fabs(point.expected));
        EXPECT_NEAR(log_gamma(point.x), point.expected, tolerance) << "x = " << point.x;
    }
}

TEST(SpecialFunctions, LogGammaRejectsNonPositiveArguments) {
    EXPECT_TRUE(std::isnan(log_gamma(0.0)));
    EXPECT_TRUE(std::isnan(log_gamma(-2.5)));
    EXPECT_EQ(log_gamma(INF), INF);
}

TEST(SpecialFunctions, BetaLogDensityMatchesReference) {
    for (const ShapePoint& point : BETA_LOG_DENSITY_REFERENCE) {
        const double tolerance = 2e-15 * (1.0 + std::fabs(point.expected));
        EXPECT_NEAR(beta_symmetric_log_density(point.a, point.y), point.expected, tolerance)
            << "a = " << point.a << ", y = " << point.y;
    }
}

// The density itself must stay finite where Γ(2a) overflows (a > 86, dim > 172): dim 256, 4096,
// 65536 and 2^32 are all in the table.
TEST(SpecialFunctions, BetaDensityIsFiniteAndMatchesReference) {
    for (const ShapePoint& point : BETA_LOG_DENSITY_REFERENCE) {
        if (point.expected < -700.0) continue;  // underflows, checked in log form above
        const double expected = std::exp(point.expected);
        const double density = beta_symmetric_density(point.a, point.y);
        ASSERT_TRUE(std::isfinite(density)) << "a = " << point.a << ", y = " << point.y;
        const double tolerance = 2e-15 * (1.0 + std::fabs(point.expected)) * expected;
        EXPECT_NEAR(density, expected, tolerance) << "a = " << point.a << ", y = " << point.y;
    }
}

TEST(SpecialFunctions, BetaDensityAtAndBeyondTheEnds) {
    // Unbounded ends below a = 1, the uniform density at a = 1, vanishing ends above.
    EXPECT_EQ(beta_symmetric_density(0.5, 0.0), INF);
    EXPECT_EQ(beta_symmetric_density(0.5, 1.0), INF);
    for (double y : {0.0, 0.3, 0.5, 1.0}) {
        EXPECT_NEAR(beta_symmetric_density(1.0, y), 1.0, 4e-16) << "y = " << y;
    }
    EXPECT_EQ(beta_symmetric_density(3.5, 0.0), 0.0);
    EXPECT_EQ(beta_symmetric_density(3.5, 1.0), 0.0);
    for (double a : {0.5, 1.0, 3.5, 32767.5}) {
        EXPECT_EQ(beta_symmetric_density(a, -1e-300), 0.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_density(a, std::nextafter(1.0, 2.0)), 0.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_log_density(a, -0.5), -INF) << "a = " << a;
    }
}

TEST(SpecialFunctions, BetaCdfMatchesReference) {
    for (const ShapePoint& point : BETA_CDF_REFERENCE) {
        const double value = beta_symmetric_cdf(point.a, point.y);
        // The floor admits results that underflow to a denormal or zero with the reference.
        const double tolerance = point.expected > 0.0
                                     ? 5e-15 * log_scale(point.expected) * point.expected + 1e-320
                                     : 1e-320;
        EXPECT_NEAR(value, point.expected, tolerance) << "a = " << point.a << ", y = " << point.y;
    }
}

TEST(SpecialFunctions, BetaCdfLimits) {
    for (double a : {0.5, 1.0, 3.5, 63.5, 32767.5}) {
        EXPECT_EQ(beta_symmetric_cdf(a, 0.0), 0.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_cdf(a, -0.25), 0.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_cdf(a, 1.0), 1.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_cdf(a, 7.0), 1.0) << "a = " << a;
        EXPECT_EQ(beta_symmetric_cdf(a, 0.5), 0.5) << "a = " << a;
    }
    EXPECT_TRUE(std::isnan(beta_symmetric_cdf(3.5, std::nan(""))));
}

// Below the mean the continued fraction is used directly, above it through the symmetry: the two
// branches must join without a step and mirror each other.
TEST(SpecialFunctions, BetaCdfIsMonotoneAndSymmetricAcrossTheMean) {
    for (double a : {3.5, 127.5, 2047.5, 32767.5, 2147483647.5}) {
        const double sigma = 0.5 / std::sqrt(2.0 * a + 1.0);
        double previous = 0.0;
        for (int k = -400; k <= 400; ++k) {
            const double y = 0.5 + k * (sigma / 100.0);
            const double value = beta_symmetric_cdf(a, y);
            EXPECT_GE(value, previous) << "a = " << a << ", y = " << y;
            previous = value;
            if (k > 0) {
                // y and 1 - y are both exact here, so the two tails must add up to one.
                EXPECT_NEAR(value + beta_symmetric_cdf(a, 1.0 - y), 1.0, 4e-15)
                    << "a = " << a << ", y = " << y;
            }
        }
    }
}

// Next to the mean the fraction needs the most steps; it must converge long before its step
// limit, for the index's shapes and far beyond.
TEST(SpecialFunctions, BetaFractionConvergesNearTheMean) {
    for (double a : {0.5, 1.0, 3.5, 63.5, 2047.5, 32767.5, 2147483647.5}) {
        for (double y : {0.25, 0.49, std::nextafter(0.5, 0.0), 0.5}) {
            int terms = 0;
            const double fraction = detail::beta_symmetric_fraction(a, y, &terms);
            EXPECT_TRUE(std::isfinite(fraction) && fraction > 0.0) << "a = " << a << ", y = " << y;
            EXPECT_LE(terms, 100 + 2.0 * std::sqrt(a)) << "a = " << a << ", y = " << y;
        }
    }
}

}  // namespace
}  // namespace tessaly
