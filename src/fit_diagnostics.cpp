#include <cmath>

#include "updates.h"

namespace {
const double two_pi = 6.283185307179586;

// log(exp(l - x) + exp(L - x)) + x with x the larger of l and L (L when they
// are equal or either is NaN). With both finite one of the two exponentials
// is exp(0) = 1 exactly, so it is not evaluated.
double log_sum_exp(double l, double L) {
  if (std::isfinite(l) && std::isfinite(L)) {
    if (l > L) return std::log(1.0 + std::exp(L - l)) + l;
    return std::log(std::exp(l - L) + 1.0) + L;
  }
  const double x = l > L ? l : L;
  return std::log(std::exp(l - x) + std::exp(L - x)) + x;
}

}  // namespace

void record_fit_diagnostics(const chain_state& state, const sampler_setup& setup,
                            const observations& obs, const arma::mat& interaction, arma::uword row,
                            arma::vec& deviance, arma::vec& lse, arma::vec& lmean, arma::vec& lm2) {
  // The fitted mean of cell (i, j), ((tau[i] + mu) + delta[j]) + interaction(i, j),
  // is formed where it is used rather than stored as an I x J matrix.
  const arma::mat& A = interaction;
  arma::arma_assert_same_size(setup.I, setup.J, A.n_rows, A.n_cols, "addition");
  arma::arma_assert_same_size(setup.I, setup.J, state.tau.n_elem, state.delta.n_elem, "addition");
  const double* tau = state.tau.memptr();
  const double* delta = state.delta.memptr();
  const double mu = state.mu;

  // The variance and log(2 pi s) of every environment, computed once.
  arma::vec s(setup.J);
  arma::vec log_two_pi_s(setup.J);
  for (arma::uword j = 0; j < setup.J; ++j) {
    s[j] = setup.env_var ? state.sigma2(j) : state.sigma2(0);
    log_two_pi_s[j] = std::log(two_pi * s[j]);
  }

  // -2 log-likelihood of the observed replicates only, from their cell totals
  // and sums of squares; imputed replicates never enter it.
  double D = 0.0;
  for (arma::uword j = 0; j < setup.J; ++j) {
    const double* n_j = setup.cell_n.colptr(j);
    const double* sum_j = setup.cell_sum.colptr(j);
    const double* sumsq_j = setup.cell_sumsq.colptr(j);
    const double* A_j = A.colptr(j);
    const double delta_j = delta[j];
    // Sums of squares and replicate counts of the column, then one division
    // and one logarithm term per environment. An empty cell adds zeros.
    double ss_j = 0.0;
    double n_obs_j = 0.0;
    for (arma::uword i = 0; i < setup.I; ++i) {
      const double n = n_j[i];
      const double m = ((tau[i] + mu) + delta_j) + A_j[i];
      const double e = (sumsq_j[i] - (2.0 * m) * sum_j[i]) + (n * m) * m;
      ss_j += n == 0.0 ? 0.0 : e;
      n_obs_j += n;
    }
    D = D + ss_j / s[j] + log_two_pi_s[j] * n_obs_j;
  }
  deviance(row) = D;

  if (!obs.loglik) return;

  // Running log-sum-exp, mean and sum of squared deviations (Welford) of each
  // observation's log-likelihood over the kept draws.
  const double count = static_cast<double>(row) + 1.0;
  arma::uword j = 0;  // environment of the previous observation's cell
  for (arma::uword o = 0; o < obs.y.n_elem; ++o) {
    const arma::uword q = obs.cell(o);
    const double A_q = A(q);  // bounds-checked cell index
    // Observations come grouped by environment, so the division is rarely needed.
    if (q < j * setup.I || q >= (j + 1) * setup.I) j = q / setup.I;
    const double e = obs.y(o) - (((tau[q - j * setup.I] + mu) + delta[j]) + A_q);
    const double l = -0.5 * log_two_pi_s(j) - ((0.5 * e) * e) / s[j];

    lse[o] = log_sum_exp(l, lse[o]);

    const double a = lmean[o];
    const double b = a + (l - a) / count;
    lmean[o] = b;
    lm2[o] = lm2[o] + (l - b) * (l - a);
  }
}
