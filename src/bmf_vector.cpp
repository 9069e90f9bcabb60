#include <algorithm>
#include <cmath>

#include "generators.h"

// In the eigenbasis of A the density exp(c'x + x'Ax) on the sphere separates
// into sum_k (l[k] y[k]^2 + g[k] y[k]). Each coordinate y[k] is redrawn given the
// direction of the others by slice sampling with shrinkage (Neal, 2003) on
// [-1, 1]; the factor (1 - t^2)^((n - 3) / 2) is the surface measure of the
// other coordinates' sphere of radius sqrt(1 - t^2).
arma::vec sample_bmf_vector(const arma::vec& x, const arma::vec& c, const arma::mat& A) {
  const arma::uword n = x.n_elem;

  if (n == 1) {
    const double U = unif_rand();
    const double p = Rf_plogis(2.0 * c[0], 0.0, 1.0, 1, 0);
    arma::vec u(1);
    u[0] = U < p ? 1.0 : -1.0;
    return u;
  }

  arma::vec l;
  arma::mat E;
  // A failed decomposition leaves l and E empty; the product E'x then stops the
  // call with Armadillo's size-mismatch error.
  arma::eig_sym(l, E, A);
  arma::vec y = E.t() * x;
  const arma::vec g = E.t() * c;
  const double e = (static_cast<double>(n) - 3.0) / 2.0;

  for (arma::uword k = 0; k < n; ++k) {
    const double t0 = y[k];
    const double q0 = 1.0 - t0 * t0;
    // Nothing is left of the other coordinates to give direction to.
    if (q0 < 1e-14) continue;

    const double s = std::sqrt(q0);
    double S = 0.0;
    double T = 0.0;
    for (arma::uword j = 0; j < n; ++j) {
      if (j == k) continue;
      const double yj = y[j] / s;
      S += l[j] * (yj * yj);
      T += g[j] * yj;
    }

    const double f0 = l[k] * (t0 * t0) + q0 * S + g[k] * t0 + s * T + e * std::log(q0);
    const double thr = f0 - exp_rand();

    double lo = -1.0;
    double hi = 1.0;
    double t = t0;
    double a = q0;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const double tp = lo + (hi - lo) * unif_rand();
      const double ap = 1.0 - tp * tp;
      if (ap >= 0.0) {
        const double f =
            ap * S + l[k] * (tp * tp) + g[k] * tp + std::sqrt(ap) * T + e * std::log(ap);
        if (f > thr) {
          t = tp;
          a = ap;
          break;
        }
      }
      if (tp < t0) {
        lo = tp;
      } else {
        hi = tp;
      }
    }

    // Keep the vector on the sphere: the other coordinates take the radius
    // sqrt(1 - t^2) in their fixed direction.
    const double radius = std::sqrt(std::max(a, 0.0));
    for (arma::uword j = 0; j < n; ++j) {
      if (j != k) y[j] = y[j] * radius / s;
    }
    y[k] = t;
  }

  y = y / arma::norm(y);
  return E * y;
}
