#include <Rmath.h>

#include "updates.h"

// Scaled inverse chi-square conditionals: the sum of squares of an
// environment combines the within-cell spread of its r * I completed
// observations with r times the squared deviations of its cell means from
// their fitted values.

void update_residual_variances_common(chain_state& state, const sampler_setup& setup,
                                      const cell_summaries& cells, arma::mat& interaction) {
  interaction_means(state, interaction);
  const arma::mat& A = interaction;
  const arma::mat& M = cells.cell_means;
  arma::arma_assert_same_size(M.n_rows, M.n_cols, state.tau.n_elem, state.delta.n_elem,
                              "subtraction");
  arma::arma_assert_same_size(M, A, "subtraction");

  // Squared residuals of the cell means, summed column by column without an
  // I x J temporary.
  double ss = 0.0;
  for (arma::uword j = 0; j < M.n_cols; ++j) {
    const double* Mj = M.colptr(j);
    const double* Aj = A.colptr(j);
    const double delta_j = state.delta[j];
    for (arma::uword i = 0; i < M.n_rows; ++i) {
      const double d = (((Mj[i] - state.mu) - state.tau[i]) - delta_j) - Aj[i];
      ss += d * d;
    }
  }

  const double scale =
      (arma::accu(cells.within_ss) + setup.prior.nu * setup.prior.s2(0)) + setup.r * ss;
  const double x = Rf_rchisq(setup.N + setup.prior.nu);
  state.sigma2(0) = scale / x;
}

void update_residual_variances_env(chain_state& state, const sampler_setup& setup,
                                   const cell_summaries& cells, const arma::mat& additive_fit,
                                   arma::mat& interaction) {
  const model_priors& prior = setup.prior;
  interaction_means(state, interaction);
  const arma::mat& A = interaction;
  const arma::mat D = (cells.cell_means - additive_fit) - A;
  const bool own_scales = prior.s2.n_elem == setup.J;

  for (arma::uword j = 0; j < setup.J; ++j) {
    const double s2_j = own_scales ? prior.s2(j) : prior.s2(0);
    const double scale =
        (s2_j * prior.nu + cells.within_ss(j)) + setup.r * arma::accu(arma::square(D.col(j)));
    const double x = Rf_rchisq(setup.rI + prior.nu);
    state.sigma2(j) = scale / x;
  }
}
