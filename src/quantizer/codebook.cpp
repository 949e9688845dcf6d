#include "quantizer/codebook.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "quantizer/special_functions.h"
#include "support/fault.h"

namespace tessaly {
namespace {

// A step whose largest level change is below this ends the iteration.
constexpr double CONVERGED_CHANGE = 1e-12;
// Cells with less probability mass than this keep their level instead of dividing by it.
constexpr double MIN_CELL_MASS = 1e-15;
constexpr double SIMPSON_TOLERANCE = 1e-14;
constexpr int SIMPSON_DEPTH = 50;
// A 2^16-level codebook already takes minutes; anything wider is a caller bug, and 2^bits must
// not overflow.
constexpr std::uint64_t MAX_BITS = 16;

// One coordinate x of a random unit vector is 2y - 1 with y ~ Beta(alpha, alpha).
class CoordinateDistribution {
  public:
    explicit CoordinateDistribution(double alpha) : beta_(alpha) {}

    // Distribution function of y, with the limits outside (0, 1).
    double cdf(double y) const { return beta_.cdf(y); }

    // g(x): density of the coordinate times x, the integrand of a cell's first moment.
    double moment_density(double x) const { return (beta_.density((x + 1.0) * 0.5) * x) * 0.5; }

  private:
    SymmetricBeta beta_;
};

// Adaptive Simpson refinement of [a, b], given g at both ends and at the middle and the Simpson
// estimate of the whole interval.
double simpson_refine(const CoordinateDistribution& dist, double a, double b, double ga, double gb,
                      double gm, double whole, double tolerance, int depth) {
    const double m = (a + b) * 0.5;
    const double l = (a + m) * 0.5;
    const double r = (b + m) * 0.5;
    const double gl = dist.moment_density(l);
    const double gr = dist.moment_density(r);
    const double left = ((gl * 4.0 + ga) + gm) * ((m - a) / 6.0);
    const double right = ((gr * 4.0 + gm) + gb) * ((b - m) / 6.0);
    const double refined = left + right;
    const double difference = refined - whole;
    // A NaN difference fails the comparison and keeps refining until the depth runs out.
    if (depth == 0 || 15.0 * tolerance > std::fabs(difference)) {
        return refined + difference / 15.0;
    }
    const double right_part =
        simpson_refine(dist, m, b, gm, gb, gr, right, tolerance * 0.5, depth - 1);
    const double left_part =
        simpson_refine(dist, a, m, ga, gm, gl, left, tolerance * 0.5, depth - 1);
    return right_part + left_part;
}

// First moment of the coordinate density over the cell [lo, hi].
double cell_moment(const CoordinateDistribution& dist, double lo, double hi) {
    const double m = (lo + hi) * 0.5;
    const double glo = dist.moment_density(lo);
    const double ghi = dist.moment_density(hi);
    const double gm = dist.moment_density(m);
    const double whole = ((gm * 4.0 + glo) + ghi) * ((hi - lo) / 6.0);
    return simpson_refine(dist, lo, hi, glo, ghi, gm, whole, SIMPSON_TOLERANCE, SIMPSON_DEPTH);
}

// One Lloyd step: every level moves to the centroid of its cell, the cells being bounded by the
// midpoints between the current levels. Returns the largest change of a level (NaN ignored).
double lloyd_step(const CoordinateDistribution& dist, std::vector<double>& levels,
                  std::vector<double>& edges, std::vector<double>& next) {
    const std::size_t n = levels.size();
    edges[0] = -1.0;
    for (std::size_t j = 0; j + 1 < n; ++j) edges[j + 1] = (levels[j] + levels[j + 1]) * 0.5;
    edges[n] = 1.0;

    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = edges[i];
        const double hi = edges[i + 1];
        const double mass = dist.cdf((hi + 1.0) * 0.5) - dist.cdf((lo + 1.0) * 0.5);
        next[i] = mass < MIN_CELL_MASS ? levels[i] : cell_moment(dist, lo, hi) / mass;
        const double difference = std::fabs(levels[i] - next[i]);
        if (difference > change) change = difference;
    }
    levels.swap(next);
    return change;
}

}  // namespace

namespace detail {

double initial_half_width(double alpha) {
    return 3.0 * std::sqrt((alpha + alpha) / (((1.0 + (alpha + alpha)) * 4.0) * alpha));
}

CodebookBuild build_codebook_with_stats(std::uint64_t dim, std::uint64_t bits) {
    if (dim < 2) {
        raise_fault("codebook requires dim >= 2 (got " + std::to_string(dim) + ")");
    }
    if (bits > MAX_BITS) {
        raise_fault("codebook requires bits <= " + std::to_string(MAX_BITS) + " (got " +
                    std::to_string(bits) + ")");
    }
    const double alpha = (static_cast<double>(dim) + (-1.0)) * 0.5;
    const std::size_t n = std::size_t{1} << bits;
    const CoordinateDistribution dist(alpha);

    // Start from levels spread evenly over [-H, H], about three standard deviations of a
    // coordinate on each side.
    const double half_width = initial_half_width(alpha);
    const double last = static_cast<double>(n - 1);
    std::vector<double> levels(n);
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = ((static_cast<double>(i) * (half_width + half_width)) / last) - half_width;
    }

    std::vector<double> edges(n + 1);
    std::vector<double> next(n);
    int steps = 0;
    while (steps < LLOYD_MAX_STEPS) {
        ++steps;
        if (lloyd_step(dist, levels, edges, next) < CONVERGED_CHANGE) break;
    }

    CodebookBuild build;
    build.steps = steps;
    build.codebook.boundaries.resize(n - 1);
    build.codebook.centroids.resize(n);
    for (std::size_t j = 0; j + 1 < n; ++j) {
        build.codebook.boundaries[j] = static_cast<float>((levels[j] + levels[j + 1]) * 0.5);
    }
    for (std::size_t i = 0; i < n; ++i) build.codebook.centroids[i] = static_cast<float>(levels[i]);
    return build;
}

}  // namespace detail

Codebook build_codebook(std::uint64_t dim, std::uint64_t bits) {
    return detail::build_codebook_with_stats(dim, bits).codebook;
}

}  // namespace tessaly
