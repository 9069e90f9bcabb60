#include <Rmath.h>

#include "updates.h"

arma::mat contrast_basis(arma::uword n) {
  if (n == 0) return arma::mat();
  arma::mat H(n - 1, n, arma::fill::zeros);
  for (arma::uword k = 0; k + 1 < n; ++k) {
    const double d = static_cast<double>(n - 1 - k);
    const double a = std::sqrt((d + 1.0) * d);
    H(k, k) = d / a;
    for (arma::uword j = k + 1; j < n; ++j) H(k, j) = -1.0 / a;
  }
  return H;
}

// H x and H' z for the contrast matrix above without forming it: row k of H is
// (n - 1 - k) / a_k in column k and -1 / a_k in every later column, with
// a_k = sqrt((n - k) (n - 1 - k)), so both products are running sums.
arma::vec contrast_times(const arma::vec& x) {
  const arma::uword n = x.n_elem;
  if (n == 0) return arma::vec();
  arma::vec out(n - 1);
  double tail = x[n - 1];  // sum of x[j] for j > k
  for (arma::uword k = n - 1; k-- > 0;) {
    const double d = static_cast<double>(n - 1 - k);
    const double a = std::sqrt((d + 1.0) * d);
    out[k] = (d / a) * x[k] - tail / a;
    tail += x[k];
  }
  return out;
}

arma::vec contrast_t_times(const arma::vec& z, arma::uword n) {
  if (z.n_elem + 1 != n) throw std::logic_error("contrast_t_times: length mismatch");
  arma::vec out(n);
  double head = 0.0;  // sum of -z[k] / a_k for k < j
  for (arma::uword j = 0; j < n; ++j) {
    double x = head;
    if (j + 1 < n) {
      const double d = static_cast<double>(n - 1 - j);
      const double a = std::sqrt((d + 1.0) * d);
      x += (d / a) * z[j];
      head -= z[j] / a;
    }
    out[j] = x;
  }
  return out;
}

// One residual variance: mu, tau and delta have independent conditionals once
// tau and delta are written in orthonormal contrast coordinates, and the
// multiplicative terms drop out because their score columns are orthogonal to
// the ones vector.
void update_main_effects_common(chain_state& state, const sampler_setup& setup,
                                const arma::mat& cell_means) {
  const model_priors& prior = setup.prior;
  const double s = state.sigma2(0);
  const double I = static_cast<double>(setup.I);
  const double J = static_cast<double>(setup.J);

  // Row means, column means and the mean of all cells in one pass over the
  // table.
  arma::arma_assert_same_size(setup.I, setup.J, cell_means.n_rows, cell_means.n_cols, "mean");
  arma::vec row_means(setup.I, arma::fill::zeros);
  arma::vec col_means(setup.J);
  double total = 0.0;
  for (arma::uword j = 0; j < setup.J; ++j) {
    const double* Mj = cell_means.colptr(j);
    double* rs = row_means.memptr();
    double cs = 0.0;
    for (arma::uword i = 0; i < setup.I; ++i) {
      cs += Mj[i];
      rs[i] += Mj[i];
    }
    total += cs;
    col_means[j] = cs / I;
  }
  row_means /= J;
  const double ybar = total / (I * J);
  const double k_mu = prior.conj ? (I * prior.n0) * J : s / prior.mu_var;
  state.mu = (ybar * setup.N + k_mu * prior.mu_mean) / (setup.N + k_mu) +
             norm_rand() * std::sqrt(s / (setup.N + k_mu));

  if (!setup.gge) {
    const double k_tau = prior.conj ? prior.n0 * J : s / prior.tau_var;
    const arma::vec a = contrast_times(row_means);
    arma::vec z(a.n_elem);
    for (arma::uword l = 0; l < a.n_elem; ++l) {
      z(l) = (prior.tau_mean_c(l) * k_tau + a(l) * setup.rJ) / (setup.rJ + k_tau) +
             norm_rand() * std::sqrt(s / (setup.rJ + k_tau));
    }
    state.tau = contrast_t_times(z, setup.I);
  }

  const double k_delta = prior.conj ? prior.n0 * I : s / prior.delta_var;
  const arma::vec b = contrast_times(col_means);
  arma::vec z(b.n_elem);
  for (arma::uword l = 0; l < b.n_elem; ++l) {
    z(l) = (prior.delta_mean_c(l) * k_delta + b(l) * setup.rI) / (setup.rI + k_delta) +
           norm_rand() * std::sqrt(s / (setup.rI + k_delta));
  }
  state.delta = contrast_t_times(z, setup.J);
}

// One residual variance per environment: tau from environment-weighted row
// means, then mu and delta jointly from their J-dimensional normal conditional.
void update_main_effects_env(chain_state& state, const sampler_setup& setup,
                             const arma::mat& cell_means, arma::mat& additive_fit) {
  const model_priors& prior = setup.prior;
  const arma::uword I = setup.I;
  const arma::uword J = setup.J;

  const arma::vec w = 1.0 / state.sigma2;
  const double S = arma::accu(w);
  const arma::mat R = cell_means - interaction_means(state);

  if (!setup.gge) {
    const arma::vec a = contrast_times((R * w) / S);
    const double p = 1.0 / prior.tau_var + setup.r * S;
    arma::vec z(a.n_elem);
    for (arma::uword l = 0; l < a.n_elem; ++l) {
      z(l) = (prior.tau_mean_c(l) / prior.tau_var + setup.r * S * a(l)) / p +
             norm_rand() / std::sqrt(p);
    }
    state.tau = contrast_t_times(z, setup.I);
  }

  const arma::mat E = R.each_col() - state.tau;
  const arma::vec e = arma::mean(E, 0).t();

  // X theta = theta_0 * 1 + H_J' theta_{1..J-1}
  arma::mat X(J, J);
  X.col(0).ones();
  X.cols(1, J - 1) = setup.H_J.t();

  const arma::vec c = setup.rI * w;
  arma::mat Q = X.t() * arma::diagmat(c) * X;
  Q(0, 0) += 1.0 / prior.mu_var;
  for (arma::uword l = 1; l < J; ++l) Q(l, l) += 1.0 / prior.delta_var;

  arma::vec b0(J);
  b0(0) = prior.mu_mean / prior.mu_var;
  for (arma::uword l = 1; l < J; ++l) b0(l) = prior.delta_mean_c(l - 1) / prior.delta_var;
  const arma::vec b = X.t() * (c % e) + b0;

  const arma::mat U = arma::chol(Q);
  const arma::vec m = arma::solve(arma::trimatu(U), arma::solve(arma::trimatl(U.t()), b));
  arma::vec z(J);
  for (arma::uword l = 0; l < J; ++l) z(l) = norm_rand();
  const arma::vec theta = m + arma::solve(arma::trimatu(U), z);

  state.mu = theta(0);
  state.delta = contrast_t_times(theta.subvec(1, J - 1), J);

  additive_fit = arma::repmat(state.tau + state.mu, 1, J) + arma::repmat(state.delta.t(), I, 1);
}
