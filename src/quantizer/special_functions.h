// Double-precision special functions behind the codebook: log-gamma and the symmetric Beta(a, a)
// distribution (density and distribution function). Written on the standard library alone and
// free of global state, so they are safe to call from several threads at once.
#pragma once

namespace tessaly {

// ln Γ(x) for x > 0, accurate to a few units of 1e-16 in absolute terms (relative for large x).
double log_gamma(double x);

// ln(Γ(a + 1/2) / Γ(a)) for a > 0. Computed directly rather than as a difference of two
// log-gammas, which would lose about log10(a) digits for large a.
double log_half_gamma_ratio(double a);

// The symmetric Beta(a, a) distribution for one shape a > 0, with the shape-dependent constants
// computed once. The free functions below give the same values bit for bit.
class SymmetricBeta {
  public:
    explicit SymmetricBeta(double a);

    double log_density(double y) const;
    double density(double y) const;
    double cdf(double y) const;

  private:
    double a_;
    double log_density_scale_;  // ln(2 / sqrt(π) * Γ(a + 1/2) / Γ(a))
    double log_cdf_scale_;      // ln(Γ(a + 1/2) / (2 sqrt(π) Γ(a)))
};

// ln of the Beta(a, a) density at y in [0, 1], a > 0. -inf outside [0, 1]; at y = 0 or 1 the
// limit of the density (-inf for a > 1, 0 for a = 1, +inf for a < 1).
double beta_symmetric_log_density(double a, double y);

// The Beta(a, a) density at y, evaluated as the exponential of the log-density so that it stays
// finite for any shape (Γ(2a) alone overflows once a exceeds about 86). 0 outside [0, 1].
double beta_symmetric_density(double a, double y);

// The Beta(a, a) distribution function: the regularised incomplete beta function I_y(a, a),
// 0 for y <= 0 and 1 for y >= 1.
double beta_symmetric_cdf(double a, double y);

namespace detail {

// The continued fraction F(a, y) with I_y(a, a) = y^a (1 - y)^a / (B(a, a) F(a, y)), for
// 0 < y <= 1/2, where it converges. `terms` receives the number of steps taken, so that tests can
// see convergence well inside the step limit.
double beta_symmetric_fraction(double a, double y, int* terms);

}  // namespace detail

}  // namespace tessaly
