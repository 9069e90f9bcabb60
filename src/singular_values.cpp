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
  arma::arma_assert_mul_size(cell_means.n_rows, cell_means.n_cols, state.gamma.n_rows, 1,
                             "matrix multiplication");
  arma::vec v = table_times(cell_means, state.gamma.colptr(k));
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
  // One pass over the table, with the interaction summed term by term in the
  // order of interaction_means().
  const arma::uword I = setup.I;
  const arma::uword J = setup.J;
  const arma::uword K = state.lambda.n_elem;
  arma::arma_assert_same_size(cell_means, additive_fit, "subtraction");
  arma::arma_assert_same_size(I, J, cell_means.n_rows, cell_means.n_cols, "subtraction");
  arma::arma_assert_same_size(I, K, state.alpha.n_rows, state.alpha.n_cols, "multiplication");
  arma::arma_assert_same_size(J, K, state.gamma.n_rows, state.gamma.n_cols, "multiplication");
  E_k.set_size(I, J);
  arma::mat scaled(I, K);  // alpha[, l] * lambda[l]
  for (arma::uword l = 0; l < K; ++l) {
    for (arma::uword i = 0; i < I; ++i) scaled(i, l) = state.alpha(i, l) * state.lambda(l);
  }
  arma::vec a(I);
  for (arma::uword j = 0; j < J; ++j) {
    a.zeros();
    for (arma::uword l = 0; l < K; ++l) {
      const double c = state.gamma(j, l);
      const double* s_l = scaled.colptr(l);
      for (arma::uword i = 0; i < I; ++i) a[i] += s_l[i] * c;
    }
    const double* M_j = cell_means.colptr(j);
    const double* F_j = additive_fit.colptr(j);
    const double* s_k = scaled.colptr(k);
    const double g_jk = state.gamma(j, k);
    double* E_j = E_k.colptr(j);
    for (arma::uword i = 0; i < I; ++i) E_j[i] = ((M_j[i] - F_j[i]) - a[i]) + s_k[i] * g_jk;
  }

  g = state.gamma.col(k) % w;
  const double B_k = arma::dot(state.gamma.col(k), g);
  const double P = B_k * setup.r + 1.0 / prior.lambda_var;
  arma::arma_assert_mul_size(E_k.n_rows, E_k.n_cols, g.n_elem, 1, "matrix multiplication");
  const double S_k = arma::dot(state.alpha.col(k), table_times(E_k, g.memptr()));
  const double mean = (S_k * setup.r + prior.lambda_mean(k) / prior.lambda_var) / P;
  const double sd = 1.0 / std::sqrt(P);
  state.lambda(k) = sample_truncated_normal(mean, sd, lo, hi);
}
