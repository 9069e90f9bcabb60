#include <cmath>

#include "generators.h"

namespace {

// Fraction of the interval covered by an exponential variate truncated to it:
// with rate r per interval length, the inverse of the truncated distribution
// function 1 - exp(-r u), u in [0, 1], normalised by 1 - exp(-r), at the
// probability P(Exp(1) <= E) of the exponential variate E. For r -> 0 this is
// the uniform limit; for r < 0 the density rises instead of falling.
double truncated_exponential_fraction(double E, double r) {
  const double v = -std::expm1(-E);
  if (r == 0.0) return v;
  const double u = -std::log1p(v * std::expm1(-r)) / r;
  // Rounding guard: the exact value lies in [0, 1].
  if (!(u > 0.0)) return 0.0;
  return u < 1.0 ? u : 1.0;
}

}  // namespace

double sample_truncated_normal(double m, double s, double lo, double hi) {
  if (!std::isfinite(m)) {
    Rcpp::stop("truncated normal draw: the mean must be finite (got %g)", m);
  }
  if (!(s > 0.0) || !std::isfinite(s)) {
    Rcpp::stop("truncated normal draw: the standard deviation must be positive and finite (got %g)",
               s);
  }

  const double a = (lo - m) / s;
  const double b = (hi - m) / s;

  if (a > 0.0) {
    // Interval wholly above the mean: invert the upper tail, which keeps its
    // relative precision where the lower-tail probabilities round to 1.
    const double pa = Rf_pnorm5(a, 0.0, 1.0, 0, 0);
    const double pb = Rf_pnorm5(b, 0.0, 1.0, 0, 0);
    const double d = pa - pb;
    if (d > 0.0 || std::isnan(d)) {
      const double U = unif_rand();
      const double z = Rf_qnorm5(d * U + pb, 0.0, 1.0, 0, 0);
      return z * s + m;
    }
    // The interval's probability underflows: beyond a the normal tail is close
    // to lo plus an exponential variate of rate a (in standard units).
    const double E = exp_rand();
    if (lo < hi && hi < R_PosInf) {
      // Finite interval: the same exponential truncated to [lo, hi].
      const double w = hi - lo;
      const double x = lo + w * truncated_exponential_fraction(E, a * w / s);
      return x < hi ? x : hi;
    }
    return lo + s * E / a;
  } else {
    const double pa = Rf_pnorm5(a, 0.0, 1.0, 1, 0);
    const double pb = Rf_pnorm5(b, 0.0, 1.0, 1, 0);
    const double d = pb - pa;
    if (d > 0.0 || std::isnan(d)) {
      const double U = unif_rand();
      const double z = Rf_qnorm5(d * U + pa, 0.0, 1.0, 1, 0);
      return s * z + m;
    }
    // Mirror image of the upper-tail fallback: hi minus an exponential of rate -b.
    const double E = exp_rand();
    if (lo < hi && lo > R_NegInf) {
      const double w = hi - lo;
      const double x = hi - w * truncated_exponential_fraction(E, -b * w / s);
      return x > lo ? x : lo;
    }
    return hi + s * E / b;
  }
}
