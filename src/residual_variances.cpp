#include <Rmath.h>

#include "updates.h"

// Scaled inverse chi-square conditionals: the sum of squares of an
// environment combines the within-cell spread of its r * I completed
// observations with r times the squared deviations of its cell means from
// their fitted values.

void update_residual_variances_common(chain_state& state, const sampler_setup& setup,
                                      const cell_summaries& cells) {
  const arma::mat A = state.alpha * arma::diagmat(state.lambda) * state.gamma.t();
  arma::mat D = cells.cell_means - state.mu;
  D.each_col() -= state.tau;
  D.each_row() -= state.delta.t();
  D -= A;

  const double scale = (arma::accu(cells.within_ss) + setup.prior.nu * setup.prior.s2(0)) +
                       setup.r * arma::accu(arma::square(D));
  const double x = Rf_rchisq(setup.N + setup.prior.nu);
  state.sigma2(0) = scale / x;
}

void update_residual_variances_env(chain_state& state, const sampler_setup& setup,
                                   const cell_summaries& cells, const arma::mat& additive_fit) {
  const model_priors& prior = setup.prior;
  const arma::mat A = state.alpha * arma::diagmat(state.lambda) * state.gamma.t();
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
