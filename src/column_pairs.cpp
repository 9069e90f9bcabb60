#include <cmath>

#include "generators.h"

namespace {

// log I0(x) from the exponentially scaled Bessel function, which stays finite
// for large x.
double log_bessel_i0(double x) { return std::log(Rf_bessel_i(x, 0.0, 2.0)) + x; }

}  // namespace

// Given the other columns, the pair (X[,b], X[,j]) is N R with N an orthonormal
// basis of their two-dimensional complement and R orthogonal: a rotation by L
// (s = +1) or a reflection (s = -1). The log density of R is kappa cos(L - theta),
// so s is drawn from its marginal, proportional to I0(kappa), and L from the von
// Mises distribution.
void sample_column_pairs(arma::mat& X, const arma::mat& M, bool with_ones) {
  const arma::uword n = X.n_rows;
  const arma::uword K = X.n_cols;
  if (K <= 1) return;

  const arma::uword offset = with_ones ? 1 : 0;
  arma::mat Xo(n, offset + K - 2);
  if (with_ones) Xo.col(0).ones();

  for (arma::uword b = 0; b + 1 < K; ++b) {
    for (arma::uword j = b + 1; j < K; ++j) {
      arma::uword col = offset;
      for (arma::uword i = 0; i < K; ++i) {
        if (i != b && i != j) Xo.col(col++) = X.col(i);
      }

      const structured_complement N = make_structured_complement(Xo);
      if (N.rows.n_elem != 2) continue;

      const arma::vec P = complement_t_times(N, M.col(b));
      const arma::vec Q = complement_t_times(N, M.col(j));

      const double H = std::sqrt((P[0] + Q[1]) * (P[0] + Q[1]) + (P[1] - Q[0]) * (P[1] - Q[0]));
      const double J = std::sqrt((P[0] - Q[1]) * (P[0] - Q[1]) + (P[1] + Q[0]) * (P[1] + Q[0]));
      if (!std::isfinite(H) || !std::isfinite(J)) {
        Rcpp::stop(
            "score column pair update: non-finite concentration; the parameter matrix has "
            "non-finite or overflowing entries");
      }

      const double p_rot = 1.0 / (1.0 + std::exp(log_bessel_i0(J) - log_bessel_i0(H)));

      double s, theta, kappa;
      if (unif_rand() < p_rot) {
        s = 1.0;
        theta = std::atan2(P[1] - Q[0], P[0] + Q[1]);
        kappa = H;
      } else {
        s = -1.0;
        theta = std::atan2(P[1] + Q[0], P[0] - Q[1]);
        kappa = J;
      }

      double L;
      if (kappa < 1e-8) {
        L = (2.0 * unif_rand() - 1.0) * M_PI;
      } else {
        L = sample_von_mises(theta, kappa);
      }

      const double cL = std::cos(L);
      const double sL = std::sin(L);
      X.col(b) = complement_times(N, arma::vec{cL, sL});
      X.col(j) = complement_times(N, arma::vec{-s * sL, s * cL});
    }
  }
}

// Best and Fisher (1979): rejection from a wrapped Cauchy envelope.
double sample_von_mises(double theta, double kappa) {
  if (!std::isfinite(kappa)) {
    Rcpp::stop("von Mises draw: the concentration must be finite (got %g)", kappa);
  }

  const double tau = 1.0 + std::sqrt(1.0 + 4.0 * kappa * kappa);
  const double rho = (tau - std::sqrt(2.0 * tau)) / (2.0 * kappa);
  const double r = (1.0 + rho * rho) / (2.0 * rho);

  // In floating point the envelope collapses at both ends. For |kappa| below
  // about 1.4e-8, tau - sqrt(2 tau) cancels to 0 and r is infinite (NaN for
  // kappa = 0); the distribution is then uniform to double precision. From
  // |kappa| of about 6e15 on, |r| can round to 1: then f = 1 and c = 0 on every
  // attempt, so nothing would ever be accepted.
  if (!std::isfinite(r) || std::fabs(r) == 1.0) {
    if (std::fabs(kappa) < 1.0) return (2.0 * unif_rand() - 1.0) * M_PI;
    Rcpp::stop("von Mises draw: concentration %g is too large for the rejection sampler", kappa);
  }

  double f;
  while (true) {
    const double U1 = unif_rand();
    const double U2 = unif_rand();
    const double z = std::cos(M_PI * U1);
    f = (1.0 + r * z) / (r + z);
    const double c = kappa * (r - f);
    if (c * (2.0 - c) - U2 > 0.0) break;
    if (std::log(c / U2) + 1.0 - c >= 0.0) break;
  }

  const double U3 = unif_rand();
  return U3 > 0.5 ? theta + std::acos(f) : theta - std::acos(f);
}
