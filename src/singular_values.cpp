#include <Rmath.h>

#include "generators.h"
#include "updates.h"

// The conditional of lambda[k] is normal, truncated to the interval between
// its neighbours so that the singular values stay positive and ordered: above
// by the value just drawn for term k - 1, below by the previous value of term
// k + 1 (or 0 for the last term).
static double lower_bound(const chain_state& state, const sampler_setup& setup, arma::uword k) {
  return static_cast<int>(k) < setup.K - 1 ? state.lambda(k + 1) : 0.0;
}

static double upper_bound(const chain_state& state, arma::uword k) {
  return k > 0 ? state.lambda(k - 1) : R_PosInf;
}

arma::vec update_singular_value_common(chain_state& state, const sampler_setup& setup,
                                       const arma::mat& cell_means, arma::uword k) {
  const model_priors& prior = setup.prior;
  const double s = state.sigma2(0);
  const double c = prior.conj ? prior.n0 : s / prior.lambda_var;
  const double lo = lower_bound(state, setup, k);
  const double hi = upper_bound(state, k);

  // With orthonormal scores orthogonal to the ones vector, the main effects
  // and the other terms vanish from alpha[, k]' cell_means gamma[, k].
  arma::vec v = cell_means * state.gamma.col(k);
  const double S_k = arma::dot(state.alpha.col(k), v);
  const double mean = (S_k * setup.r + prior.lambda_mean(k) * c) / (setup.r + c);
  const double sd = std::sqrt(s / (setup.r + c));
  state.lambda(k) = sample_truncated_normal(mean, sd, lo, hi);
  return v;
}

void update_singular_value_env(chain_state& state, const sampler_setup& setup,
                               const arma::mat& cell_means, const arma::mat& additive_fit,
                               arma::uword k, arma::mat& E_k, arma::vec& g) {
  const model_priors& prior = setup.prior;
  const arma::vec w = 1.0 / state.sigma2;
  const double lo = lower_bound(state, setup, k);
  const double hi = upper_bound(state, k);

  // Residual of the cell means after the main effects and every term but k;
  // it does not depend on the value of lambda[k] being replaced.
  const arma::mat A = interaction_means(state);
  const arma::mat T_k = (state.lambda(k) * state.alpha.col(k)) * state.gamma.col(k).t();
  E_k = ((cell_means - additive_fit) - A) + T_k;

  g = state.gamma.col(k) % w;
  const double B_k = arma::dot(state.gamma.col(k), g);
  const double P = B_k * setup.r + 1.0 / prior.lambda_var;
  const double S_k = arma::dot(state.alpha.col(k), E_k * g);
  const double mean = (S_k * setup.r + prior.lambda_mean(k) / prior.lambda_var) / P;
  const double sd = 1.0 / std::sqrt(P);
  state.lambda(k) = sample_truncated_normal(mean, sd, lo, hi);
}
