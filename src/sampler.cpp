#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "draw_store.h"
#include "driver.h"
#include "updates.h"

namespace {

// List elements are looked up by exact name, first match, with Rcpp's own
// messages for a missing key or a list without names.
double read_number(const Rcpp::List& list, const char* key) { return Rcpp::as<double>(list[key]); }

arma::vec read_vector(const Rcpp::List& list, const char* key) {
  return Rcpp::as<arma::vec>(list[key]);
}

arma::mat read_matrix(const Rcpp::List& list, const char* key) {
  return Rcpp::as<arma::mat>(list[key]);
}

// H m for a prior mean m of n entries, by running sums rather than through the
// (n - 1) x n matrix H.
// A prior mean of the wrong length fails with the message of the product
// by the (n - 1) x n contrast matrix that the running sums stand for.
arma::vec contrast_coordinates(const arma::vec& mean, arma::uword n) {
  if (mean.n_elem != n) {
    Rcpp::stop("matrix multiplication: incompatible matrix dimensions: %dx%d and %dx1",
               static_cast<int>(n) - 1, static_cast<int>(n), static_cast<int>(mean.n_elem));
  }
  return contrast_times(mean);
}

model_priors read_priors(const Rcpp::List& prior_list, const sampler_setup& setup) {
  model_priors prior;
  prior.mu_mean = read_number(prior_list, "mu_mean");
  prior.mu_var = read_number(prior_list, "mu_var");
  prior.tau_var = read_number(prior_list, "tau_var");
  prior.delta_var = read_number(prior_list, "delta_var");
  prior.lambda_mean = read_vector(prior_list, "lambda_mean");
  prior.lambda_var = read_number(prior_list, "lambda_var");
  prior.nu = read_number(prior_list, "nu");
  prior.conj = Rcpp::as<bool>(prior_list["conj"]);
  prior.n0 = read_number(prior_list, "n0");
  prior.P0 = read_matrix(prior_list, "P0");
  prior.Q0 = read_matrix(prior_list, "Q0");
  // Only the sum-to-zero part of the prior means enters the contrast
  // coordinates of tau and delta.
  prior.tau_mean_c = contrast_coordinates(read_vector(prior_list, "tau_mean"), setup.I);
  prior.delta_mean_c = contrast_coordinates(read_vector(prior_list, "delta_mean"), setup.J);
  prior.s2 = read_vector(prior_list, "s2");
  return prior;
}

// Prior variances, prior scales and starting variances that are not finite
// or not positive have no distribution behind them: the draws that divide by
// them or take their square roots would fill the chain with NaN or with
// non-positive variances. They are refused here, before the first draw.
void check_positive(double value, const char* list, const char* key) {
  if (!(std::isfinite(value) && value > 0.0)) {
    Rcpp::stop("%s$%s must be finite and positive, not %s", list, key, tfm::format("%g", value));
  }
}

void check_priors(const model_priors& prior) {
  check_positive(prior.mu_var, "prior_list", "mu_var");
  check_positive(prior.tau_var, "prior_list", "tau_var");
  check_positive(prior.delta_var, "prior_list", "delta_var");
  check_positive(prior.lambda_var, "prior_list", "lambda_var");
  if (!(std::isfinite(prior.nu) && prior.nu >= 0.0)) {
    Rcpp::stop("prior_list$nu must be finite and non-negative, not %s",
               tfm::format("%g", prior.nu));
  }
  for (arma::uword j = 0; j < prior.s2.n_elem; ++j) {
    if (!(std::isfinite(prior.s2(j)) && prior.s2(j) >= 0.0)) {
      Rcpp::stop("prior_list$s2 must hold finite, non-negative values; entry %d is %s", j + 1,
                 tfm::format("%g", prior.s2(j)));
    }
  }
}

// Only the variances the chosen branch uses are checked: entry 0 with one
// common variance, which leaves any further entries as they are.
void check_starting_variances(const arma::vec& sigma2, bool env_var, arma::uword J) {
  const arma::uword n_used =
      env_var ? std::min<arma::uword>(J, sigma2.n_elem) : std::min<arma::uword>(1, sigma2.n_elem);
  for (arma::uword j = 0; j < n_used; ++j) {
    if (!(std::isfinite(sigma2(j)) && sigma2(j) > 0.0)) {
      Rcpp::stop("init_list$sigma2 must hold finite, positive variances; entry %d is %s", j + 1,
                 tfm::format("%g", sigma2(j)));
    }
  }
}

bool has_element(const Rcpp::List& list, const char* key) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) return false;
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), key) == 0) return true;
  }
  return false;
}

chain_state read_starting_values(const Rcpp::List& init_list, const sampler_setup& setup) {
  chain_state state;
  state.sigma2 = read_vector(init_list, "sigma2");
  state.lambda = read_vector(init_list, "lambda");
  state.alpha = read_matrix(init_list, "alpha");
  state.gamma = read_matrix(init_list, "gamma");
  state.tau.zeros(setup.I);
  state.delta.zeros(setup.J);
  if (has_element(init_list, "mu")) {
    state.mu = read_number(init_list, "mu");
    state.tau = read_vector(init_list, "tau");
    state.delta = read_vector(init_list, "delta");
  }
  return state;
}

}  // namespace

Rcpp::List qnv_gibbs_cpp(const arma::mat& cell_sum, const arma::mat& cell_sumsq,
                         const arma::mat& cell_n, int r, int K, bool gge, bool env_var,
                         Rcpp::List prior_list, Rcpp::List init_list, const arma::mat& alpha_ref,
                         bool align_signs, int n_iter, const Rcpp::IntegerVector& keep_mask,
                         const arma::vec& y_obs, const arma::uvec& obs_cell, bool obs_loglik) {
  if (cell_sum.n_rows == 0 || cell_sum.n_cols == 0) {
    Rcpp::stop("cell_sum must have at least one genotype (row) and one environment (column)");
  }
  if (K < 0) Rcpp::stop("K must be a non-negative number of multiplicative terms, not %d", K);

  sampler_setup setup(cell_sum, cell_sumsq, cell_n, alpha_ref);
  setup.I = cell_sum.n_rows;
  setup.J = cell_sum.n_cols;
  setup.K = K;
  setup.r_int = r;
  setup.r = static_cast<double>(r);
  setup.rI = static_cast<double>(static_cast<std::int64_t>(r) * setup.I);
  setup.rJ = static_cast<double>(static_cast<std::int64_t>(r) * setup.J);
  setup.N = (static_cast<double>(setup.I) * setup.r) * static_cast<double>(setup.J);
  setup.gge = gge;
  setup.env_var = env_var;
  setup.align_signs = align_signs;
  setup.balanced = arma::accu(cell_n == setup.r) == cell_n.n_elem;

  // Only the per-environment main-effect step uses a contrast matrix, and only
  // the J x J one; everything else applies the contrasts by running sums.
  if (env_var) setup.H_J = contrast_basis(setup.J);
  setup.prior = read_priors(prior_list, setup);
  check_priors(setup.prior);
  chain_state state = read_starting_values(init_list, setup);
  check_starting_variances(state.sigma2, env_var, setup.J);

  check_cell_summaries(setup);
  cell_summaries cells = observed_cell_summaries(setup);

  draw_store store = allocate_draw_store(setup, keep_count(keep_mask), y_obs.n_elem);
  const observations obs{y_obs, obs_cell, obs_loglik};

  run_iterations(state, cells, store, setup, obs, n_iter, keep_mask);
  return draw_store_result(store);
}
