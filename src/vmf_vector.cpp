#include <algorithm>
#include <cmath>

#include "generators.h"

// Wood (1994): the component W of the draw along the mean direction is sampled
// by rejection from a beta envelope; the remaining direction is uniform on the
// sphere orthogonal to the mean direction.
arma::vec sample_vmf_vector(const arma::vec& h) {
  const arma::uword m = h.n_elem;
  if (m == 0) return arma::vec();

  const double d = arma::norm(h);
  if (!std::isfinite(d)) {
    Rcpp::stop("von Mises-Fisher draw: the parameter vector has non-finite entries");
  }

  if (m == 1) {
    // The sphere in R^1 is {-1, +1}, with P(+1) = exp(h) / (exp(h) + exp(-h)).
    const double U = unif_rand();
    const double p = Rf_plogis(2.0 * h[0], 0.0, 1.0, 1, 0);
    arma::vec u(1);
    u[0] = U < p ? 1.0 : -1.0;
    return u;
  }

  if (d < 1e-12) {
    // Zero parameter: the direction of a standard normal vector is uniform.
    arma::vec z(m);
    for (arma::uword i = 0; i < m; ++i) z[i] = norm_rand();
    z /= arma::norm(z);
    return z;
  }

  const arma::vec mu = h / d;
  const double m1 = static_cast<double>(m) - 1.0;
  const double b = m1 / (2.0 * d + std::sqrt(4.0 * d * d + m1 * m1));
  const double x0 = (1.0 - b) / (1.0 + b);
  if (x0 == 1.0) {
    // 1 - x0^2 rounds to 0, so the acceptance test below is NaN on every attempt.
    Rcpp::stop("von Mises-Fisher draw: concentration %g is too large for the rejection sampler", d);
  }
  const double c = d * x0 + m1 * std::log(1.0 - x0 * x0);

  const double shape = m1 / 2.0;
  double W;
  while (true) {
    const double Z = Rf_rbeta(shape, shape);
    W = (1.0 - (1.0 + b) * Z) / (1.0 - (1.0 - b) * Z);
    const double U = unif_rand();
    if (d * W + m1 * std::log(1.0 - x0 * W) - c >= std::log(U)) break;
  }

  arma::vec v(m);
  for (arma::uword i = 0; i < m; ++i) v[i] = norm_rand();
  v = v - arma::dot(v, mu) * mu;
  v = v / arma::norm(v);

  const double tangent = std::sqrt(std::max(0.0, 1.0 - W * W));
  for (arma::uword i = 0; i < m; ++i) v[i] = W * mu[i] + tangent * v[i];
  return v;
}
