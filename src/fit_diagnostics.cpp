#include "updates.h"

namespace {
const double two_pi = 6.283185307179586;
}

void record_fit_diagnostics(const chain_state& state, const sampler_setup& setup,
                            const observations& obs, arma::uword row, arma::vec& deviance,
                            arma::vec& lse, arma::vec& lmean, arma::vec& lm2) {
  const arma::mat F = fitted_means(state);

  // -2 log-likelihood of the observed replicates only, from their cell totals
  // and sums of squares; imputed replicates never enter it.
  double D = 0.0;
  for (arma::uword j = 0; j < setup.J; ++j) {
    const double s = setup.env_var ? state.sigma2(j) : state.sigma2(0);
    for (arma::uword i = 0; i < setup.I; ++i) {
      const double n = setup.cell_n(i, j);
      if (n == 0.0) continue;
      const double m = F(i, j);
      D = D + ((setup.cell_sumsq(i, j) - (2.0 * m) * setup.cell_sum(i, j)) + (n * m) * m) / s +
          std::log(two_pi * s) * n;
    }
  }
  deviance(row) = D;

  if (!obs.loglik) return;

  // Running log-sum-exp, mean and sum of squared deviations (Welford) of each
  // observation's log-likelihood over the kept draws.
  const double count = static_cast<double>(row) + 1.0;
  for (arma::uword o = 0; o < obs.y.n_elem; ++o) {
    const arma::uword q = obs.cell(o);
    const arma::uword j = q / setup.I;
    const double s = setup.env_var ? state.sigma2(j) : state.sigma2(0);
    const double e = obs.y(o) - F(q);
    const double l = -0.5 * std::log(two_pi * s) - ((0.5 * e) * e) / s;

    const double L = lse(o);
    const double x = l > L ? l : L;
    lse(o) = std::log(std::exp(l - x) + std::exp(L - x)) + x;

    const double a = lmean(o);
    const double b = a + (l - a) / count;
    lmean(o) = b;
    lm2(o) = lm2(o) + (l - b) * (l - a);
  }
}
