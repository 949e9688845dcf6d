#include "quantizer/special_functions.h"

#include <cmath>
#include <limits>

namespace tessaly {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPSILON = std::numeric_limits<double>::epsilon();

// ln(2π) / 2, ln(2 / sqrt(π)) and ln(2 sqrt(π)).
constexpr double HALF_LOG_TWO_PI = 0.91893853320467274178032973640562;
constexpr double LOG_TWO_OVER_SQRT_PI = 0.12078223763524522234551844578164;
constexpr double LOG_TWO_SQRT_PI = 1.2655121234846453964889457971347;

// Below this argument the Stirling series is not yet accurate to double precision; smaller
// arguments are shifted up with the recurrence Γ(x + 1) = x Γ(x).
constexpr double STIRLING_MIN = 15.0;

// Σ B_2k / (2k (2k - 1) z^(2k - 1)) for k = 1..8: the correction term of Stirling's series for
// ln Γ(z). For z >= 15 the first omitted term is below 1e-21.
double stirling_correction(double z) {
    const double w = 1.0 / (z * z);
    double sum = -3617.0 / 122400.0;
    sum = sum * w + 1.0 / 156.0;
    sum = sum * w - 691.0 / 360360.0;
    sum = sum * w + 1.0 / 1188.0;
    sum = sum * w - 1.0 / 1680.0;
    sum = sum * w + 1.0 / 1260.0;
    sum = sum * w - 1.0 / 360.0;
    sum = sum * w + 1.0 / 12.0;
    return sum / z;
}

// ln(4 y (1 - y)) for 0 <= y <= 1, the one factor of the symmetric Beta density and of the
// prefactor of its distribution function. Around y = 1/2 it is formed as log1p(-(2y - 1)^2),
// where 2y - 1 is exact, so that it does not lose digits where it is close to zero; multiplied by
// a large shape any error here would become a relative error of the result.
double log_four_y_one_minus_y(double y) {
    if (y >= 0.25 && y <= 0.75) {
        const double x = 2.0 * y - 1.0;
        return std::log1p(-(x * x));
    }
    if (y < 0.5) return std::log(4.0 * y) + std::log1p(-y);
    const double z = 1.0 - y;  // exact for y >= 1/2
    return std::log(4.0 * z) + std::log1p(-z);
}

// The continued fraction converges in O(sqrt(a)) steps for y just below 1/2; this bound leaves a
// wide margin for every shape a double can hold while keeping a runaway loop impossible.
int fraction_step_limit(double a) {
    const double limit = 1000.0 + 64.0 * std::sqrt(a);
    return limit > 1.0e7 ? 10000000 : static_cast<int>(limit);
}

}  // namespace

double log_gamma(double x) {
    if (std::isnan(x) || x <= 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == INF) return INF;
    double shift_product = 1.0;
    double z = x;
    while (z < STIRLING_MIN) {
        shift_product *= z;
        z += 1.0;
    }
    const double stirling = (z - 0.5) * std::log(z) - z + HALF_LOG_TWO_PI + stirling_correction(z);
    return shift_product == 1.0 ? stirling : stirling - std::log(shift_product);
}

double log_half_gamma_ratio(double a) {
    if (std::isnan(a) || a <= 0.0) return std::numeric_limits<double>::quiet_NaN();
    // Shift a up until Stirling's series holds:
    // ln(Γ(a + 1/2) / Γ(a)) = ln(Γ(a + k + 1/2) / Γ(a + k)) - Σ_{j<k} ln(1 + 1 / (2 (a + j))).
    double z = a;
    double shift_sum = 0.0;
    while (z < STIRLING_MIN) {
        shift_sum += std::log1p(0.5 / z);
        z += 1.0;
    }
    // With Stirling's series for both gammas, the large terms (z - 1/2) ln z - z cancel
    // analytically: what remains is (1/2) ln z + (z ln(1 + 1/(2z)) - 1/2) + corrections, where
    // the bracket is O(1/z) and is computed without cancelling large numbers.
    const double bracket = z * std::log1p(0.5 / z) - 0.5;
    const double series = stirling_correction(z + 0.5) - stirling_correction(z);
    return (0.5 * std::log(z) + bracket + series) - shift_sum;
}

// B(a, a) = sqrt(π) 2^(1 - 2a) Γ(a) / Γ(a + 1/2) by the duplication formula. Written that way,
// the powers of two in the density and in the prefactor of the distribution function cancel
// exactly, and no term grows with a except the one exponent of 4y(1 - y).
SymmetricBeta::SymmetricBeta(double a)
    : a_(a),
      log_density_scale_(LOG_TWO_OVER_SQRT_PI + log_half_gamma_ratio(a)),
      log_cdf_scale_(log_half_gamma_ratio(a) - LOG_TWO_SQRT_PI) {}

double SymmetricBeta::log_density(double y) const {
    // y^(a-1) (1-y)^(a-1) / B(a, a) = 2 / sqrt(π) * Γ(a + 1/2) / Γ(a) * (4y(1-y))^(a-1).
    if (std::isnan(a_) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (y < 0.0 || y > 1.0) return -INF;
    if (a_ == 1.0) return log_density_scale_;  // (4y(1-y))^0 = 1 even at the ends
    return log_density_scale_ + (a_ - 1.0) * log_four_y_one_minus_y(y);
}

double SymmetricBeta::density(double y) const {
    if (y < 0.0 || y > 1.0) return 0.0;
    return std::exp(log_density(y));
}

double SymmetricBeta::cdf(double y) const {
    if (std::isnan(a_) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (y <= 0.0) return 0.0;
    if (y >= 1.0) return 1.0;
    if (y == 0.5) return 0.5;
    // The continued fraction converges below the mean 1/2; above it, use the symmetry
    // I_y(a, a) = 1 - I_(1-y)(a, a). 1 - y is exact there.
    const bool upper = y > 0.5;
    const double x = upper ? 1.0 - y : y;
    // Prefactor x^a (1-x)^a / B(a, a) = (4x(1-x))^a Γ(a + 1/2) / (2 sqrt(π) Γ(a)), in logs.
    const double log_prefactor = a_ * log_four_y_one_minus_y(x) + log_cdf_scale_;
    const double lower_tail =
        std::exp(log_prefactor) / detail::beta_symmetric_fraction(a_, x, nullptr);
    return upper ? 1.0 - lower_tail : lower_tail;
}

double beta_symmetric_log_density(double a, double y) {
    return SymmetricBeta(a).log_density(y);
}

double beta_symmetric_density(double a, double y) {
    return SymmetricBeta(a).density(y);
}

double beta_symmetric_cdf(double a, double y) {
    return SymmetricBeta(a).cdf(y);
}

namespace detail {

double beta_symmetric_fraction(double a, double y, int* terms) {
    // The continued fraction of DiDonato and Morris, b0 + a1/(b1 + a2/(b2 + ...)), with b = a,
    // evaluated by the modified Lentz method. It is written in terms of λ = a(1 - y) - b y, which
    // is formed here as a (1 - 2y) with 1 - 2y exact; near y = 1/2 that keeps the terms free of
    // the cancellation that makes the textbook fraction lose about log10(a) digits there.
    constexpr double TINY = 1.0e-300;
    const double b = a;
    const double lambda = a * (1.0 - 2.0 * y);
    double f = a * (lambda + 1.0) / (a + 1.0);
    if (f == 0.0) f = TINY;
    double c = f;
    double d = 0.0;
    const int limit = fraction_step_limit(a);
    int m = 1;
    for (; m <= limit; ++m) {
        const double denominator = a + 2.0 * m - 1.0;
        const double numerator_m =
            (a + m - 1.0) * (a + b + m - 1.0) * m * (b - m) * y * y / (denominator * denominator);
        double denominator_m = m;
        denominator_m += (m * (b - m) * y) / denominator;
        denominator_m += ((a + m) * (lambda + 1.0 + m * (2.0 - y))) / (a + 2.0 * m + 1.0);
        d = denominator_m + numerator_m * d;
        if (d == 0.0) d = TINY;
        c = denominator_m + numerator_m / c;
        if (c == 0.0) c = TINY;
        d = 1.0 / d;
        const double delta = c * d;
        f *= delta;
        if (std::fabs(delta - 1.0) <= EPSILON) break;
    }
    if (terms != nullptr) *terms = m;
    return f;
}

}  // namespace detail

}  // namespace tessaly
