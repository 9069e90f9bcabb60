#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "argument_checks.h"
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
  check_table_and_terms(setup);

  // Only the per-environment main-effect step uses a contrast matrix, and only
  // the J x J one; everything else applies the contrasts by running sums.
  if (env_var) setup.H_J = contrast_basis(setup.J);
  setup.prior = read_priors(prior_list, setup);
  check_priors(setup.prior, setup);
  chain_state state = read_starting_values(init_list, setup);
  check_starting_values(state, setup, has_element(init_list, "mu"));

  check_cell_summaries(setup);
  check_observations(y_obs, obs_cell, obs_loglik, setup);
  cell_summaries cells = observed_cell_summaries(setup);

  draw_store store = allocate_draw_store(setup, keep_count(keep_mask), y_obs.n_elem);
  const observations obs{y_obs, obs_cell, obs_loglik};

  run_iterations(state, cells, store, setup, obs, n_iter, keep_mask);
  return draw_store_result(store);
}
